// Helpers of the commands that normalize a stream of lines on lanes.
#include "cli/line_batches.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "cli/files.h"

namespace {

// Each line of a collected message text as "veldra: LINE"; how many.
size_t print_messages(const char *text) {
  size_t k = 0;
  for (const char *p = text; *p; ++k) {
    const char *eol = strchr(p, '\n');
    const size_t n = eol ? static_cast<size_t>(eol - p) : strlen(p);
    fprintf(stderr, "veldra: %.*s\n", static_cast<int>(n), p);
    p += n + (eol ? 1 : 0);
  }
  return k;
}

} // namespace

// Loads `jobs` contexts from the rulebase text, in the rulebase's directory:
// first the text as read, then (when that fails) with the basic-types
// include expanded. The loader's messages are printed; a load with errors
// fails. 0, or 3 after a message.
int load_lane_contexts(const char *rulebase, const char *text, vdr_norm_engine engine, size_t jobs,
                       lane_contexts &out) {
  vdr_sb diag;
  vdr_sb_init(&diag);
  ln_ctx first = norm_ctx_from_rulebase_text(rulebase, text, engine, &diag);
  int rc = 0;
  if (!first) {
    fputs("veldra: rulebase failed to load:\n", stderr);
    print_messages(diag.buf && !diag.oom ? diag.buf : "");
    rc = 3;
  } else if (const size_t n = print_messages(diag.buf && !diag.oom ? diag.buf : "")) {
    // A load that went through with errors has left records out: no output
    // from such a rulebase.
    print_load_error_count(n, false);
    ln_exitCtx(first);
    rc = 3;
  } else {
    out.v.push_back(first);
    // The other threads share the loaded rulebase: each has only its own
    // per-message state, so memory does not grow with the rulebase per job.
    while (out.v.size() < jobs) {
      ln_ctx c = ln_initCtxSharing(first);
      if (!c) {
        fputs("veldra: out of memory loading the rulebase\n", stderr);
        rc = 3;
        break;
      }
      out.v.push_back(c);
    }
  }
  vdr_sb_free(&diag);
  return rc;
}

// A whole number from lo to hi, or -1.
long long parse_count(const char *text, long long lo, long long hi) {
  if (!text || !*text) return -1;
  char *end = nullptr;
  errno = 0;
  long long v = strtoll(text, &end, 10);
  if (errno || *end || v < lo || v > hi) return -1;
  return v;
}

// Opens the samples for reading: "-" is standard input. -1 after a message.
int open_input(const char *path) {
  if (strcmp(path, "-") == 0) return STDIN_FILENO;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "veldra: cannot open %s: %s\n", path, strerror(errno));
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    fprintf(stderr, "veldra: cannot open %s: %s\n", path, strerror(EISDIR));
    return -1;
  }
  return fd;
}


int parse_jobs(const char *text, size_t *jobs) {
  if (!text) {
    size_t n = std::thread::hardware_concurrency();
    if (n == 0) n = 1;
    *jobs = n > static_cast<size_t>(kMaxLanes) ? static_cast<size_t>(kMaxLanes) : n;
    return 0;
  }
  const long long j = parse_count(text, 1, kMaxLanes);
  if (j < 0) {
    fprintf(stderr, "veldra: --jobs takes a whole number from 1 to %ld, not '%s'\n", kMaxLanes,
            text);
    return 3;
  }
  *jobs = static_cast<size_t>(j);
  return 0;
}

int parse_source_id(const char *id, vdr_norm_opts &o) {
  if (!vdr_source_id_valid(id)) {
    fprintf(stderr,
            "veldra: --source-id must be techno-product in lower case (linux-sshd), not '%s'\n", id);
    return 3;
  }
  const char *dash = strchr(id, '-');
  o.techno.assign(id, static_cast<size_t>(dash - id));
  o.product.assign(dash + 1);
  return 0;
}

void warn_untyped(const vdr_norm_untyped &untyped) {
  static const char *const type_names[] = {"text", "date", "whole number", "number", "boolean"};
  for (const auto &[name, c] : untyped.count)
    fprintf(stderr,
            "veldra: warning: %llu values of %s do not read as a %s (its ECS type); they are written "
            "as extracted\n",
            static_cast<unsigned long long>(c.second), name.c_str(),
            type_names[c.first >= 0 && c.first < 5 ? c.first : 0]);
}

char *read_v2_rulebase(const char *path, int *status) {
  char *text = read_lines_file(path);
  if (!text) {
    *status = 3;
    return nullptr;
  }
  if (!vdr_rulebase_is_v2(text)) {
    fprintf(stderr, "veldra: %s is not a version=2 rulebase; it must be migrated before it can be "
                    "loaded\n",
            strcmp(path, "-") == 0 ? "stdin" : path);
    free(text);
    *status = 5;
    return nullptr;
  }
  return text;
}
