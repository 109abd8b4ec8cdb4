// `veldra check`: one rulebase through both engines over the samples, a
// report, and an exit status that states the worst finding.
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <unistd.h>

#include "cli/commands.h"
#include "cli/exit_code.h"
#include "cli/files.h"
#include "cli/options.h"
#include "core/veldra.h"

namespace {

enum {
  OPT_RULEBASE,
  OPT_SAMPLES,
  OPT_FORMAT,
  OPT_OUT,
  OPT_MAX,
  OPT_EMBED_INPUTS,
  OPT_SUMMARY_ONLY,
  OPT_REDACT_VALUES,
  OPT_ALLOW_REGEX,
  OPT_STRICT_UNPARSED,
  OPT_STRICT_ECS,
  OPT_RULE_COVERAGE,
  OPT_SARIF,
  OPT_JOBS,
  OPT_EXPECT,
  OPT_UPDATE_EXPECT,
  OPT_COUNT
};

const cli_option kOptions[OPT_COUNT] = {
    {"-r", "--rulebase", true},         {"-s", "--samples", true},
    {"-f", "--format", true},           {"-o", "--out", true},
    {nullptr, "--max", true},           {nullptr, "--embed-inputs", false},
    {nullptr, "--summary-only", false}, {nullptr, "--redact-values", false},
    {nullptr, "--allow-regex", false},  {nullptr, "--strict-unparsed", false},
    {nullptr, "--strict-ecs", false},   {nullptr, "--rule-coverage", false},
    {nullptr, "--sarif", true},         {"-j", "--jobs", true},
    {nullptr, "--expect", true},        {nullptr, "--update-expect", false},
};

// Everything check holds after reading its inputs; freed on every path.
struct check_state {
  char *rulebase = nullptr;
  char *samples = nullptr;
  char *report = nullptr;
  char *sarif = nullptr;
  char *expect = nullptr;
  char *error = nullptr;
  vdr_run *run = nullptr;
  vdr_ecs_report ecs{};

  check_state() = default;
  check_state(const check_state &) = delete;
  check_state &operator=(const check_state &) = delete;
  ~check_state() {
    vdr_ecs_report_free(&ecs);
    vdr_free(report);
    vdr_free(sarif);
    free(expect);
    vdr_free(error);
    free(rulebase);
    free(samples);
    vdr_run_free(run);
  }
};

// The expectations file again, with the walker's result of every sample
// run: its entries in their order (those no sample reached as they were),
// then the samples it had none for. Written as `extract --keep-line` writes.
// 0, or -1 after a message.
int update_expectations(const char *path, const char *old_text, const vdr_run *run) {
  size_t n = 0;
  const vdr_result *res = vdr_run_results(run, &n);
  std::unordered_map<std::string, const vdr_result *> by_line;
  for (size_t i = 0; i < n; ++i) by_line.emplace(res[i].line, &res[i]);
  std::unordered_set<std::string> written;
  vdr_sb out;
  vdr_sb_init(&out);
  auto put = [&](const vdr_result &r) {
    char *line = vdr_extract_line(&r, 1);
    if (line) vdr_sb_puts(&out, line);
    else out.oom = 1;
    vdr_free(line);
  };
  for (const char *p = old_text; *p;) {
    const char *eol = strchr(p, '\n');
    const size_t len = eol ? static_cast<size_t>(eol - p) : strlen(p);
    const std::string entry(p, len);
    p += len + (eol ? 1 : 0);
    fjson_object *o = fjson_tokener_parse(entry.c_str());
    fjson_object *ln = nullptr;
    std::string key;
    if (o && fjson_object_object_get_ex(o, "line", &ln))
      key.assign(fjson_object_get_string(ln), static_cast<size_t>(fjson_object_get_string_len(ln)));
    fjson_object_put(o);
    auto it = by_line.find(key);
    if (key.empty() || it == by_line.end()) {
      if (entry.find_first_not_of(" \t\r") == std::string::npos) continue;
      vdr_sb_puts(&out, entry.c_str());
      vdr_sb_putc(&out, '\n');
    } else if (written.insert(key).second) {
      put(*it->second);
    }
  }
  for (size_t i = 0; i < n; ++i)
    if (written.insert(res[i].line).second) put(res[i]);
  if (out.oom) {
    vdr_sb_free(&out);
    fputs("veldra: out of memory writing the expectations\n", stderr);
    return -1;
  }
  const int rc = write_output(path, out.buf ? out.buf : "", out.len);
  vdr_sb_free(&out);
  return rc;
}

} // namespace

int cmd_check(int argc, char **argv) {
  const char *v[OPT_COUNT] = {};
  parse_result pr = parse_options(argc, argv, kOptions, OPT_COUNT, v, missing_value::needs_value);
  if (pr != parse_result::ok) return parse_exit(pr);

  const char *rulebase_path = v[OPT_RULEBASE];
  const char *samples_path = v[OPT_SAMPLES];
  const char *format = v[OPT_FORMAT] ? v[OPT_FORMAT] : "markdown";
  unsigned flags = (v[OPT_EMBED_INPUTS] ? VDR_REPORT_EMBED_INPUTS : 0u) |
                   (v[OPT_SUMMARY_ONLY] ? VDR_REPORT_SUMMARY_ONLY : 0u) |
                   (v[OPT_REDACT_VALUES] ? VDR_REPORT_REDACT_VALUES : 0u) |
                   (v[OPT_RULE_COVERAGE] ? VDR_REPORT_RULE_COVERAGE : 0u);
  const char *sarif_path = v[OPT_SARIF];
  const bool strict_unparsed = v[OPT_STRICT_UNPARSED] != nullptr;
  const bool strict_ecs = v[OPT_STRICT_ECS] != nullptr;

  const char *expect_path = v[OPT_EXPECT];
  const bool update_expect = v[OPT_UPDATE_EXPECT] != nullptr;
  if (update_expect && (!expect_path || strcmp(expect_path, "-") == 0)) {
    fputs("veldra: --update-expect needs --expect FILE\n", stderr);
    return 3;
  }
  if (!rulebase_path || (!samples_path && !expect_path)) {
    fputs("veldra: --rulebase and --samples are both required\n", stderr);
    return 3;
  }
  if (strcmp(format, "json") != 0 && strcmp(format, "markdown") != 0) {
    fputs("veldra: --format must be json or markdown\n", stderr);
    return 3;
  }

  // --jobs: threads of the comparison run (default: the number of cores).
  int jobs = static_cast<int>(std::thread::hardware_concurrency());
  if (jobs < 1) jobs = 1;
  if (jobs > 256) jobs = 256;
  if (const char *j = v[OPT_JOBS]) {
    char *end = nullptr;
    errno = 0;
    long n = strtol(j, &end, 10);
    if (!*j || *end || errno || n < 1 || n > 256) {
      fprintf(stderr, "veldra: --jobs takes a whole number from 1 to 256, not '%s'\n", j);
      return 3;
    }
    jobs = static_cast<int>(n);
  }
  // --max: any whole number (0, a negative one or one from 2147483647 up
  // means no limit), but a number it must be.
  if (const char *m = v[OPT_MAX]) {
    char *end = nullptr;
    strtol(m, &end, 10);
    if (end == m || *end) {
      fprintf(stderr, "veldra: --max takes a whole number, not '%s'\n", m);
      return 3;
    }
  }

  if (refuse_output_over_inputs(v[OPT_OUT], {rulebase_path, samples_path, expect_path}) != 0)
    return 3;
  if (sarif_path) {
    if (refuse_output_over_inputs(sarif_path, {rulebase_path, samples_path, expect_path}) != 0)
      return 3;
    const bool sarif_stdout = strcmp(sarif_path, "-") == 0;
    const bool report_stdout = !v[OPT_OUT] || strcmp(v[OPT_OUT], "-") == 0;
    if ((sarif_stdout && report_stdout) || (v[OPT_OUT] && strcmp(v[OPT_OUT], sarif_path) == 0)) {
      fputs("veldra: --sarif and the report cannot go to the same place\n", stderr);
      return 3;
    }
  }

  check_state st;
  st.rulebase = read_lines_file(rulebase_path);
  if (!st.rulebase) return 3;
  if (samples_path) {
    st.samples = read_lines_file(samples_path);
    if (!st.samples) return 3;
  }
  if (expect_path) {
    st.expect = read_lines_file(expect_path);
    if (!st.expect) return 3;
  }

  vdr_config cfg{};
  cfg.ctx_flags = v[OPT_ALLOW_REGEX] ? 1u : 0u;
  cfg.max_samples = max_samples_from(v[OPT_MAX]);
  // The report lists only samples needing attention, and none under
  // --summary-only: the others leave their status in the tally only. Rule
  // coverage counts every sample under its rule, so it keeps every record.
  if ((flags & VDR_REPORT_RULE_COVERAGE) || update_expect)
    cfg.keep = VDR_KEEP_ALL;
  else
    cfg.keep = (flags & VDR_REPORT_SUMMARY_ONLY) ? VDR_KEEP_NONE : VDR_KEEP_ATTENTION;
  cfg.jobs = jobs;
  cfg.keep_json = update_expect ? 1 : 0; // the new expectations are the walker's results

  if (!vdr_rulebase_is_v2(st.rulebase)) {
    fprintf(stderr,
            "veldra: %s is not a version=2 rulebase; it must be migrated before either engine "
            "can load it\n",
            rulebase_path);
    return 5;
  }

  // The text already read is loaded (the file is not opened a second time,
  // which a FIFO or a pipe would not survive), from the rulebase's own
  // directory so that relative includes resolve against it.
  st.run = run_from_rulebase_text(rulebase_path, st.rulebase, 0, &cfg, &st.error,
                                  "veldra: warning: could not restore working directory\n");

  if (!st.run) {
    if (flags & VDR_REPORT_SUMMARY_ONLY)
      fputs("veldra: rulebase failed to load (details withheld by --summary-only)\n", stderr);
    else
      fprintf(stderr, "veldra: %s\n",
              st.error && *st.error ? st.error : "rulebase failed to load");
    return 3;
  }
  // Load errors come first, once, before the run: the rulebase the run
  // checks is not the one that was written.
  const size_t n_load_errors = print_load_errors(st.run, flags & VDR_REPORT_SUMMARY_ONLY);
  if (update_expect && n_load_errors) {
    fputs("veldra: --update-expect refused: the rulebase has load errors\n", stderr);
    return 3;
  }
  if (st.expect && vdr_run_expect(st.run, st.expect, &st.error) != 0) {
    fprintf(stderr, "veldra: %s: %s\n", expect_path,
            st.error && *st.error ? st.error : "out of memory reading the expectations");
    return 3;
  }
  const char *samples = st.samples ? st.samples : vdr_run_expect_samples(st.run);

  const int turbo_available = vdr_run_turbo_available(st.run);
  if (!turbo_available) {
    fputs("veldra: warning: this rulebase did not compile to bytecode; every sample will read as "
          "a coverage gap\n",
          stderr);
    const char *why = vdr_run_turbo_reason(st.run);
    // Like load failures, the compiler's words (they name fields of the
    // rulebase) stay back under --summary-only.
    if (*why && !(flags & VDR_REPORT_SUMMARY_ONLY))
      fprintf(stderr, "veldra: bytecode compiler: %s\n", why);
  }

  progress_line pl;
  vdr_run_samples(st.run, samples, progress, &pl);
  progress_finish(pl);
  vdr_run_explain_unparsed(st.run);

  const size_t *tally = vdr_run_tally(st.run);
  const size_t n_samples = vdr_run_sample_count(st.run);
  if (n_samples > 0 && tally[VDR_STATUS_UNPARSED_BOTH] == n_samples)
    fprintf(stderr, "veldra: no sample matched any rule (%zu samples)\n", n_samples);
  else if (tally[VDR_STATUS_UNPARSED_BOTH] > 0)
    fprintf(stderr,
            "veldra: %zu sample(s) matched no rule; --strict-unparsed makes them fail the gate\n",
            tally[VDR_STATUS_UNPARSED_BOTH]);

  if ((flags & VDR_REPORT_EMBED_INPUTS) && (flags & VDR_REPORT_REDACT_VALUES)) {
    fputs("veldra: --embed-inputs contradicts --redact-values\n", stderr);
    return 3;
  }
  if ((flags & VDR_REPORT_EMBED_INPUTS) && (flags & VDR_REPORT_SUMMARY_ONLY)) {
    fputs("veldra: --embed-inputs contradicts --summary-only\n", stderr);
    return 3;
  }

  if (vdr_ecs_lint(st.rulebase, strict_ecs ? VDR_ECS_STRICT : 0u, &st.ecs) != 0) {
    fputs("veldra: ECS lint failed to run\n", stderr);
    return 3;
  }

  st.report = strcmp(format, "json") == 0 ? vdr_report_json(st.run, flags, &st.ecs)
                                          : vdr_report_markdown(st.run, flags, &st.ecs);
  if (!st.report) {
    fputs("veldra: out of memory building the report\n", stderr);
    return 3;
  }
  if (sarif_path) {
    // Without --samples the samples are the expectations' lines.
    const vdr_sarif_input in{rulebase_path, st.rulebase, samples_path ? samples_path : expect_path};
    st.sarif = vdr_report_sarif(st.run, flags, &st.ecs, &in);
    if (!st.sarif) {
      fputs("veldra: out of memory building the SARIF log\n", stderr);
      return 3;
    }
    if (write_output(sarif_path, st.sarif, strlen(st.sarif)) != 0) return 3;
  }
  if (write_output(v[OPT_OUT], st.report, strlen(st.report)) != 0) return 3;

  size_t met = 0, differ = 0, missing = 0;
  vdr_run_expect_counts(st.run, &met, &differ, &missing);
  if (differ || missing)
    fprintf(stderr, "veldra: %zu sample(s) differ from their expectation, %zu have none\n", differ,
            missing);
  if (update_expect) {
    if (update_expectations(expect_path, st.expect, st.run) != 0) return 3;
    fprintf(stderr, "veldra: %zu expectation(s) changed in %s\n", differ + missing, expect_path);
    differ = missing = 0; // the file now holds what the rulebase gives
  }
  return gate_exit_code(n_load_errors, n_samples, differ + missing, turbo_available, tally,
                        strict_unparsed, strict_ecs, st.ecs.verdict);
}
