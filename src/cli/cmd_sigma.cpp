// `veldra sigma compile|match|correlate|lint`: argument handling and the
// outside converter of `compile --full`.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <libfastjson/json.h>

#include "cli/commands.h"
#include "cli/files.h"
#include "cli/line_batches.h"
#include "cli/nats_io.h"
#include "cli/options.h"
#include "core/veldra.h"
#include "sigma/compile.h"
#include "sigma/pipeline.h"
#include "sigma/quarry.h"

extern char **environ;

namespace {

struct sigma_args {
  const char *out = nullptr;
  const char *sigmac = nullptr;
  const char *events = nullptr;
  const char *corr = nullptr;
  const char *techno = nullptr;
  const char *product = nullptr;
  const char *source_id = nullptr;
  const char *yaml = nullptr; // the one argument that is not an option
  bool full = false;
  bool explain = false; // match: name the selections and predicates of each hit
  bool jsonl = false;      // match, correlate: one line per hit or fire, as events arrive
  bool with_event = false; // --jsonl: each line carries its event
  std::vector<const char *> pipelines; // compile, lint: --pipeline, in the order given
  bool allow_unmapped = false;
  unsigned jobs = 1; // match --jsonl: threads reading and evaluating events
  const char *from = nullptr, *to = nullptr, *max_inflight = nullptr; // match --jsonl: a stream
};

constexpr unsigned kMaxJobs = 256;

// The cores this process may run on (`taskset` narrows them), else the
// machine's.
unsigned cores_allowed() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

// The arguments after the subcommand, read with the options that subcommand
// takes: an unknown option, a value option with nothing after it, an option
// of another subcommand or a second file is a usage error.
parse_result read_sigma_args(const char *sub, int argc, char **argv, sigma_args &a) {
  enum {
    O_OUT, O_FULL, O_SIGMAC, O_EVENTS, O_CORR, O_TECHNO, O_PRODUCT, O_EXPLAIN, O_SOURCE_ID,
    O_JSONL, O_WITH_EVENT, O_PIPELINE, O_ALLOW_UNMAPPED, O_JOBS, O_FROM, O_TO, O_MAX_INFLIGHT, O_N
  };
  static const cli_option kAll[O_N] = {
      {"-o", "--out", true},        {nullptr, "--full", false},    {nullptr, "--sigmac", true},
      {nullptr, "--events", true},  {nullptr, "--corr", true},     {nullptr, "--techno", true},
      {nullptr, "--product", true}, {nullptr, "--explain", false}, {nullptr, "--source-id", true},
      {nullptr, "--jsonl", false},  {nullptr, "--with-event", false},
      {nullptr, "--pipeline", true}, {nullptr, "--allow-unmapped", false},
      {"-j", "--jobs", true},         {nullptr, "--from", true},     {nullptr, "--to", true},
      {nullptr, "--max-inflight", true},
  };
  // The options of each subcommand, and whether it takes a YAML file.
  struct sub_syntax {
    const char *name;
    bool yaml;
    unsigned options; // bit per O_ index
  };
  static const sub_syntax kSubs[] = {
      {"compile", true, 1u << O_OUT | 1u << O_FULL | 1u << O_PIPELINE | 1u << O_ALLOW_UNMAPPED},
      {"match", false,
       1u << O_SIGMAC | 1u << O_EVENTS | 1u << O_TECHNO | 1u << O_PRODUCT | 1u << O_EXPLAIN |
           1u << O_JSONL | 1u << O_WITH_EVENT | 1u << O_JOBS | 1u << O_FROM | 1u << O_TO |
           1u << O_MAX_INFLIGHT},
      {"correlate", false,
       1u << O_SIGMAC | 1u << O_EVENTS | 1u << O_CORR | 1u << O_TECHNO | 1u << O_PRODUCT |
           1u << O_JSONL | 1u << O_WITH_EVENT},
      {"lint", true, 1u << O_SOURCE_ID | 1u << O_PIPELINE | 1u << O_ALLOW_UNMAPPED},
  };
  const sub_syntax *ss = nullptr;
  for (const sub_syntax &x : kSubs)
    if (strcmp(sub, x.name) == 0) ss = &x;
  cli_option opts[O_N];
  int slot[O_N];
  size_t n = 0;
  for (int k = 0; k < O_N; ++k)
    if (ss->options & (1u << k)) {
      slot[n] = k;
      opts[n++] = kAll[k];
    }
  const char *v[O_N] = {};
  std::string prefix = std::string("veldra sigma ") + sub;
  option_syntax syntax;
  syntax.first = 3;
  syntax.prefix = prefix.c_str();
  syntax.operand = ss->yaml ? &a.yaml : nullptr;
  std::vector<std::pair<size_t, const char *>> every;
  syntax.every = &every;
  parse_result r = parse_args(argc, argv, opts, n, v, syntax);
  if (r != parse_result::ok) return r;
  for (const auto &[k, value] : every)
    if (slot[k] == O_PIPELINE) a.pipelines.push_back(value);
  const char *all[O_N] = {};
  for (size_t i = 0; i < n; ++i) all[slot[i]] = v[i];
  a.out = all[O_OUT];
  a.full = all[O_FULL] != nullptr;
  a.sigmac = all[O_SIGMAC];
  a.events = all[O_EVENTS];
  a.corr = all[O_CORR];
  a.techno = all[O_TECHNO];
  a.product = all[O_PRODUCT];
  a.explain = all[O_EXPLAIN] != nullptr;
  a.source_id = all[O_SOURCE_ID];
  a.jsonl = all[O_JSONL] != nullptr;
  a.with_event = all[O_WITH_EVENT] != nullptr;
  a.allow_unmapped = all[O_ALLOW_UNMAPPED] != nullptr;
  a.from = all[O_FROM];
  a.to = all[O_TO];
  a.max_inflight = all[O_MAX_INFLIGHT];
  a.jobs = std::clamp(cores_allowed(), 1u, kMaxJobs);
  if (const char *j = all[O_JOBS]) {
    char *end = nullptr;
    errno = 0;
    const long n = strtol(j, &end, 10);
    if (!*j || *end || errno || n < 1 || n > static_cast<long>(kMaxJobs)) {
      fprintf(stderr, "veldra: --jobs takes a whole number from 1 to %u, not '%s'\n", kMaxJobs, j);
      return parse_result::error;
    }
    a.jobs = static_cast<unsigned>(n);
  }
  return parse_result::ok;
}

// A correlation file left from an earlier compile names rules by their ids
// in that database: beside a new one it would fire on other rules. A
// compile that writes none removes it. 0, or -1 after a message.
int remove_stale_corr(const char *out) {
  if (strcmp(out, "-") == 0) return 0;
  std::string stale = std::string(out) + ".corr.json";
  if (unlink(stale.c_str()) != 0 && errno != ENOENT) {
    fprintf(stderr, "veldra sigma compile: cannot remove the old %s: %s\n", stale.c_str(),
            strerror(errno));
    return -1;
  }
  return 0;
}

// The pipelines named by --pipeline, in the order they run. 0, or -1 after
// a message.
int load_pipelines(const char *sub, const sigma_args &a, std::vector<sg_pipeline> &out) {
  for (const char *spec : a.pipelines) {
    sg_pipeline p;
    std::string why = sg_pipeline_load(spec, p);
    if (!why.empty()) {
      fprintf(stderr, "veldra sigma %s: %s\n", sub, why.c_str());
      return -1;
    }
    out.push_back(std::move(p));
  }
  sg_pipeline_order(out);
  return 0;
}

sg_compile_options compile_options(const sigma_args &a, const std::vector<sg_pipeline> &pipelines,
                                   std::vector<std::string> *warnings) {
  sg_compile_options opt;
  opt.pipelines = pipelines.data();
  opt.n_pipelines = pipelines.size();
  opt.allow_unmapped = a.allow_unmapped;
  opt.warnings = warnings;
  return opt;
}

// Runs the outside converter over the YAML file; it writes the database.
int compile_full(const sigma_args &a) {
  const char *python = getenv("VELDRA_PYTHON");
  if (!python || !*python) python = "python3";
  const char *out = a.out ? a.out : "rules.sigmac";
  const char *args[] = {python, "-m", "sigma.backends.libtallis.cli", "-o", out, "--", a.yaml,
                        nullptr};
  fflush(stdout);
  fflush(stderr);
  pid_t pid;
  if (posix_spawnp(&pid, python, nullptr, nullptr, const_cast<char *const *>(args), environ) !=
      0) {
    fprintf(stderr, "veldra sigma compile --full: cannot run %s\n", python);
    return 3;
  }
  int status = 0;
  pid_t w;
  do {
    w = waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr,
            "veldra sigma compile --full: failed; it needs pysigma-backend-libtallis>=0.1,<0.2 "
            "in %s\n",
            python);
    return 3;
  }
  return remove_stale_corr(out) == 0 ? 0 : 3;
}

int sigma_compile(const sigma_args &a) {
  if (!a.yaml) {
    fputs("veldra sigma compile: YAML file required\n", stderr);
    return 3;
  }
  const char *out = a.out ? a.out : "rules.sigmac";
  if (refuse_output_over_inputs(out, {a.yaml}) != 0 ||
      (a.out && refuse_output_over_inputs((std::string(a.out) + ".corr.json").c_str(), {a.yaml}) != 0))
    return 3;
  if (a.full && (!a.pipelines.empty() || a.allow_unmapped)) {
    fputs("veldra sigma compile: --full takes no --pipeline or --allow-unmapped\n", stderr);
    return 3;
  }
  std::vector<sg_pipeline> pipelines;
  if (load_pipelines("compile", a, pipelines) != 0) return 3;
  char *yaml = read_file(a.yaml);
  if (!yaml) return 3;
  if (a.full) {
    free(yaml);
    return compile_full(a);
  }
  // A zero byte ends the text read; a rule file holding one is binary, and
  // compiling the part before it would drop the rest in silence.
  struct stat st;
  if (stat(a.yaml, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uintmax_t>(st.st_size) > strlen(yaml)) {
    fprintf(stderr, "veldra sigma compile: %s holds a zero byte; this is not a YAML text\n",
            a.yaml);
    free(yaml);
    return 3;
  }
  uint8_t *img = nullptr;
  size_t n = 0;
  char *corr = nullptr, *err = nullptr;
  std::vector<std::string> warnings;
  sg_compile_options opt = compile_options(a, pipelines, &warnings);
  int rc = sg_compile_opt(yaml, strlen(yaml), &opt, &img, &n, &corr, nullptr, &err);
  free(yaml);
  for (const std::string &w : warnings)
    fprintf(stderr, "veldra sigma compile: warning: %s\n", w.c_str());
  if (rc != 0) {
    fprintf(stderr, "veldra sigma compile: %s\n", err && *err ? err : "failed");
    free(err);
    return 3;
  }
  // The database and its correlation side file appear together or not at
  // all: both are written beside their targets and renamed into place.
  std::string corr_path = a.out && corr ? std::string(a.out) + ".corr.json" : "";
  output_sink db_sink, corr_sink;
  bool ok = db_sink.open(out) == 0 && db_sink.write(reinterpret_cast<char *>(img), n) == 0;
  if (ok && !corr_path.empty())
    ok = corr_sink.open(corr_path.c_str()) == 0 && corr_sink.write(corr, strlen(corr)) == 0;
  ok = ok && db_sink.commit() == 0 && (corr_path.empty() || corr_sink.commit() == 0);
  free(img);
  free(corr);
  if (!ok) {
    fputs("veldra sigma compile: write failed\n", stderr);
    return 3;
  }
  if (corr_path.empty() && remove_stale_corr(out) != 0) return 3;
  printf("wrote %zu bytes\n", n);
  return 0;
}

// One warning for the events correlation could not place in time.
void warn_untimed(uint64_t n) {
  if (n)
    fprintf(stderr,
            "veldra sigma correlate: warning: %llu events have no readable time (\"@timestamp\" "
            "or \"_ts\"); they count in no timespan\n",
            static_cast<unsigned long long>(n));
}

// Writes what out holds to standard output; false when that fails.
bool drain(vdr_sb *out, bool flush) {
  if (out->len && fwrite(out->buf, 1, out->len, stdout) != out->len) return false;
  out->len = 0;
  out->oom = 0;
  return !flush || fflush(stdout) == 0;
}

// Input gathered before a batch is evaluated: enough lines to keep every
// thread busy, little enough to stay small beside the output.
constexpr size_t kBatchBytes = 1 << 20;
constexpr size_t kReadBytes = 65536;
// Lines a thread takes from a batch at a time.
constexpr size_t kLinesPerTake = 32;

// Evaluates the lines of a match batch on up to `jobs` threads (the caller's
// among them); each line's answer stays with the line for the writing.
void eval_batch(sg_stream *s, std::vector<sg_stream_line> &lines, unsigned jobs) {
  const size_t n = lines.size();
  const unsigned workers =
      static_cast<unsigned>(std::min<size_t>(jobs, (n + kLinesPerTake - 1) / kLinesPerTake));
  std::atomic<size_t> next{0};
  auto work = [&](unsigned w) {
    for (size_t from; (from = next.fetch_add(kLinesPerTake)) < n;)
      for (size_t i = from; i < std::min(n, from + kLinesPerTake); ++i) sg_stream_eval(s, w, &lines[i]);
  };
  for (unsigned w = 0; w < workers; ++w) sg_stream_batch_begin(s, w);
  std::vector<std::thread> threads;
  for (unsigned w = 1; w < workers; ++w) {
    try {
      threads.emplace_back(work, w);
    } catch (const std::system_error &) {
      break; // the threads there are take the lines
    }
  }
  work(0);
  for (std::thread &t : threads) t.join();
}

// --jsonl: the events are read as JSON Lines as they arrive and every hit
// or fire is written at once; the output is flushed whenever the input
// pauses. A line that is not one JSON object is named and skipped; the
// command then ends with status 3 after writing everything else. match
// reads and evaluates the lines of a batch on a.jobs threads and writes
// them in input order, so the output is the same for any number of jobs.
// match --jsonl with --from or --to: the events are a stream's messages
// (one event each) or the lines of --events, read a batch at a time; their
// hits go to standard output or --to, and a batch's messages are
// acknowledged once its hits are out. A message or line that is no event is
// named (a message by its stream sequence) and left out; the command then
// ends with status 3 when it stops.
int stream_events_io(const sigma_args &a, sg_stream *s, unsigned jobs, stream_io &io) {
  // One batch in flight: --max-inflight messages.
  if (io.open_input(a.events ? a.events : "", size_t(1) << 40, 1) != 0 ||
      io.open_output(nullptr) != 0) {
    sg_stream_free(s);
    return 3;
  }
  line_source &src = io.source();
  std::string in, err;
  batch_origin origin;
  std::vector<sg_stream_line> lines;
  std::vector<size_t> line_nos;
  std::vector<std::pair<size_t, size_t>> ends;
  vdr_sb out;
  vdr_sb_init(&out);
  size_t bad = 0, lines_before = 0;
  int status = 0;
  while (status == 0 && src.next(in, origin)) {
    lines.clear();
    line_nos.clear();
    ends.clear();
    size_t n_lines = 0;
    for_each_line(in, &n_lines, [&](const char *p, size_t n) {
      if (lines_before + n_lines == 1 && origin.msgs.empty() && n >= 3 &&
          memcmp(p, "\xEF\xBB\xBF", 3) == 0) { // a byte order mark
        p += 3;
        n -= 3;
      }
      while (n && (p[n - 1] == ' ' || p[n - 1] == '\t')) --n;
      while (n && (*p == ' ' || *p == '\t')) ++p, --n;
      if (n == 0) return true; // an empty message holds no event
      sg_stream_line l;
      l.text = p;
      l.len = n;
      lines.push_back(std::move(l));
      line_nos.push_back(n_lines);
      return true;
    });
    eval_batch(s, lines, jobs);
    out.len = 0;
    for (size_t k = 0; k < lines.size(); ++k) {
      if (sg_stream_emit(s, &lines[k], &out, &err) != 0) {
        if (origin.msgs.empty())
          fprintf(stderr, "veldra sigma match: line %zu of %s: %s\n", lines_before + line_nos[k],
                  io.in_name, err.c_str());
        else
          fprintf(stderr, "veldra sigma match: message %llu of %s: %s\n",
                  static_cast<unsigned long long>(origin.seq[line_nos[k] - 1]), a.from, err.c_str());
        ++bad;
      }
      ends.emplace_back(line_nos[k], out.len);
    }
    lines_before += n_lines;
    if (out.oom) {
      fputs("veldra sigma match: out of memory\n", stderr);
      status = 3;
    } else if (io.put_batch(out.buf ? out.buf : "", out.len, ends, origin) != 0 ||
               src.done(origin) != 0) {
      status = 3;
    }
  }
  if (status == 0 && src.error()) status = 3;
  if (status == 0) {
    out.len = 0;
    sg_stream_close(s, &out);
    if (out.oom || io.put_batch(out.buf ? out.buf : "", out.len, {{0, out.len}}, batch_origin()) != 0 ||
        io.finish() != 0)
      status = 3;
  }
  vdr_sb_free(&out);
  sg_stream_free(s);
  return status ? status : bad ? 3 : 0;
}

int stream_events(const char *sub, const sigma_args &a, sg_engine *engine, const char *corr) {
  std::string err;
  unsigned flags = 0;
  const bool correlate = strcmp(sub, "correlate") == 0;
  if (correlate) flags |= SG_STREAM_CORRELATE;
  if (a.with_event) flags |= SG_STREAM_WITH_EVENT;
  sg_stream *s = sg_stream_open(engine, corr, a.techno, a.product, flags, &err);
  if (!s) {
    fprintf(stderr, "veldra sigma %s: %s\n", sub, err.c_str());
    return 3;
  }
  if (!sg_stream_warning(s).empty())
    fprintf(stderr, "veldra sigma correlate: warning: %s: %s\n", a.corr, sg_stream_warning(s).c_str());
  const unsigned jobs = correlate ? 1 : a.jobs;
  if (!sg_stream_set_workers(s, jobs)) {
    fprintf(stderr, "veldra sigma %s: out of memory\n", sub);
    sg_stream_free(s);
    return 3;
  }
  if (a.from || a.to) {
    stream_io io;
    if (io.parse(a.from, a.to, a.max_inflight, a.events, nullptr, "--events") != 0) {
      sg_stream_free(s);
      return 3;
    }
    signal(SIGPIPE, SIG_IGN);
    return stream_events_io(a, s, jobs, io);
  }
  const bool from_stdin = strcmp(a.events, "-") == 0;
  const char *name = from_stdin ? "stdin" : a.events;
  int fd = from_stdin ? STDIN_FILENO : open(a.events, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "veldra: cannot open %s: %s\n", a.events, strerror(errno));
    sg_stream_free(s);
    return 3;
  }
  signal(SIGPIPE, SIG_IGN);
  vdr_sb out;
  vdr_sb_init(&out);
  std::string pending; // input not yet evaluated: whole lines, then the start of one
  pending.reserve(kBatchBytes + kReadBytes); // a batch and the read that ends it
  std::vector<sg_stream_line> lines; // the batch
  std::vector<size_t> line_nos, line_at; // its lines' numbers, and offsets in pending

  size_t line_no = 0, bad = 0, scanned = 0;
  bool ok = true, eof = false;
  char chunk[kReadBytes];
  auto take_line = [&](size_t at, size_t n) {
    ++line_no;
    const char *p = pending.data() + at;
    if (line_no == 1 && n >= 3 && memcmp(p, "\xEF\xBB\xBF", 3) == 0) { // a byte order mark
      p += 3;
      n -= 3;
    }
    while (n && (p[n - 1] == '\r' || p[n - 1] == ' ' || p[n - 1] == '\t')) --n;
    while (n && (*p == ' ' || *p == '\t')) ++p, --n;
    if (n == 0) return; // an empty line holds no event
    sg_stream_line l;
    l.len = n;
    lines.push_back(std::move(l));
    line_nos.push_back(line_no);
    line_at.push_back(static_cast<size_t>(p - pending.data()));
  };
  auto report = [&](size_t k) {
    fprintf(stderr, "veldra sigma %s: line %zu of %s: %s\n", sub, line_nos[k], name, err.c_str());
    ++bad;
  };
  // Evaluates and writes the lines gathered, then drops their input.
  auto run_batch = [&] {
    // pending stays as it is until the batch is written.
    for (size_t k = 0; k < lines.size(); ++k) lines[k].text = pending.data() + line_at[k];
    if (correlate) {
      for (size_t k = 0; k < lines.size() && ok; ++k) {
        if (sg_stream_event(s, lines[k].text, lines[k].len, &out, &err) != 0) report(k);
        if (out.len >= sizeof chunk) ok = drain(&out, false);
      }
    } else {
      eval_batch(s, lines, jobs);
      for (size_t k = 0; k < lines.size() && ok; ++k) {
        if (sg_stream_emit(s, &lines[k], &out, &err) != 0) report(k);
        if (out.len >= sizeof chunk) ok = drain(&out, false);
      }
    }
    lines.clear();
    line_nos.clear();
    line_at.clear();
    pending.erase(0, scanned);
    scanned = 0;
  };
  while (ok && !eof) {
    pollfd pfd{fd, POLLIN, 0};
    const bool pause = poll(&pfd, 1, 0) == 0;
    if (pause) {
      run_batch();
      ok = ok && drain(&out, true); // the input pauses
    }
    ssize_t got;
    do {
      got = read(fd, chunk, sizeof chunk);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      fprintf(stderr, "veldra: read error on %s: %s\n", name, strerror(errno));
      run_batch(); // the lines read before it
      bad = bad ? bad : 1;
      break;
    }
    if (got == 0) eof = true;
    pending.append(chunk, static_cast<size_t>(got));
    for (const char *lf; (lf = static_cast<const char *>(
                              memchr(pending.data() + scanned, '\n', pending.size() - scanned)));) {
      const size_t at = static_cast<size_t>(lf - pending.data());
      take_line(scanned, at - scanned);
      scanned = at + 1;
    }
    if (eof && scanned < pending.size()) {
      take_line(scanned, pending.size() - scanned);
      scanned = pending.size();
    }
    if (eof || scanned >= kBatchBytes) run_batch();
  }
  if (ok) {
    sg_stream_close(s, &out);
    ok = drain(&out, true);
  }
  if (sub[0] == 'c') warn_untimed(sg_stream_events_without_time(s));
  sg_stream_free(s);
  vdr_sb_free(&out);
  if (!from_stdin) close(fd);
  if (!ok) {
    if (errno != EPIPE) fprintf(stderr, "veldra sigma %s: write failed\n", sub);
    return 3;
  }
  return bad ? 3 : 0;
}

int sigma_match_or_correlate(const char *sub, const sigma_args &a) {
  if (!a.sigmac || (!a.events && !a.from)) {
    fprintf(stderr, "veldra sigma %s: --sigmac and --events required\n", sub);
    return 3;
  }
  if ((a.from || a.to || a.max_inflight) && !a.jsonl) {
    fprintf(stderr, "veldra sigma %s: --from, --to and --max-inflight need --jsonl\n", sub);
    return 3;
  }
  nats_message_prefix("veldra sigma match");
  const bool correlate = strcmp(sub, "correlate") == 0;
  // The database is binary: it is read as bytes by the loader, never as text.
  char *err = nullptr;
  sg_engine *engine = sg_load_file(a.sigmac, &err);
  if (!engine) {
    fprintf(stderr, "veldra sigma: %s\n", err && *err ? err : "load failed");
    free(err);
    return 3;
  }
  if (a.with_event && !a.jsonl) {
    fprintf(stderr, "veldra sigma %s: --with-event needs --jsonl\n", sub);
    sg_free(engine);
    return 3;
  }
  if (a.jsonl) {
    if (strcmp(sub, "correlate") == 0 && !a.corr) {
      fputs("veldra sigma correlate: --corr required\n", stderr);
      sg_free(engine);
      return 3;
    }
    char *corr = a.corr ? read_text_file(a.corr) : nullptr;
    const int rc = a.corr && !corr ? 3 : stream_events(sub, a, engine, corr);
    free(corr);
    sg_free(engine);
    return rc;
  }
  char *events = read_lines_file(a.events);
  if (!events) {
    sg_free(engine);
    return 3;
  }
  char *text = nullptr;
  if (correlate) {
    if (!a.corr) {
      fputs("veldra sigma correlate: --corr required\n", stderr);
      free(events);
      sg_free(engine);
      return 3;
    }
    // A correlation file that cannot be read is passed on as absent.
    char *corr = read_text_file(a.corr);
    char *warning = nullptr;
    uint64_t untimed = 0;
    text = sg_correlate_json(engine, corr, events, a.techno, a.product, &warning, &untimed);
    if (warning) fprintf(stderr, "veldra sigma correlate: warning: %s: %s\n", a.corr, warning);
    sg_str_free(warning);
    free(corr);
    warn_untimed(untimed);
  } else {
    text = sg_match_json(engine, events, a.techno, a.product, a.explain ? SG_MATCH_EXPLAIN : 0);
  }
  free(events);
  // The answer is printed whatever it says; one that reports a failure
  // ({"ok":false,...}) is not a success.
  const bool failed = !text || strncmp(text, "{\"ok\":false", 11) == 0;
  if (text && *text) {
    size_t n = strlen(text);
    fwrite(text, 1, n, stdout);
    if (text[n - 1] != '\n') fputc('\n', stdout);
  }
  // The reason goes to standard error too, where diagnostics are read.
  if (failed) {
    fjson_object *answer = text ? fjson_tokener_parse(text) : nullptr;
    fjson_object *why = nullptr;
    if (answer && fjson_object_object_get_ex(answer, "error", &why))
      fprintf(stderr, "veldra sigma %s: %s\n", sub, fjson_object_get_string(why));
    else
      fprintf(stderr, "veldra sigma %s: failed\n", sub);
    if (answer) fjson_object_put(answer);
  }
  sg_str_free(text);
  sg_free(engine);
  if (fflush(stdout) != 0) {
    fprintf(stderr, "veldra sigma %s: write failed\n", sub);
    return 3;
  }
  return failed ? 3 : 0;
}

int sigma_lint(const sigma_args &a) {
  if (!a.yaml) {
    fputs("veldra sigma lint: YAML file required\n", stderr);
    return 3;
  }
  std::vector<sg_pipeline> pipelines;
  if (load_pipelines("lint", a, pipelines) != 0) return 3;
  char *yaml = read_file(a.yaml);
  if (!yaml) return 3;
  sg_compile_options opt = compile_options(a, pipelines, nullptr);
  char *text = sg_lint_json_opt(yaml, a.source_id, nullptr, &opt);
  free(yaml);
  if (text) printf("%s\n", text);
  sg_str_free(text);
  return 0;
}

} // namespace

int cmd_sigma(int argc, char **argv) {
  if (argc < 3) {
    fputs("veldra sigma compile|match|correlate|lint ...\n", stderr);
    return 3;
  }
  const char *sub = argv[2];
  if (strcmp(sub, "compile") != 0 && strcmp(sub, "match") != 0 &&
      strcmp(sub, "correlate") != 0 && strcmp(sub, "lint") != 0) {
    fprintf(stderr, "veldra sigma: unknown subcommand '%s'\n", sub);
    return 3;
  }
  sigma_args a;
  parse_result pr = read_sigma_args(sub, argc, argv, a);
  if (pr != parse_result::ok) return parse_exit(pr);
  if (strcmp(sub, "compile") == 0) return sigma_compile(a);
  if (strcmp(sub, "lint") == 0) return sigma_lint(a);
  return sigma_match_or_correlate(sub, a);
}
