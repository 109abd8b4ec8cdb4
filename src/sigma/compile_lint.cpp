// Lint: marks for each rule document (taxonomy, verdict and tier, logsource
// against the source, fields the parser catalog does not emit), and the
// problems the compiler would refuse, found by running its steps on the rule.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sigma/compile_model.h"

using namespace sg_cc;

namespace {

// One lint finding; its three strings become the kind, token and msg members of one object in the
// output JSON array.
struct mark {
  std::string kind, token, msg;
};

// Appends a document's marks in a fixed order: taxonomy, verdict, tier, logsource, catalog fields,
// then compile errors. Only compilable documents are run through emit_rule, so a rule already
// refused by map_and_gate gets no second error.
void lint_doc(const sg_doc &d, const std::string &techno, const std::string &product,
              bool has_techno, const char *fields_csv, bool compilable, bool pipes,
              std::vector<mark> &marks) {
  if (d.taxonomy != "ecs" && !pipes)
    marks.push_back({"ecs-warn", "taxonomy",
                     "fields are read as written (Sigma's names, not ECS): events must carry "
                     "them, or map them with --pipeline"});
  if (d.verdict.empty() && d.level != "informational" && d.level != "low")
    marks.push_back({"ecs-warn", "hark_verdict",
                     "missing hark_verdict; compiler will bake alert (STRONG). Informational "
                     "bases should be benign (CONTEXT)."});
  if (bake_verdict(d) == SIGMA_VERDICT_ALERT && d.hark_tier != "STRONG")
    marks.push_back({"tier-strong", "hark-tier",
                     "STRONG packing gate. Either this is escalate / named HIGH with a written "
                     "story, or it is a correlation with an informational base."});
  // All three comparisons must differ to warn. For example, with source_id "windows-sysmon", a
  // rule whose product is "windows" or whose service is "sysmon" passes.
  if (has_techno && !d.log_product.empty() && !d.log_service.empty() &&
      d.log_product != techno && d.log_product != product && d.log_service != product)
    marks.push_back({"ecs-warn", "logsource",
                     "logsource product/service may not match this source_id; matcher routes "
                     "on techno/product"});
  if (fields_csv && *fields_csv)
    for (const sg_sel &s : d.sels)
      for (const sg_pair &p : s.kv) {
        // The field is the key up to its first '|', so "Image|endswith" is checked as "Image".
        std::string field = p.key.substr(0, p.key.find('|'));
        // This is a substring search in the whole catalog text, not a comparison with whole
        // entries.
        if (!field.empty() && !strstr(fields_csv, field.c_str()))
          marks.push_back({"ecs-bad", field,
                           "parser catalog does not emit this field; match will be a non-match"});
      }
  // Problems the compiler would refuse, found by compiling the rule alone.
  if (compilable) {
    // A throwaway builder: only whether emit_rule throws matters, and its output is discarded.
    sg_b scratch;
    try {
      emit_rule(scratch, d);
    } catch (const compile_error &e) {
      marks.push_back({"rule-error", "document " + std::to_string(d.index), e.what()});
    }
  }
}

// Splits source_id at its first '-' into techno and product. For "windows-sysmon" that gives
// "windows" and "sysmon". With no dash, neither is set. A prefix of 64 or more characters leaves
// has_techno false but still sets product.
char *lint_text(const char *yaml, const char *source_id, const char *fields_csv,
                const sg_compile_options *opt) {
  std::string techno, product;
  bool has_techno = false;
  if (source_id) {
    const char *dash = strchr(source_id, '-');
    if (dash) {
      if (dash - source_id < 64) {
        techno.assign(source_id, static_cast<size_t>(dash - source_id));
        has_techno = true;
      }
      product = dash + 1;
    }
  }
  std::vector<mark> marks;
  std::string_view text = yaml ? yaml : "";
  // A document YAML cannot read does not hide the ones after it; marks come
  // in document order.
  sg_yaml::stream ys = sg_yaml::read_stream(text, SG_MAX_DOCS, true);
  size_t next_problem = 0;
  // Emits pending YAML problems whose document number is below doc. Problems tied to no document
  // (doc 0) come out before the first document. Calling it with 0 flushes every problem left.
  auto problems_before = [&](int doc) {
    for (; next_problem < ys.problems.size() &&
           (doc == 0 || ys.problems[next_problem].doc < doc);
         ++next_problem) {
      const sg_yaml::problem &p = ys.problems[next_problem];
      marks.push_back(
          {"yaml-error", p.doc > 0 ? "document " + std::to_string(p.doc) : "input", p.what});
    }
  };
  for (const sg_yaml::document &yd : ys.docs) {
    problems_before(yd.index);
    sg_doc d;
    try {
      // A document that cannot be read is reported and skipped, but later documents are still
      // linted.
      d = read_doc(yd);
    } catch (const compile_error &e) {
      marks.push_back({"rule-error", "document " + std::to_string(yd.index), e.what()});
      continue;
    }
    // Correlation documents get no lint marks.
    if (d.is_corr) continue;
    // The rule as the compiler would see it: mapped, and through the gate
    // (a rule of another taxonomy without pipelines gets its own mark).
    const bool pipes = has_pipelines(opt);
    bool compilable = true;
    if (compilable) {
      std::vector<std::string> warnings;
      try {
        // May rewrite d's field names through the pipelines, so the later catalog check sees the
        // mapped names. Warnings collected before a throw are still reported.
        map_and_gate(d, opt, warnings);
      } catch (const compile_error &e) {
        marks.push_back({"rule-error", "document " + std::to_string(yd.index), e.what()});
        compilable = false;
      }
      for (const std::string &w : warnings)
        marks.push_back({"ecs-warn", "document " + std::to_string(yd.index), w});
    }
    lint_doc(d, techno, product, has_techno, fields_csv, compilable, pipes, marks);
  }
  problems_before(0);
  json_text j;
  // "ok" is true whenever the text was built, even if there are error marks.
  j.raw("{\"ok\":true,\"marks\":[");
  for (size_t i = 0; i < marks.size(); ++i) {
    if (i) j.raw(",");
    j.raw("{\"kind\":").str(marks[i].kind).raw(",\"token\":").str(marks[i].token);
    j.raw(",\"msg\":").str(marks[i].msg).raw("}");
  }
  j.raw("]}");
  // Throws std::bad_alloc if the builder ran out of memory; sg_lint_json_opt turns that into the
  // oom reply.
  return j.release();
}

} // namespace

char *sg_lint_json(const char *yaml, const char *source_id, const char *fields_csv) {
  // With no options there are no pipelines, so non-ECS taxonomies get the ecs-warn mark.
  return sg_lint_json_opt(yaml, source_id, fields_csv, nullptr);
}

char *sg_lint_json_opt(const char *yaml, const char *source_id, const char *fields_csv,
                       const sg_compile_options *opt) {
  try {
    return lint_text(yaml, source_id, fields_csv, opt);
  } catch (const std::bad_alloc &) {
    return dup_text("{\"ok\":false,\"error\":\"oom\"}");
  }
}

// Frees a string returned by the lint entry points.
void sg_str_free(char *s) { free(s); }

