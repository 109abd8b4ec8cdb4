// Runs the built veldra in a child process and captures what it did: exit
// status, standard output and standard error, with standard input fed from a
// text and the working directory and environment chosen by the test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

struct veldra_run {
  int status = -1; // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct veldra_call {
  std::vector<std::string> args;                           // after the program name
  std::string stdin_text;                                  // fed on standard input
  std::string cwd;                                         // empty: the test's own
  std::vector<std::pair<std::string, std::string>> env;    // set in the child
};

inline std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The lines of an output, without their line feeds.
inline std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> v;
  size_t p = 0;
  while (p < text.size()) {
    size_t e = text.find('\n', p);
    if (e == std::string::npos) e = text.size();
    v.push_back(text.substr(p, e - p));
    p = e + 1;
  }
  return v;
}

inline void spill(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A fresh private directory, removed with its contents by the destructor.
struct temp_dir {
  std::string path;
  temp_dir() {
    char tmpl[] = "/tmp/veldra-test-XXXXXX";
    if (char *p = mkdtemp(tmpl)) path = p;
  }
  ~temp_dir() {
    if (!path.empty()) {
      std::string cmd = "rm -rf '" + path + "'";
      if (system(cmd.c_str()) != 0) {
      }
    }
  }
  std::string operator/(const std::string &name) const { return path + "/" + name; }
};

inline veldra_run run_veldra(const veldra_call &call) {
  temp_dir io;
  const std::string in_path = io / "stdin", out_path = io / "stdout", err_path = io / "stderr";
  spill(in_path, call.stdin_text);
  veldra_run r;
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (!call.cwd.empty() && chdir(call.cwd.c_str()) != 0) _exit(127);
    for (const auto &[k, v] : call.env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(VELDRA_BIN));
    for (const std::string &a : call.args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(VELDRA_BIN, argv.data());
    _exit(127);
  }
  int st = 0;
  if (pid > 0 && waitpid(pid, &st, 0) == pid)
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  return r;
}

// The fixture directory of the front-end tests.
inline std::string fixtures() { return std::string(VELDRA_TEST_DIR) + "/fixtures"; }

// veldra started with pipes on its standard input and output, for tests of
// what it writes while its input stays open.
struct veldra_piped {
  pid_t pid = -1;
  int in = -1, out = -1;
  explicit veldra_piped(const std::vector<std::string> &args) {
    int i[2], o[2];
    if (pipe(i) != 0 || pipe(o) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(i[0], 0);
      dup2(o[1], 1);
      close(i[1]);
      close(o[0]);
      std::vector<char *> argv{const_cast<char *>(VELDRA_BIN)};
      for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(VELDRA_BIN, argv.data());
      _exit(127);
    }
    close(i[0]);
    close(o[1]);
    in = i[1];
    out = o[0];
  }
  // What arrives on the output within the time given, up to n lines.
  std::string read_lines(size_t n, int ms) {
    std::string got;
    while (static_cast<size_t>(std::count(got.begin(), got.end(), '\n')) < n) {
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, ms) <= 0) break;
      char buf[4096];
      const ssize_t k = read(out, buf, sizeof buf);
      if (k <= 0) break;
      got.append(buf, static_cast<size_t>(k));
    }
    return got;
  }
  int finish(std::string *rest) {
    close(in);
    *rest = read_lines(SIZE_MAX, 10000);
    int st = 0;
    waitpid(pid, &st, 0);
    close(out);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
};
