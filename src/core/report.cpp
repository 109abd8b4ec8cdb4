// The check report, as one JSON document or one Markdown document, with the
// flags that decide what may leave the machine.
#include <cstring>
#include <string>

#include "core/coverage.h"
#include "core/report_md.h"
#include "core/veldra.h"
#include "normalizer/rules.h"

namespace {

// Builds the check report in two forms, a JSON document and a Markdown document, from the same
// facts. gather reads every counter and list the run exposes and works out the verdict and the
// VaderAD coverage; both writers then emit a header, a summary, diff-kind counts, an optional ECS
// block and, unless the summary-only flag is set, diagnostics and one entry per result needing
// attention. Flags decide what is left out: summary-only drops diagnostics and samples,
// redact-values drops extracted values but keeps their types, and embed-inputs adds the raw line
// in JSON. k_meaning is indexed by status and must follow the status numbering.
const char *const k_meaning[VDR_STATUS__COUNT] = {
    "both engines produced the same fields",
    "same leaf values; walker stays flat, VaderAD nests",
    "no rule matched on either engine",
    "VaderAD declined; the walker serves these in production",
    "VaderAD matched where the walker did not",
    "both matched but the extracted data differs",
    "the rulebase binds one name more than once",
};

// A snapshot of one run: the pointers are borrowed from run and stay valid only while run does, so
// a facts value must not outlive it.
struct facts {
  const size_t *tally;
  size_t n_samples;        // every sample run
  size_t n_results;        // records kept (at least those needing attention)
  const vdr_result *results;
  int turbo;
  // Copies of the five diff-kind counters; every loop over them uses the literal 5 and names each
  // index with vdr_diff_kind_name.
  size_t kinds[5];
  const char *verdict;
  double coverage;
  const char *diag_legacy;
  const char *diag_turbo;
  const vdr_load_error *load_errors;
  size_t n_load_errors;
  int expecting;
  size_t expect[3]; // met, differ, missing
  const vdr_run *run;
};

// Reads each accessor once so both writers share one verdict and one coverage figure.
facts gather(const vdr_run *run) {
  facts f{};
  f.run = run;
  f.tally = vdr_run_tally(run);
  f.results = vdr_run_results(run, &f.n_results);
  f.n_samples = vdr_run_sample_count(run);
  f.turbo = vdr_run_turbo_available(run);
  const size_t *kinds = vdr_run_diff_kinds(run);
  for (int k = 0; k < 5; ++k)
    f.kinds[k] = kinds[k];
  f.load_errors = vdr_run_load_errors(run, &f.n_load_errors);
  f.expecting = vdr_run_expecting(run);
  vdr_run_expect_counts(run, &f.expect[0], &f.expect[1], &f.expect[2]);
  // The first matching case wins: load errors outrank missing bytecode, which outranks any
  // divergence or turbo-only sample, which outranks a coverage gap, so a run with both a load
  // error and divergences reports "load-errors".
  if (f.n_load_errors)
    f.verdict = "load-errors";
  else if (!f.turbo)
    f.verdict = "no-bytecode";
  else if (f.tally[VDR_STATUS_DIVERGENCE] || f.tally[VDR_STATUS_TURBO_ONLY])
    f.verdict = "divergence";
  else if (f.tally[VDR_STATUS_COVERAGE_GAP])
    f.verdict = "coverage-gap";
  else
    f.verdict = "clean";
  // Samples VaderAD served: a name written twice by both engines counts.
  const size_t r = f.tally[VDR_STATUS_MATCH] + f.tally[VDR_STATUS_EQUIVALENT] +
                   f.tally[VDR_STATUS_DIVERGENCE] + f.tally[VDR_STATUS_DUP_FIELD];
  // Example: 60 match, 20 equivalent, 8 divergence and 2 dup-field give r = 90; with 10 coverage
  // gaps the figure is 100 * 90 / 100 = 90.0. No-match and turbo-only samples enter neither r nor
  // g. Without bytecode, or when r + g is 0, it is 0.0, which also keeps the division away from
  // zero.
  const size_t g = f.tally[VDR_STATUS_COVERAGE_GAP];
  f.coverage =
      (f.turbo && r + g) ? 100.0 * static_cast<double>(r) / static_cast<double>(r + g) : 0.0;
  f.diag_legacy = vdr_run_diagnostics(run, VDR_ENGINE_LEGACY);
  f.diag_turbo = vdr_run_diagnostics(run, VDR_ENGINE_TURBO);
  return f;
}

// Both writers pick their sample entries through this one test, so JSON and Markdown list the same
// results.
bool needs_attention(const vdr_result &r) { return vdr_result_needs_attention(r); }

// Where the rule a sample went through lives, "FILE:LINE"; empty for none.
std::string rule_place(const vdr_run *run, const vdr_result &r) {
  // Rule index 0 stands for no rule and is never passed to vdr_run_rule; the place is then empty
  // and callers skip the "rule at" note.
  const uint32_t idx = vdr_result_rule(r);
  const ln_rule_info *ri = idx ? vdr_run_rule(run, idx) : nullptr;
  return ri ? vdr_rule_display_path(ri) + ":" + std::to_string(ri->line) : std::string();
}

void json_diffs(vdr_sb *sb, const vdr_diff *diffs, size_t n, unsigned flags, const char *a,
                const char *b);

// Counts line feeds, so a last line without one is not counted: "a\nb" gives 1. s must not be
// null.
int count_lines(const char *s) {
  int n = 0;
  for (; *s; ++s)
    if (*s == '\n') ++n;
  return n;
}

const char *type_or_unknown(const char *t) { return t ? t : "unknown"; }

// Writes JSON null for an absent value, so a missing value stays distinct from an empty string.
void json_value_or_null(vdr_sb *sb, const char *v) {
  if (v)
    vdr_sb_json_string(sb, v);
  else
    vdr_sb_puts(sb, "null");
}

// A list of field differences; a and b name the two sides ("legacy" and
// "turbo" between the engines, "expected" and "got" against an expectation).
void json_diffs(vdr_sb *sb, const vdr_diff *diffs, size_t n, unsigned flags, const char *a,
                const char *b) {
  // The type keys are always written, named from a and b (for example "expected_type" and
  // "got_type"); the value keys only when values are not redacted. The legacy fields of each diff
  // hold side a and the turbo fields side b.
  vdr_sb_putc(sb, '[');
  for (size_t i = 0; i < n; ++i) {
    const vdr_diff &d = diffs[i];
    if (i) vdr_sb_putc(sb, ',');
    vdr_sb_puts(sb, "{\"path\":");
    vdr_sb_json_string(sb, d.path);
    vdr_sb_printf(sb, ",\"kind\":\"%s\"", vdr_diff_kind_name(d.kind));
    vdr_sb_printf(sb, ",\"%s_type\":\"%s\",\"%s_type\":\"%s\"", a,
                  type_or_unknown(d.legacy_type), b, type_or_unknown(d.turbo_type));
    if (!(flags & VDR_REPORT_REDACT_VALUES)) {
      vdr_sb_printf(sb, ",\"%s\":", a);
      json_value_or_null(sb, d.legacy);
      vdr_sb_printf(sb, ",\"%s\":", b);
      json_value_or_null(sb, d.turbo);
    }
    vdr_sb_putc(sb, '}');
  }
  vdr_sb_putc(sb, ']');
}

// The shape array lists up to two names; the comma is written only when both flags are set, giving
// ["nested-dotted-names","tag-spelling"].
void json_sample(vdr_sb *sb, const vdr_run *run, const vdr_result &r, unsigned flags) {
  vdr_sb_printf(sb, "{\"index\":%zu,\"status\":\"%s\",\"shape\":[", r.index,
                vdr_status_name(r.status));
  if (r.shape & VDR_SHAPE_NESTED_DOTTED) vdr_sb_puts(sb, "\"nested-dotted-names\"");
  if (r.shape & VDR_SHAPE_TAG_SPELLING) {
    if (r.shape & VDR_SHAPE_NESTED_DOTTED) vdr_sb_putc(sb, ',');
    vdr_sb_puts(sb, "\"tag-spelling\"");
  }
  vdr_sb_putc(sb, ']');
  if (flags & VDR_REPORT_EMBED_INPUTS) {
    vdr_sb_puts(sb, ",\"line\":");
    vdr_sb_json_string(sb, r.line);
  }
  vdr_sb_puts(sb, ",\"diffs\":");
  json_diffs(sb, r.diffs, r.n_diffs, flags, "legacy", "turbo");
  // The rule's file and line are added only for duplicate names, and only when the sample went
  // through a rule.
  if (r.n_dup_names) {
    vdr_sb_puts(sb, ",\"duplicate_names\":");
    vdr_sb_json_string_array(sb, r.dup_names, r.n_dup_names);
    const uint32_t idx = vdr_result_rule(r);
    if (const ln_rule_info *ri = idx ? vdr_run_rule(run, idx) : nullptr) {
      vdr_sb_puts(sb, ",\"rule\":{\"file\":");
      vdr_sb_json_string(sb, vdr_rule_display_path(ri).c_str());
      vdr_sb_printf(sb, ",\"line\":%u}", ri->line);
    }
  }
  if (r.expect_status == VDR_EXPECT_DIFFERS) {
    vdr_sb_puts(sb, ",\"expectation\":\"differs\",\"expectation_diffs\":");
    json_diffs(sb, r.expect_diffs, r.n_expect_diffs, flags, "expected", "got");
  } else if (r.expect_status == VDR_EXPECT_MISSING) {
    vdr_sb_puts(sb, ",\"expectation\":\"missing\"");
  }
  // When either engine produced output both keys are written, the missing one as null, so a reader
  // always finds the pair together.
  if (r.legacy_json || r.turbo_json) {
    vdr_sb_puts(sb, ",\"legacy_json\":");
    json_value_or_null(sb, r.legacy_json);
    vdr_sb_puts(sb, ",\"turbo_json\":");
    json_value_or_null(sb, r.turbo_json);
  }
  if (r.near_json) {
    vdr_sb_puts(sb, ",\"nearest\":");
    // near_json goes in unquoted, so it must already be a JSON value.
    vdr_sb_puts(sb, r.near_json);
  }
  char preview[192];
  // The score key appears only when the preview of the walker's output fits the 192-byte buffer
  // and the call returns 0.
  if (r.legacy_json && vdr_score_preview_json(r.legacy_json, preview, sizeof preview) == 0) {
    vdr_sb_puts(sb, ",\"score\":");
    vdr_sb_puts(sb, preview);
  }
  vdr_sb_putc(sb, '}');
}

// Appends s so that a terminal shows every byte as text: a tab, and a line
// feed where keep_lf, stay; a carriage return becomes "\\r" and a line feed
// (without keep_lf) "\\n"; every other control byte (C0, DEL, and the C1
// controls U+0080 to U+009F) and every byte that does not begin a well-formed
// UTF-8 sequence becomes "\\x" and two lower-case hex digits. With in_table,
// "|" becomes "\\|" as well, so the value stays inside its table cell.
void put_visible(vdr_sb *sb, const char *s, bool keep_lf, bool in_table) {
  // Bytes that need no change are counted in run and written in one block just before the next
  // replacement or at the end. Example: "a\rb" with keep_lf false writes "a", then the two
  // characters \r, then "b".
  static const char hex[] = "0123456789abcdef";
  const size_t n = strlen(s);
  size_t i = 0, run = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t k = 1;       // bytes of this character
    size_t escape = 0;  // bytes to write as \xNN
    const char *rep = nullptr;
    if (c == '|' && in_table)
      rep = "\\|";
    else if (c == '\r')
      rep = "\\r";
    else if (c == '\n' && !keep_lf)
      rep = "\\n";
    else if ((c < 32 && c != '\t' && c != '\n') || c == 127)
      escape = 1;
    else if (c >= 0x80) {
      // A length of 0 means s[i] does not start a well-formed sequence: only that byte is escaped
      // and the scan resumes at the next one. A two-byte sequence led by 0xC2 with a second byte
      // below 0xA0 encodes a C1 control, and both bytes are escaped.
      k = vdr_utf8_len(s + i, n - i);
      if (k == 0)
        escape = k = 1;
      else if (k == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0)
        escape = 2; // U+0080..U+009F, the C1 controls
    }
    if (!rep && !escape) {
      run += k;
      i += k;
      continue;
    }
    // The pending run is flushed before the replacement so output keeps the input's order.
    if (run) vdr_sb_putn(sb, s + i - run, run);
    run = 0;
    if (rep) vdr_sb_puts(sb, rep);
    for (size_t j = 0; j < escape; ++j) {
      const auto b = static_cast<unsigned char>(s[i + j]);
      const char x[5] = {'\\', 'x', hex[b >> 4], hex[b & 15], '\0'};
      vdr_sb_puts(sb, x);
    }
    i += k;
  }
  if (run) vdr_sb_putn(sb, s + i - run, run);
}

void put_backquotes(vdr_sb *sb, size_t n) {
  for (size_t i = 0; i < n; ++i)
    vdr_sb_putc(sb, '`');
}

// The fence is one backquote longer than the body's longest backquote run, and at least three, so
// nothing in the body can close it early. add_newline is for bodies that lack a final line feed,
// such as sample lines; line feeds inside the body are kept.
void md_fenced(vdr_sb *sb, const char *body, bool add_newline) {
  vdr_md_fence(sb, body);
  put_visible(sb, body, true, false);
  if (add_newline) vdr_sb_putc(sb, '\n');
  vdr_md_fence(sb, body);
  vdr_sb_putc(sb, '\n');
}

// The table of field differences of one sample; a and b name the sides.
void md_diff_table(vdr_sb *sb, const vdr_diff *diffs, size_t n, bool redact, const char *a,
                   const char *b) {
  // Redacted tables show only the two type columns; otherwise each cell shows the value as a code
  // span with its type in parentheses, and "-" where a side has no value.
  if (redact)
    vdr_sb_printf(sb, "| path | kind | %s type | %s type |\n|---|---|---|---|\n", a, b);
  else
    vdr_sb_printf(sb, "| path | kind | %s | %s |\n|---|---|---|---|\n", a, b);
  for (size_t d = 0; d < n; ++d) {
    const vdr_diff &df = diffs[d];
    vdr_sb_puts(sb, "| ");
    // In a table cell the span escapes "|" and turns line feeds into \n, so a value cannot break
    // the row.
    vdr_md_code_span(sb, df.path, true);
    vdr_sb_printf(sb, " | %s | ", vdr_diff_kind_name(df.kind));
    if (redact) {
      vdr_sb_printf(sb, "%s | %s |\n", type_or_unknown(df.legacy_type),
                    type_or_unknown(df.turbo_type));
      continue;
    }
    vdr_md_code_span(sb, df.legacy ? df.legacy : "-", true);
    vdr_sb_printf(sb, " (%s) | ", type_or_unknown(df.legacy_type));
    vdr_md_code_span(sb, df.turbo ? df.turbo : "-", true);
    vdr_sb_printf(sb, " (%s) |\n", type_or_unknown(df.turbo_type));
  }
  vdr_sb_putc(sb, '\n');
}

} // namespace

// The longest run of consecutive backquotes, 0 for null or none: "a``b`" gives 2.
size_t vdr_md_backquote_run(const char *s) {
  size_t best = 0, cur = 0;
  for (; s && *s; ++s) {
    cur = *s == '`' ? cur + 1 : 0;
    if (cur > best) best = cur;
  }
  return best;
}

void vdr_md_code_span(vdr_sb *sb, const char *s, bool in_table) {
  if (!s) s = "";
  const size_t n = strlen(s);
  // The delimiter is one backquote longer than any run inside, so "x``y" is wrapped in three
  // backquotes on each side.
  const size_t delim = vdr_md_backquote_run(s) + 1;
  // A span that starts or ends with a backquote needs a space of padding; so
  // does one that starts and ends with a space, which would otherwise lose
  // one space at each end.
  bool pad = n > 0 && (s[0] == '`' || s[n - 1] == '`' ||
                       (s[0] == ' ' && s[n - 1] == ' ' && strspn(s, " ") != n));
  put_backquotes(sb, delim);
  if (pad) vdr_sb_putc(sb, ' ');
  put_visible(sb, s, !in_table, in_table);
  if (pad) vdr_sb_putc(sb, ' ');
  put_backquotes(sb, delim);
}

void vdr_md_fence(vdr_sb *sb, const char *body) {
  size_t n = vdr_md_backquote_run(body) + 1;
  // Markdown fences need at least three backquotes, so shorter runs are raised to three.
  put_backquotes(sb, n < 3 ? 3 : n);
  vdr_sb_putc(sb, '\n');
}

// Writes the keys in a fixed order: tool and normalizer facts, load errors, summary, diff_kinds,
// verdict, optional ecs, then diagnostics and samples, or their line counts in summary mode. The
// caller receives the string vdr_sb_release returns.
char *vdr_report_json(const vdr_run *run, unsigned flags, const vdr_ecs_report *ecs) {
  const facts f = gather(run);
  const bool summary = flags & VDR_REPORT_SUMMARY_ONLY;
  vdr_sb sb;
  vdr_sb_init(&sb);
  vdr_sb_puts(&sb, "{\"tool\":\"veldra\",\"normalizer\":{\"version\":");
  vdr_sb_json_string(&sb, ln_version());
  vdr_sb_puts(&sb, ",\"turbo_supported\":true");
  vdr_sb_puts(&sb, ",\"regexp_supported\":true");
  vdr_sb_printf(&sb, ",\"turbo_available\":%s}", f.turbo ? "true" : "false");
  // In summary mode only the number of load errors is given; otherwise each error with its file
  // (null when absent), line, kind and message.
  if (f.n_load_errors && summary) {
    vdr_sb_printf(&sb, ",\"load_errors\":%zu", f.n_load_errors);
  } else if (f.n_load_errors) {
    vdr_sb_puts(&sb, ",\"load_errors\":[");
    for (size_t i = 0; i < f.n_load_errors; ++i) {
      const vdr_load_error &e = f.load_errors[i];
      vdr_sb_puts(&sb, i ? ",{\"file\":" : "{\"file\":");
      json_value_or_null(&sb, e.file);
      vdr_sb_printf(&sb, ",\"line\":%u,\"kind\":\"%s\",\"message\":", e.line, e.kind);
      vdr_sb_json_string(&sb, e.message);
      vdr_sb_putc(&sb, '}');
    }
    vdr_sb_putc(&sb, ']');
  }

  vdr_sb_printf(&sb, ",\"summary\":{\"samples\":%zu", f.n_samples);
  // One summary key per status, named by vdr_status_name, so the keys follow the status numbering.
  for (int s = 0; s < VDR_STATUS__COUNT; ++s)
    vdr_sb_printf(&sb, ",\"%s\":%zu", vdr_status_name(s), f.tally[s]);
  vdr_sb_printf(&sb, ",\"turbo_coverage_pct\":%.2f", f.coverage);
  if (f.expecting)
    vdr_sb_printf(&sb, ",\"expectations\":{\"met\":%zu,\"differ\":%zu,\"missing\":%zu}",
                  f.expect[0], f.expect[1], f.expect[2]);
  vdr_sb_putc(&sb, '}');

  vdr_sb_puts(&sb, ",\"diff_kinds\":{");
  for (int k = 0; k < 5; ++k)
    vdr_sb_printf(&sb, "%s\"%s\":%zu", k ? "," : "", vdr_diff_kind_name(k), f.kinds[k]);
  vdr_sb_putc(&sb, '}');
  vdr_sb_printf(&sb, ",\"verdict\":\"%s\"", f.verdict);

  if (ecs) {
    vdr_sb_puts(&sb, ",\"ecs\":{\"verdict\":");
    vdr_sb_json_string(&sb, ecs->verdict == VDR_ECS_FAIL ? "fail" : "ok");
    vdr_sb_puts(&sb, ",\"schema\":");
    // The ECS block falls back to the built-in schema version when the report names none.
    vdr_sb_json_string(&sb, ecs->schema_version ? ecs->schema_version : vdr_ecs_schema_version());
    if (summary) {
      vdr_sb_printf(&sb, ",\"error_count\":%zu,\"warning_count\":%zu}", ecs->n_errors,
                    ecs->n_warnings);
    } else {
      vdr_sb_puts(&sb, ",\"errors\":");
      vdr_sb_json_string_array(&sb, ecs->errors, ecs->n_errors);
      vdr_sb_puts(&sb, ",\"warnings\":");
      vdr_sb_json_string_array(&sb, ecs->warnings, ecs->n_warnings);
      vdr_sb_putc(&sb, '}');
    }
  }

  // Summary mode ends the document here: diagnostics become line counts and no sample is written.
  if (summary) {
    vdr_sb_printf(&sb,
                  ",\"summary_only\":true,\"diagnostic_lines\":{\"legacy\":%d,\"turbo\":%d}",
                  count_lines(f.diag_legacy), count_lines(f.diag_turbo));
    if (flags & VDR_REPORT_RULE_COVERAGE) vdr_rules_json(&sb, run, flags);
    vdr_sb_puts(&sb, "}\n");
    return vdr_sb_release(&sb);
  }
  vdr_sb_puts(&sb, ",\"diagnostics\":{\"legacy\":");
  vdr_sb_json_string(&sb, f.diag_legacy);
  vdr_sb_puts(&sb, ",\"turbo\":");
  vdr_sb_json_string(&sb, f.diag_turbo);
  vdr_sb_puts(&sb, "},\"samples\":[");
  bool first = true;
  // The loop stops once the buffer has run out of memory, sparing the work of formatting samples
  // that cannot be kept.
  for (size_t i = 0; i < f.n_results && !sb.oom; ++i) {
    if (!needs_attention(f.results[i])) continue;
    if (!first) vdr_sb_putc(&sb, ',');
    first = false;
    json_sample(&sb, run, f.results[i], flags);
  }
  vdr_sb_putc(&sb, ']');
  if (flags & VDR_REPORT_RULE_COVERAGE) vdr_rules_json(&sb, run, flags);
  vdr_sb_puts(&sb, "}\n");
  return vdr_sb_release(&sb);
}

char *vdr_report_markdown(const vdr_run *run, unsigned flags, const vdr_ecs_report *ecs) {
  const facts f = gather(run);
  const bool summary = flags & VDR_REPORT_SUMMARY_ONLY;
  const bool redact = flags & VDR_REPORT_REDACT_VALUES;
  vdr_sb sb;
  vdr_sb_init(&sb);
  vdr_sb_puts(&sb, "# veldra report\n\n");
  if (f.n_load_errors) {
    vdr_sb_printf(&sb,
                  "## Load errors\n\nThe rulebase has %zu load error(s): the records they name "
                  "were left out, so this run did not check the rulebase as written.\n\n",
                  f.n_load_errors);
    // The load error messages are joined with line feeds into one fenced block, where control
    // bytes are shown as escapes.
    if (!summary) {
      std::string all;
      for (size_t i = 0; i < f.n_load_errors; ++i) all += std::string(f.load_errors[i].message) + "\n";
      md_fenced(&sb, all.c_str(), false);
    }
  }
  vdr_sb_printf(&sb, "- normalizer: `%s`\n", ln_version());
  vdr_sb_printf(&sb, "- VaderAD compiled for this rulebase: %s\n", f.turbo ? "yes" : "no");
  vdr_sb_puts(&sb, "- PCRE in this build: yes\n");
  vdr_sb_printf(&sb, "- samples: %zu\n", f.n_samples);
  vdr_sb_printf(&sb, "- verdict: **%s**\n", f.verdict);
  if (ecs) {
    vdr_sb_printf(&sb, "- ECS: **%s** (schema %s)\n", ecs->verdict == VDR_ECS_FAIL ? "fail" : "ok",
                  ecs->schema_version ? ecs->schema_version : vdr_ecs_schema_version());
    if (summary) {
      vdr_sb_printf(&sb, "- ECS errors: %zu; warnings: %zu\n", ecs->n_errors, ecs->n_warnings);
    } else {
      for (size_t i = 0; i < ecs->n_errors; ++i)
        vdr_sb_printf(&sb, "  - error: %s\n", ecs->errors[i]);
      for (size_t i = 0; i < ecs->n_warnings; ++i)
        vdr_sb_printf(&sb, "  - warning: %s\n", ecs->warnings[i]);
    }
  }
  if (f.expecting)
    vdr_sb_printf(&sb, "- expectations: %zu met, %zu differ, %zu missing\n", f.expect[0],
                  f.expect[1], f.expect[2]);
  vdr_sb_printf(&sb, "- VaderAD coverage: **%.1f%%** of walker-matched samples\n\n", f.coverage);

  // One row per status in status order, with its meaning taken from k_meaning.
  vdr_sb_puts(&sb, "| status | count | meaning |\n|---|---:|---|\n");
  for (int s = 0; s < VDR_STATUS__COUNT; ++s)
    vdr_sb_printf(&sb, "| %s | %zu | %s |\n", vdr_status_name(s), f.tally[s], k_meaning[s]);
  vdr_sb_putc(&sb, '\n');
  if (flags & VDR_REPORT_RULE_COVERAGE) vdr_rules_markdown(&sb, run, flags);

  // The diff-kind table appears only when some sample diverged or matched only on VaderAD.
  if (f.tally[VDR_STATUS_DIVERGENCE] || f.tally[VDR_STATUS_TURBO_ONLY]) {
    vdr_sb_puts(&sb, "| diff kind | count |\n|---|---:|\n");
    for (int k = 0; k < 5; ++k)
      vdr_sb_printf(&sb, "| %s | %zu |\n", vdr_diff_kind_name(k), f.kinds[k]);
    vdr_sb_putc(&sb, '\n');
  }

  if (summary) {
    vdr_sb_printf(&sb,
                  "Summary-only report: field paths, extracted values, sample lines and loader "
                  "diagnostics are withheld. Loader emitted %d diagnostic line(s) on the walker "
                  "and %d on VaderAD.\n",
                  count_lines(f.diag_legacy), count_lines(f.diag_turbo));
    return vdr_sb_release(&sb);
  }

  // The note on equivalent results appears only when at least one sample was equivalent.
  if (f.tally[VDR_STATUS_EQUIVALENT])
    vdr_sb_puts(&sb,
                "`equivalent` is not a defect. VaderAD nests dotted field names into ECS objects "
                "and writes rule tags as root `tags`, where the walker keeps a flat `\"a.b\"` key "
                "and `event.tags`. Both are documented, deliberate, and invisible to consumers of "
                "the typed field accessors.\n\n");

  // The diagnostics section appears when either engine wrote any; both blocks are then printed,
  // even an empty one.
  if (*f.diag_legacy || *f.diag_turbo) {
    vdr_sb_puts(&sb, "## Load diagnostics\n\n");
    vdr_sb_puts(&sb, "### legacy walker\n\n");
    md_fenced(&sb, f.diag_legacy, false);
    vdr_sb_puts(&sb, "### VaderAD\n\n");
    md_fenced(&sb, f.diag_turbo, false);
  }

  bool any = false;
  for (size_t i = 0; i < f.n_results && !sb.oom; ++i) {
    const vdr_result &r = f.results[i];
    if (!needs_attention(r)) continue;
    if (!any) vdr_sb_puts(&sb, "## Samples needing attention\n\n");
    any = true;
    vdr_sb_printf(&sb, "### line %zu \xE2\x80\x94 %s%s\n\n", r.index + 1, vdr_status_name(r.status),
                  r.expect_status == VDR_EXPECT_DIFFERS   ? "; differs from its expectation"
                  : r.expect_status == VDR_EXPECT_MISSING ? "; no expectation"
                                                          : "");
    // Redaction hides the sample line only; the nearest text, when present, is still printed.
    if (!redact) md_fenced(&sb, r.line, true);
    if (r.near_text) {
      vdr_sb_puts(&sb, "Nearest:\n\n");
      md_fenced(&sb, r.near_text, true);
    }
    if (r.n_dup_names) {
      std::string names;
      for (size_t k = 0; k < r.n_dup_names; ++k) names += (k ? ", " : "") + std::string(r.dup_names[k]);
      vdr_sb_puts(&sb, "Written twice in one object: ");
      vdr_md_code_span(&sb, names.c_str(), false);
      const std::string where = rule_place(run, r);
      if (!where.empty()) {
        vdr_sb_puts(&sb, " (rule at ");
        vdr_md_code_span(&sb, where.c_str(), false);
        vdr_sb_putc(&sb, ')');
      }
      vdr_sb_puts(&sb, ".\n\n");
    }
    // The expectation table comes before the table of differences between the engines; a sample
    // with no engine diffs stops after it.
    if (r.n_expect_diffs) {
      const std::string where = rule_place(run, r);
      vdr_sb_puts(&sb, "Against its expectation");
      if (!where.empty()) {
        vdr_sb_puts(&sb, " (rule at ");
        vdr_md_code_span(&sb, where.c_str(), false);
        vdr_sb_putc(&sb, ')');
      }
      vdr_sb_puts(&sb, ":\n\n");
      md_diff_table(&sb, r.expect_diffs, r.n_expect_diffs, redact, "expected", "got");
    }
    if (r.n_diffs == 0) continue;
    md_diff_table(&sb, r.diffs, r.n_diffs, redact, "legacy", "turbo");
  }
  // Written only when no result needed attention, so the report never ends without a sample
  // section.
  if (!any) vdr_sb_puts(&sb, "No sample needed attention.\n");
  return vdr_sb_release(&sb);
}


// One JSON object for a single result, ended by a line feed so results can be written one per
// line. fields holds the walker's output passed through vdr_sb_json_text, or null when the walker
// produced none; the raw line is added only when keep_line is set.
char *vdr_extract_line(const vdr_result *r, int keep_line) {
  vdr_sb sb;
  vdr_sb_init(&sb);
  vdr_sb_puts(&sb, "{\"status\":");
  vdr_sb_json_string(&sb, vdr_status_name(r->status));
  vdr_sb_puts(&sb, ",\"fields\":");
  if (r->legacy_json)
    vdr_sb_json_text(&sb, r->legacy_json, strlen(r->legacy_json));
  else
    vdr_sb_puts(&sb, "null");
  if (keep_line) {
    vdr_sb_puts(&sb, ",\"line\":");
    vdr_sb_json_string(&sb, r->line);
  }
  vdr_sb_puts(&sb, "}\n");
  return vdr_sb_release(&sb);
}

const char *vdr_status_meaning(int status) {
  // Out-of-range statuses give "unknown" and never index k_meaning.
  return status >= 0 && status < VDR_STATUS__COUNT ? k_meaning[status] : "unknown";
}
