// The SARIF 2.1.0 log of a check: every finding located at a file and line
// (the rule a sample went through, the samples file for unparsed samples,
// the rulebase line of a linted field), for code-scanning services.
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/coverage.h"
#include "core/veldra.h"
#include "normalizer/rules.h"
#include "normalizer/samp.h"

namespace {

// Stable rule ids, listed in this order in tool.driver.rules.
enum sarif_rule {
  // Each enumerator's value is written as a result's ruleIndex and also indexes k_rules, so the
  // rows there must stay in the same order as these enumerators.
  SR_DIVERGENCE,
  SR_DUP_FIELD,
  SR_TURBO_ONLY,
  SR_COVERAGE_GAP,
  SR_UNPARSED,
  SR_ECS_ERROR,
  SR_ECS_WARNING,
  SR_NEVER_MATCHED,
  SR_EXPECTATION,
  // Load errors, one rule per kind (the kinds of vdr_load_error).
  SR_LOAD_RECORD_TYPE,
  SR_LOAD_UNMATCHED_PERCENT,
  SR_LOAD_FIELD_TYPE,
  SR_LOAD_TYPE_DEFINITION,
  SR_LOAD_FIELD_PARAMETER,
  SR_LOAD_FIELD_NAME,
  SR_LOAD_FIELD_DESCRIPTOR,
  SR_LOAD_REWRITE,
  SR_LOAD_ANNOTATE,
  SR_LOAD_INCLUDE,
  SR_LOAD_LINE_TOO_LONG,
  // SR_LOAD_ERROR is the catch-all that load_rule falls back to when a kind matches no load rule
  // id.
  SR_LOAD_ERROR,
  // SR__COUNT is not a rule. It sizes k_rules and bounds every loop over the rules.
  SR__COUNT
};

// Static description of one rule. id is its SARIF rule id. level is the default level (error,
// warning or note), written both in the rule list and on each result. text is the short
// description.
struct rule_desc {
  const char *id;
  const char *level;
  const char *text;
};

// One row per sarif_rule, indexed by enumerator. The ids of the load rows double as the load-error
// kind strings that load_rule compares against.
const rule_desc k_rules[SR__COUNT] = {
    {"divergence", "error", "Both engines matched the sample but the extracted data differs."},
    {"duplicate-field-name", "error", "The rulebase binds one field name more than once."},
    {"turbo-only", "error", "VaderAD matched a sample that the walker did not."},
    {"coverage-gap", "warning", "VaderAD declined a sample that the walker serves."},
    {"unparsed", "warning", "No rule matched the sample on either engine."},
    {"ecs-error", "error", "A field name fails the ECS lint."},
    {"ecs-warning", "warning", "A field name draws an ECS lint warning."},
    {"never-matched", "note", "No sample matched the rule."},
    {"expectation", "error", "The walker's result of a sample differs from its expectation."},
    {"load-record-type", "error", "A rulebase record has no known type; it was left out."},
    {"load-unmatched-percent", "error", "A field is not closed by '%'; the record was left out."},
    {"load-field-type", "error", "A field names a type that does not exist."},
    {"load-type-definition", "error", "A user-defined type is not well formed."},
    {"load-field-parameter", "error", "A field has a parameter its type does not take or a bad value."},
    {"load-field-name", "error", "A field's name or definition is not well formed."},
    {"load-field-descriptor", "error", "A JSON field descriptor is not valid JSON."},
    {"load-rewrite", "error", "A rewrite record is not well formed."},
    {"load-annotate", "error", "An annotate record is not well formed."},
    {"load-include", "error", "An include could not be loaded."},
    {"load-line-too-long", "error", "A rulebase line is too long."},
    {"load-error", "error", "The loader reported an error; records were left out."},
};

// The rule of a load error's kind.
sarif_rule load_rule(const char *kind) {
  // Scans only the load rows, from SR_LOAD_RECORD_TYPE to the end, by exact string compare. For
  // example, a kind of "load-include" returns SR_LOAD_INCLUDE, while a kind that names no row, or
  // a non-load id such as "divergence", falls through to SR_LOAD_ERROR.
  for (int i = SR_LOAD_RECORD_TYPE; i < SR__COUNT; ++i)
    if (strcmp(k_rules[i].id, kind) == 0) return static_cast<sarif_rule>(i);
  return SR_LOAD_ERROR;
}

// Written as the log's $schema member.
const char k_schema[] =
    "https://docs.oasis-open.org/sarif/sarif/v2.1.0/errata01/os/schemas/sarif-schema-2.1.0.json";

// A path as a URI reference: relative paths stay relative (as code-scanning
// services expect), absolute ones become file URIs; every byte outside the
// unreserved set and "/" is percent-encoded.
std::string to_uri(const std::string &path) {
  // Uppercase hex digits for the two nibbles of each encoded byte.
  static const char hex[] = "0123456789ABCDEF";
  std::string u = !path.empty() && path[0] == '/' ? "file://" : "";
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      u += static_cast<char>(c);
    } else {
      u += '%';
      u += hex[c >> 4];
      u += hex[c & 15];
    }
  }
  return u;
}

// Appends results to the shared builder one at a time; first tracks whether a comma is needed
// before the next result. The methods leave JSON objects open for the caller, so each result needs
// begin_result, then message, then a location, then a closing '}' written by the caller.
struct sarif_writer {
  vdr_sb *sb;
  bool first = true;

  // Opens a result object and writes ruleId, the enumerator as ruleIndex, and the level. The
  // object stays open until the caller appends '}'.
  void begin_result(sarif_rule rule, const char *level) {
    vdr_sb_puts(sb, first ? "{" : ",{");
    first = false;
    vdr_sb_puts(sb, "\"ruleId\":");
    vdr_sb_json_string(sb, k_rules[rule].id);
    vdr_sb_printf(sb, ",\"ruleIndex\":%d,\"level\":", static_cast<int>(rule));
    vdr_sb_json_string(sb, level);
  }
  void message(const std::string &text) {
    vdr_sb_puts(sb, ",\"message\":{\"text\":");
    vdr_sb_json_stringn(sb, text.data(), text.size());
    vdr_sb_putc(sb, '}');
  }
  // Writes one location object holding a physicalLocation with the uri and startLine. It closes
  // everything but the outer object, so callers may still add an id or message to it. A line of 0
  // is written as 1, the smallest startLine SARIF allows.
  void physical(const std::string &uri, size_t line) {
    vdr_sb_puts(sb, "{\"physicalLocation\":{\"artifactLocation\":{\"uri\":");
    vdr_sb_json_stringn(sb, uri.data(), uri.size());
    vdr_sb_printf(sb, "},\"region\":{\"startLine\":%zu}}", line ? line : 1);
  }
  // Wraps one location in a locations array and closes both the location and the array.
  void location(const std::string &uri, size_t line) {
    vdr_sb_puts(sb, ",\"locations\":[");
    physical(uri, line);
    vdr_sb_puts(sb, "}]");
  }
};

// The line of the rulebase text where the lint met a field: the first line
// (comments skipped) that names it in a field descriptor, else as a JSON
// string, else anywhere as a whole word; the version header line when the
// message names no field or the name is not found.
size_t ecs_line(const char *text, const char *message) {
  // header is handed to ln_sampVersion to receive the version header's line. Every return below
  // falls back to 1 when it is 0.
  uint32_t header = 1;
  const size_t len = strlen(text);
  ln_sampVersion(text, len, nullptr, &header);
  static const char pre[] = "field '";
  // Only messages beginning with exactly "field '" name a field. Any other lint message is placed
  // at the header line.
  if (strncmp(message, pre, sizeof pre - 1) != 0) return header ? header : 1;
  const char *name = message + sizeof pre - 1;
  const char *end = strchr(name, '\'');
  // An unclosed quote, or an empty name such as "field ''", also falls back to the header line.
  if (!end || end == name) return header ? header : 1;
  const std::string field(name, static_cast<size_t>(end - name));
  // Needle 0 matches a field descriptor such as %host.name: and needle 1 matches the quoted JSON
  // form "host.name". A line holding only the bare name is left to the third pass.
  const std::string needles[2] = {"%" + field + ":", "\"" + field + "\""};
  // Word bytes include '.', '@' and '-', as field names do. So for the field "host", the text
  // "host.name" is not a whole-word hit, while "host name" is.
  auto is_word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '.' || c == '@' || c == '-';
  };
  const std::string_view all(text, len);
  // The three passes run in order of confidence, each over the whole text before the next starts.
  // A descriptor hit on a late line therefore beats a bare-word hit on an early one.
  for (int pass = 0; pass < 3; ++pass) {
    size_t lineno = 0, p = 0;
    while (p < len) {
      // lineno counts every line, skipped ones included, so it is the 1-based line number in the
      // text.
      ++lineno;
      size_t eol = all.find('\n', p);
      if (eol == std::string_view::npos) eol = len;
      std::string_view ln = all.substr(p, eol - p);
      // Steps past the newline. On a last line without one, p becomes len + 1 and the loop ends.
      p = eol + 1;
      const size_t s = ln.find_first_not_of(" \t");
      // Blank lines and lines whose first non-blank byte is '#' are comments and never match.
      if (s == std::string_view::npos || ln[s] == '#') continue;
      if (pass < 2) {
        if (ln.find(needles[pass]) != std::string_view::npos) return lineno;
        continue;
      }
      // Tries each occurrence on the line, since the first may sit inside a longer name. In "xhost
      // host", the hit at offset 1 is refused (preceded by 'x') and the one at 6 is accepted.
      for (size_t at = ln.find(field); at != std::string_view::npos; at = ln.find(field, at + 1)) {
        const size_t after = at + field.size();
        if ((at == 0 || !is_word(ln[at - 1])) && (after >= ln.size() || !is_word(ln[after])))
          return lineno;
      }
    }
  }
  return header ? header : 1;
}

// Comma-separated paths of the result's differing fields, in diff order. A null path contributes
// an empty entry.
std::string join_paths(const vdr_result &r) {
  std::string s;
  for (size_t d = 0; d < r.n_diffs; ++d) {
    if (d) s += ", ";
    s += r.diffs[d].path ? r.diffs[d].path : "";
  }
  return s;
}

// Writes one result for a sample whose status is one of the five finding statuses. Any other
// status writes nothing and leaves w.first untouched. rule_uris caches each rule's encoded path by
// rule number minus one, so a rule hit by many samples is encoded once.
void sample_result(sarif_writer &w, const vdr_run *run, const vdr_result &r, unsigned flags,
                   const std::string &samples_uri, const std::string &samples_name,
                   std::vector<std::string> &rule_uris) {
  const bool summary = flags & VDR_REPORT_SUMMARY_ONLY;
  sarif_rule kind;
  switch (r.status) {
  case VDR_STATUS_DIVERGENCE: kind = SR_DIVERGENCE; break;
  case VDR_STATUS_DUP_FIELD: kind = SR_DUP_FIELD; break;
  case VDR_STATUS_TURBO_ONLY: kind = SR_TURBO_ONLY; break;
  case VDR_STATUS_COVERAGE_GAP: kind = SR_COVERAGE_GAP; break;
  case VDR_STATUS_UNPARSED_BOTH: kind = SR_UNPARSED; break;
  default: return;
  }
  w.begin_result(kind, k_rules[kind].level);
  std::string text = "Sample on line " + std::to_string(r.line_no) + " of " + samples_name + ": ";
  switch (kind) {
  case SR_DIVERGENCE: text += "both engines matched but the extracted data differs"; break;
  case SR_DUP_FIELD:
    text += "the rulebase binds one field name more than once";
    // The duplicate names are listed only when there are some and --summary-only is off.
    if (r.n_dup_names && !summary) {
      text += " (";
      for (size_t k = 0; k < r.n_dup_names; ++k) text += (k ? ", " : "") + std::string(r.dup_names[k]);
      text += ")";
    }
    break;
  case SR_TURBO_ONLY: text += "VaderAD matched where the walker did not"; break;
  case SR_COVERAGE_GAP: text += "VaderAD declined; the walker serves it"; break;
  default: text += "no rule matched on either engine"; break;
  }
  // near_text, when set, is appended for every kind, not just for unparsed samples.
  if (r.near_text) text += "; nearest " + std::string(r.near_text);
  if (r.n_diffs) {
    if (summary)
      text += "; differing fields withheld by --summary-only";
    else
      text += "; differing fields: " + join_paths(r);
  }
  text += ".";
  w.message(text);
  // An unparsed sample is placed at the rule that came nearest.
  const uint32_t rule = kind == SR_UNPARSED ? r.near_rule : vdr_result_rule(r);
  // Rule number 0 means no rule. In that case, or when the run does not know the rule, the result
  // is placed at the sample's line in the samples file, with no related location.
  const ln_rule_info *ri = rule ? vdr_run_rule(run, rule) : nullptr;
  if (ri) {
    // Indexed by rule - 1 because rule numbers start at 1. An empty string marks an entry not yet
    // encoded.
    std::string &uri = rule_uris[rule - 1];
    if (uri.empty()) uri = to_uri(vdr_rule_display_path(ri));
    w.location(uri, ri->line);
    // The sample itself, as a related place.
    vdr_sb_puts(w.sb, ",\"relatedLocations\":[");
    w.physical(samples_uri, r.line_no);
    vdr_sb_puts(w.sb, ",\"id\":1,\"message\":{\"text\":\"the sample\"}}]");
  } else {
    w.location(samples_uri, r.line_no);
  }
  // With VDR_REPORT_EMBED_INPUTS, the raw sample line is kept under properties.sample.
  if (flags & VDR_REPORT_EMBED_INPUTS) {
    vdr_sb_puts(w.sb, ",\"properties\":{\"sample\":");
    vdr_sb_json_string(w.sb, r.line);
    vdr_sb_putc(w.sb, '}');
  }
  // Closes the result object opened by begin_result.
  vdr_sb_putc(w.sb, '}');
}

// A sample whose walker result differs from its expectation (or has none),
// at the rule it went through, else at the rulebase's first line.
void expectation_result(sarif_writer &w, const vdr_run *run, const vdr_result &r, unsigned flags,
                        const std::string &samples_uri, const std::string &samples_name,
                        const std::string &rulebase_uri) {
  // Matching expectations and any other expectation state write nothing.
  if (r.expect_status != VDR_EXPECT_DIFFERS && r.expect_status != VDR_EXPECT_MISSING) return;
  w.begin_result(SR_EXPECTATION, k_rules[SR_EXPECTATION].level);
  std::string text = "Sample on line " + std::to_string(r.line_no) + " of " + samples_name + ": ";
  // A missing expectation gets a full sentence and no field list.
  if (r.expect_status == VDR_EXPECT_MISSING) {
    text += "no expectation was given for it.";
  } else {
    text += "the walker's result differs from its expectation";
    if (flags & VDR_REPORT_SUMMARY_ONLY) {
      text += "; differing fields withheld by --summary-only.";
    } else {
      text += "; differing fields: ";
      for (size_t d = 0; d < r.n_expect_diffs; ++d)
        text += (d ? ", " : "") + std::string(r.expect_diffs[d].path ? r.expect_diffs[d].path : "");
      text += ".";
    }
  }
  w.message(text);
  const uint32_t rule = vdr_result_rule(r);
  const ln_rule_info *ri = rule ? vdr_run_rule(run, rule) : nullptr;
  if (ri)
    w.location(to_uri(vdr_rule_display_path(ri)), ri->line);
  else
    w.location(rulebase_uri, 1);
  // The sample is always added as related location 1. The final '}' of this string closes the
  // result itself.
  vdr_sb_puts(w.sb, ",\"relatedLocations\":[");
  w.physical(samples_uri, r.line_no);
  vdr_sb_puts(w.sb, ",\"id\":1,\"message\":{\"text\":\"the sample\"}}]}");
}

// Writes the whole log in one pass: the header and rule list, then the results in a fixed order.
// The order is load errors, then each sample's finding followed by its expectation result, then
// ECS lint findings, then never-matched rules when VDR_REPORT_RULE_COVERAGE is set.
void build(vdr_sb *sb, const vdr_run *run, unsigned flags, const vdr_ecs_report *ecs,
           const vdr_sarif_input *in) {
  const bool summary = flags & VDR_REPORT_SUMMARY_ONLY;
  // A null path or "-" means the input came on standard input. Its name and URI are then the
  // relative "stdin".
  const bool rb_stdin = !in->rulebase_path || strcmp(in->rulebase_path, "-") == 0;
  const bool sm_stdin = !in->samples_path || strcmp(in->samples_path, "-") == 0;
  const std::string rulebase_name = rb_stdin ? "stdin" : vdr_display_path(in->rulebase_path);
  const std::string samples_name = sm_stdin ? "stdin" : vdr_display_path(in->samples_path);
  const std::string rulebase_uri = to_uri(rulebase_name);
  const std::string samples_uri = to_uri(samples_name);

  vdr_sb_puts(sb, "{\"$schema\":");
  vdr_sb_json_string(sb, k_schema);
  vdr_sb_puts(sb, ",\"version\":\"2.1.0\",\"runs\":[{\"tool\":{\"driver\":{\"name\":\"veldra\","
                  "\"version\":");
  vdr_sb_json_string(sb, ln_version());
  vdr_sb_puts(sb, ",\"rules\":[");
  // Rules are listed in enumerator order, so every ruleIndex written by begin_result points at the
  // matching entry.
  for (int i = 0; i < SR__COUNT; ++i) {
    vdr_sb_puts(sb, i ? ",{\"id\":" : "{\"id\":");
    vdr_sb_json_string(sb, k_rules[i].id);
    vdr_sb_puts(sb, ",\"shortDescription\":{\"text\":");
    vdr_sb_json_string(sb, k_rules[i].text);
    vdr_sb_puts(sb, "},\"defaultConfiguration\":{\"level\":");
    vdr_sb_json_string(sb, k_rules[i].level);
    vdr_sb_puts(sb, "}}");
  }
  vdr_sb_puts(sb, "]}},\"results\":[");

  // A single writer serves all sections, so the comma logic spans every result in the array.
  sarif_writer w{sb};
  // Load errors first, each at the file and line the loader named.
  size_t n_load = 0;
  const vdr_load_error *le = vdr_run_load_errors(run, &n_load);
  // Each result loop stops once the builder has failed, since every later append would be dropped
  // and the release then returns null.
  for (size_t i = 0; i < n_load && !sb->oom; ++i) {
    const sarif_rule rule = load_rule(le[i].kind);
    w.begin_result(rule, k_rules[rule].level);
    w.message(summary ? std::string("Load error (details withheld by --summary-only).")
                      : std::string(le[i].message));
    // A load error with no file is placed in the rulebase itself. A line of 0 becomes 1 in
    // physical.
    w.location(le[i].file ? to_uri(vdr_display_path(le[i].file)) : rulebase_uri, le[i].line);
    vdr_sb_putc(sb, '}');
  }
  // One cache slot per rule of the run, all empty at first.
  std::vector<std::string> rule_uris(vdr_run_rule_count(run));
  size_t n = 0;
  const vdr_result *res = vdr_run_results(run, &n);
  for (size_t i = 0; i < n && !sb->oom; ++i) {
    sample_result(w, run, res[i], flags, samples_uri, samples_name, rule_uris);
    expectation_result(w, run, res[i], flags, samples_uri, samples_name, rulebase_uri);
  }

  if (ecs) {
    // Errors and warnings share one loop through this pair, errors first.
    const struct {
      char *const *items;
      size_t n;
      sarif_rule rule;
    } lists[2] = {{ecs->errors, ecs->n_errors, SR_ECS_ERROR},
                  {ecs->warnings, ecs->n_warnings, SR_ECS_WARNING}};
    for (const auto &l : lists)
      for (size_t i = 0; i < l.n && !sb->oom; ++i) {
        w.begin_result(l.rule, k_rules[l.rule].level);
        w.message(summary ? std::string("ECS lint ") +
                                (l.rule == SR_ECS_ERROR ? "error" : "warning") +
                                " (details withheld by --summary-only)."
                          : std::string(l.items[i]));
        // With no rulebase text, the search runs on an empty string, so no field line is found and
        // the header fallback applies.
        w.location(rulebase_uri, ecs_line(in->rulebase_text ? in->rulebase_text : "", l.items[i]));
        vdr_sb_putc(sb, '}');
      }
  }

  if (flags & VDR_REPORT_RULE_COVERAGE) {
    const std::vector<vdr_rule_row> rows = vdr_rule_rows(run);
    for (const vdr_rule_row &row : rows) {
      // Only rows that never matched are reported, and nothing more is written once the builder
      // has failed.
      if (!row.never_matched() || sb->oom) continue;
      w.begin_result(SR_NEVER_MATCHED, k_rules[SR_NEVER_MATCHED].level);
      // n is still the sample count from vdr_run_results, so the message states how many samples
      // were checked.
      w.message("No sample matched this rule on either engine (" + std::to_string(n) +
                " sample(s) checked).");
      w.location(to_uri(row.where), row.line);
      vdr_sb_putc(sb, '}');
    }
  }
  // Closes the results array, the run, the runs array and the log, then adds a trailing newline.
  vdr_sb_puts(sb, "]}]}\n");
}

} // namespace

// Returns the SARIF text as a heap string to free with vdr_free, or null when in is null or memory
// ran out. A bad_alloc from std::string or std::vector work frees the builder. A builder that hit
// its own out-of-memory latch is released as null.
char *vdr_report_sarif(const vdr_run *run, unsigned flags, const vdr_ecs_report *ecs,
                       const vdr_sarif_input *in) {
  if (!in) return nullptr;
  vdr_sb sb;
  vdr_sb_init(&sb);
  try {
    build(&sb, run, flags, ecs, in);
  } catch (const std::bad_alloc &) {
    vdr_sb_free(&sb);
    return nullptr;
  }
  return vdr_sb_release(&sb);
}
