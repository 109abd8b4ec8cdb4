// The exit status of `check`, from the run's tally: the worst finding wins;
// and the sample limit `check` takes from --max.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/veldra.h"

// What each exit status means, for every command: `veldra help exit-codes`
// prints these, and a test holds --help, the manual page, the README and the
// guide to the same words.
struct exit_status_doc {
  int code;
  const char *meaning;
};
inline constexpr exit_status_doc kExitStatuses[] = {
    {0, "clean: the work was done; for check, VaderAD executed every matched sample and "
        "agreed with the walker"},
    {1, "coverage gap: VaderAD declined samples, or did not compile the rulebase; the walker "
        "still serves them"},
    {2, "divergence: both engines matched a sample but extracted different data, or a sample "
        "differs from its --expect expectation"},
    {3, "usage, input, load or output failure, or load errors in the rulebase"},
    {4, "no sample matched any rule, or samples matched no rule under --strict-unparsed"},
    {5, "not a version-2 rulebase: it needs migration"},
    {6, "the ECS lint failed (triad and ecs by default; check only with --strict-ecs)"},
};

// First rule that applies: no bytecode 1; divergence or VaderAD-only matches
// 2; coverage gaps 1; unparsed samples under --strict-unparsed 4; otherwise
// the run is clean and only a failed lint under --strict-ecs turns 0 into 6.
inline int exit_code_for(int turbo_available, const size_t *tally, int strict_unparsed,
                         int strict_ecs, vdr_ecs_verdict ecs_verdict) {
  if (!turbo_available) return 1;
  if (tally[VDR_STATUS_DIVERGENCE] > 0 || tally[VDR_STATUS_TURBO_ONLY] > 0) return 2;
  if (tally[VDR_STATUS_COVERAGE_GAP] > 0) return 1;
  if (strict_unparsed && tally[VDR_STATUS_UNPARSED_BOTH] > 0) return 4;
  if (strict_ecs && ecs_verdict == VDR_ECS_FAIL) return 6;
  return 0;
}

// The exit status of `check` with the findings that come before the tally:
// load errors 3 (the rulebase lost records); no sample matched on either
// engine 4 (at least one sample was read); an expectation finding 2; then
// exit_code_for.
inline int gate_exit_code(size_t load_errors, size_t samples, size_t expect_findings,
                          int turbo_available, const size_t *tally, int strict_unparsed,
                          int strict_ecs, vdr_ecs_verdict ecs_verdict) {
  if (load_errors > 0) return 3;
  if (samples > 0 && tally[VDR_STATUS_UNPARSED_BOTH] == samples) return 4;
  if (expect_findings > 0) return 2;
  return exit_code_for(turbo_available, tally, strict_unparsed, strict_ecs, ecs_verdict);
}

// --max: base-10 and unchecked; only 1 to 2147483646 limits the run, every
// other value (0, negative, not a number, 2147483647 and up) means no limit.
inline int max_samples_from(const char *text) {
  if (!text) return 0;
  long max = strtol(text, nullptr, 10);
  if (static_cast<uint64_t>(max) - 1u < 2147483646u) return static_cast<int>(max);
  return 0;
}
