// `veldra normalize`: a rulebase run over a stream of log lines, one JSON
// object per line in input order, on several threads.
//
// The input is read in batches of whole lines. Each batch is normalized by
// one worker thread with its own context and written by the main thread in
// the order the batches were read, so the output does not depend on the
// number of threads. At most a fixed number of batches is in flight, so
// memory stays flat whatever the size of the input.
#include <poll.h>
#include <unistd.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands.h"
#include "cli/files.h"
#include "cli/line_batches.h"
#include "cli/nats_io.h"
#include "cli/options.h"
#include "core/normalize.h"
#include "engines/facade.h"
#include "core/veldra.h"
#include "normalizer/rules.h"
#include "vaderad/turbo.h"

namespace {

enum {
  OPT_RULEBASE,
  OPT_SAMPLES,
  OPT_OUT,
  OPT_ENGINE,
  OPT_JOBS,
  OPT_KEEP_LINE,
  OPT_MAX_LINE,
  OPT_SOURCE_ID,
  OPT_RAW_VALUES,
  OPT_YEAR,
  OPT_TIMEZONE,
  OPT_FROM,
  OPT_TO,
  OPT_MAX_INFLIGHT,
  OPT_COUNT
};

const cli_option kOptions[OPT_COUNT] = {
    {"-r", "--rulebase", true},  {"-s", "--samples", true},   {"-o", "--out", true},
    {nullptr, "--engine", true}, {"-j", "--jobs", true},      {nullptr, "--keep-line", false},
    {nullptr, "--max-line", true}, {nullptr, "--source-id", true},
    {nullptr, "--raw-values", false}, {nullptr, "--year", true}, {nullptr, "--timezone", true},
    {nullptr, "--from", true},   {nullptr, "--to", true},     {nullptr, "--max-inflight", true},
};

constexpr size_t kDefaultMaxLine = 1024 * 1024;

struct batch {
  std::string in;             // whole lines; only the last batch may end without a line feed
  batch_origin origin;        // the messages of `in`, when it came from a stream
  vdr_sb out{};               // JSON Lines for `in`
  std::vector<std::pair<size_t, size_t>> ends; // each result's line and where it ends in `out`
  size_t n_lines = 0;         // lines in `in`, empty ones included, for messages
  std::vector<size_t> long_lines; // line numbers in this batch cut to --max-line
  vdr_norm_repeats repeats;       // names a result bound more than once
  bool failed = false;        // out of memory

  batch() { vdr_sb_init(&out); }
  ~batch() { vdr_sb_free(&out); }
  batch(const batch &) = delete;
  batch &operator=(const batch &) = delete;
};

struct settings {
  vdr_norm_opts norm;
  size_t max_line = kDefaultMaxLine;
};

// Normalizes every line of the batch into its output. Lines are split on
// line feeds, a carriage return before the line feed is dropped and empty
// lines are skipped, as `check` reads its samples.
void process(ln_ctx ctx, const settings &set, batch &b) {
  b.out.len = 0;
  b.out.oom = 0;
  if (b.out.buf) b.out.buf[0] = '\0';
  b.n_lines = 0;
  b.ends.clear();
  b.long_lines.clear();
  b.repeats.clear();
  b.failed = false;
  for_each_line(b.in, &b.n_lines, [&](const char *line, size_t len) {
    int rc;
    if (len > set.max_line) {
      b.long_lines.push_back(b.n_lines);
      rc = vdr_norm_unparsed(ctx, set.norm, line, set.max_line, &b.out);
    } else {
      rc = vdr_norm_line(ctx, set.norm, line, len, &b.out, &b.repeats);
    }
    if (rc != 0 || vdr_sb_putc(&b.out, '\n') != 0) b.failed = true;
    b.ends.emplace_back(b.n_lines, b.out.len);
    return !b.failed;
  });
}

} // namespace

int cmd_normalize(int argc, char **argv) {
  const char *v[OPT_COUNT] = {};
  parse_result pr = parse_options(argc, argv, kOptions, OPT_COUNT, v, missing_value::needs_value);
  if (pr != parse_result::ok) return parse_exit(pr);
  if (!v[OPT_RULEBASE]) {
    fputs("veldra: normalize needs --rulebase\n", stderr);
    return 3;
  }
  stream_io io;
  if (io.parse(v[OPT_FROM], v[OPT_TO], v[OPT_MAX_INFLIGHT], v[OPT_SAMPLES], v[OPT_OUT]) != 0)
    return 3;
  const char *samples = v[OPT_SAMPLES] ? v[OPT_SAMPLES] : io.from ? "" : "-";

  settings set;
  set.norm.keep_line = v[OPT_KEEP_LINE] != nullptr;
  if (const char *e = v[OPT_ENGINE]) {
    if (strcmp(e, "auto") == 0)
      set.norm.engine = VDR_NORM_AUTO;
    else if (strcmp(e, "vaderad") == 0)
      set.norm.engine = VDR_NORM_VADERAD;
    else if (strcmp(e, "legacy") == 0)
      set.norm.engine = VDR_NORM_LEGACY;
    else {
      fprintf(stderr, "veldra: --engine must be auto, vaderad or legacy, not '%s'\n", e);
      return 3;
    }
  }
  size_t jobs = 0;
  if (parse_jobs(v[OPT_JOBS], &jobs) != 0) return 3;
  if (v[OPT_MAX_LINE]) {
    long long m = parse_count(v[OPT_MAX_LINE], 1, INT_MAX);
    if (m < 0) {
      fprintf(stderr, "veldra: --max-line takes a number of bytes from 1 to %d, not '%s'\n",
              INT_MAX, v[OPT_MAX_LINE]);
      return 3;
    }
    set.max_line = static_cast<size_t>(m);
  }
  if (v[OPT_SOURCE_ID] && parse_source_id(v[OPT_SOURCE_ID], set.norm) != 0) return 3;
  vdr_norm_untyped untyped;
  set.norm.untyped = &untyped;
  set.norm.raw_values = v[OPT_RAW_VALUES] != nullptr;
  if (v[OPT_YEAR]) {
    long long y = parse_count(v[OPT_YEAR], 1, 9999);
    if (y < 0) {
      fprintf(stderr, "veldra: --year takes a year from 1 to 9999, not '%s'\n", v[OPT_YEAR]);
      return 3;
    }
    set.norm.time.year = static_cast<int>(y);
  }
  if (v[OPT_TIMEZONE] && !vdr_parse_zone(v[OPT_TIMEZONE], &set.norm.time.zone_offset)) {
    if (!vdr_use_zone_name(v[OPT_TIMEZONE])) {
      fprintf(stderr,
              "veldra: --timezone takes UTC, an offset such as +01:00 or a zone name such as "
              "Europe/Paris, not '%s'\n",
              v[OPT_TIMEZONE]);
      return 3;
    }
    set.norm.time.named_zone = true;
  }
  if (strcmp(v[OPT_RULEBASE], "-") == 0 && strcmp(samples, "-") == 0) {
    fputs("veldra: stdin can feed only one input; name a file for the other\n", stderr);
    return 3;
  }
  if (refuse_output_over_inputs(v[OPT_OUT], {v[OPT_RULEBASE], samples}) != 0) return 3;

  int read_status = 0;
  std::unique_ptr<char, decltype(&free)> text(read_v2_rulebase(v[OPT_RULEBASE], &read_status), &free);
  if (!text) return read_status;
  if (io.open_input(samples, set.max_line, jobs) != 0) return 3;
  const char *in_name = io.in_name;

  lane_contexts ctxs;
  if (load_lane_contexts(v[OPT_RULEBASE], text.get(), set.norm.engine, jobs, ctxs) != 0) return 3;
  text.reset();
  if (set.norm.engine != VDR_NORM_LEGACY && !vdr_engine_vaderad_ready(ctxs.v[0], nullptr)) {
    const char *why = ln_turbo_compile_reason(ctxs.v[0]);
    if (set.norm.engine == VDR_NORM_VADERAD) {
      fprintf(stderr, "veldra: VaderAD did not compile this rulebase: %s\n",
              *why ? why : "no reason given");
      return 3;
    }
    fprintf(stderr,
            "veldra: warning: VaderAD did not compile this rulebase (%s); the walker serves every "
            "line\n",
            *why ? why : "no reason given");
  }

  // A reader that goes away makes writes fail with EPIPE instead of killing
  // the process; the output sink ends quietly on it.
  signal(SIGPIPE, SIG_IGN);
  if (io.open_output(v[OPT_OUT]) != 0) return 3;
  std::set<uint32_t> warned_rules; // rules whose repeated names were reported
  size_t lines_before = 0;        // lines of the batches written so far
  const int status = run_batches<batch>(
      io.source(), jobs, [&ctxs, &set](size_t lane, batch &b) { process(ctxs.v[lane], set, b); },
      [&](batch &b) {
        if (b.failed) {
          fprintf(stderr, "veldra: out of memory normalizing line %zu of %s\n",
                  lines_before + b.n_lines, in_name);
          return 3;
        }
        if (io.put_batch(b.out.buf ? b.out.buf : "", b.out.len, b.ends, b.origin) != 0) return 3;
        for (const vdr_norm_repeat &r : b.repeats) {
          if (!warned_rules.insert(r.rule).second) continue;
          const ln_rule_info *info = ln_ruleGet(ctxs.v[0], r.rule);
          if (info)
            fprintf(stderr,
                    "veldra: warning: the rule at %s:%u binds %s more than once; it is written "
                    "once, with the value of its last binding\n",
                    info->file, info->line, r.path.c_str());
          else
            fprintf(stderr,
                    "veldra: warning: a result binds %s more than once; it is written once, with "
                    "the value of its last binding\n",
                    r.path.c_str());
        }
        for (size_t n : b.long_lines)
          fprintf(stderr,
                  "veldra: warning: line %zu of %s is longer than %zu bytes; its first %zu bytes "
                  "are reported as unparsed\n",
                  lines_before + n, in_name, set.max_line, set.max_line);
        lines_before += b.n_lines;
        return 0;
      },
      [&io] { return io.sink.flush(); });
  if (status != 0) return status;
  warn_untyped(untyped);
  return io.finish();
}
