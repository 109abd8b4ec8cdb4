// The Sigma rule compiler's entry points (see compile.h) and the one place
// that says which taxonomies compile.
//
// Flow of one compilation: the text is split into documents and each is read
// into a YAML tree (compile_yaml), then into an sg_doc (one rule or one
// correlation; compile_doc). Rule fields are mapped through the pipelines and
// gated here. Every rule document is emitted into the builder (compile_emit):
// one selection record per selection, one predicate per field value, the
// condition in postfix order (compile_cond) and the rule record. Routing
// buckets are laid out once all rules are known; the builder's tables then go
// to the database serializer, and the correlation (compile_corr) and sidecar
// JSON texts are written.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "sigma/compile_model.h"
#include "sigma/corr_check.h"
#include "sigma/corr_format.h"
#include "sigma/pipeline.h"

namespace sg_cc {

bool has_pipelines(const sg_compile_options *opt) { return opt && opt->n_pipelines > 0; }

std::string pipeline_names(const sg_compile_options *opt) {
  std::string s;
  for (size_t i = 0; i < opt->n_pipelines; ++i) s += (i ? ", " : "") + opt->pipelines[i].name;
  return s;
}

// Whether the key's modifiers (after the field name) include m.
bool has_modifier(std::string_view key, std::string_view m) {
  for (size_t at = key.find('|'); at != std::string_view::npos;) {
    size_t next = key.find('|', at + 1);
    if (key.substr(at + 1, next == std::string_view::npos ? next : next - at - 1) == m) return true;
    at = next;
  }
  return false;
}

// A value "%NAME%" of a key with the expand modifier becomes the values the
// pipelines give NAME, each an alternative of the key. A placeholder no
// pipeline defines is left for the emitter, which names it in its error.
void expand_placeholders(sg_doc &d, const std::vector<sg_pipeline> &ps, const sg_rule_logsource &ls) {
  for (sg_sel &s : d.sels) {
    std::vector<sg_pair> out;
    std::vector<std::string> vals;
    for (const sg_pair &p : s.kv) {
      if (p.null || p.val.size() < 2 || p.val.front() != '%' || p.val.back() != '%' ||
          !has_modifier(p.key, "expand") ||
          !sg_pipeline_placeholder(ps, ls, p.val.substr(1, p.val.size() - 2), vals)) {
        out.push_back(p);
        continue;
      }
      for (const std::string &v : vals) {
        if (v.size() > SG_MAX_VALUE)
          doc_fail(d, p.line, "placeholder '" + p.val + "' stands for a value longer than " +
                                  std::to_string(SG_MAX_VALUE) + " characters" +
                                  limit_text(SG_MAX_VALUE));
        sg_pair q = p;
        q.val = v;
        q.expanded = true;
        out.push_back(std::move(q));
      }
      if (out.size() > SG_MAX_PAIRS_PER_SEL)
        doc_fail(d, p.line, "selection '" + s.name + "' has more than " +
                                std::to_string(SG_MAX_PAIRS_PER_SEL) + " values once '" + p.val +
                                "' is expanded" + limit_text(SG_MAX_PAIRS_PER_SEL));
    }
    s.kv.swap(out);
  }
}

// Maps one rule's fields through the pipelines and decides whether its field
// names can be compiled. The one place that says which field names compile:
// without a pipeline, every rule's names as written (Sigma's own names by
// default, ECS names under "taxonomy: ecs"); with pipelines, a rule of any
// taxonomy but "ecs" must have every field mapped or already an ECS name
// (else an error, or with allow_unmapped a warning). Throws compile_error.
void map_and_gate(sg_doc &d, const sg_compile_options *opt, std::vector<std::string> &warnings) {
  const bool pipes = has_pipelines(opt);
  if (!pipes) return;
  std::vector<sg_mapped_field> fields;
  for (const sg_sel &s : d.sels)
    for (const sg_pair &p : s.kv) {
      sg_mapped_field f;
      f.field = p.key.substr(0, p.key.find('|'));
      f.value = p.val;
      f.has_value = !p.null;
      fields.push_back(std::move(f));
    }
  std::vector<sg_pipeline> ps(opt->pipelines, opt->pipelines + opt->n_pipelines);
  const sg_rule_logsource ls{d.log_category, d.log_product, d.log_service};
  std::string why = sg_pipeline_apply(ps, ls, fields);
  if (!why.empty()) doc_fail(d, d.line, why);
  size_t i = 0;
  for (sg_sel &s : d.sels)
    for (sg_pair &p : s.kv) {
      const sg_mapped_field &f = fields[i++];
      size_t bar = p.key.find('|');
      p.key = f.field + (bar == std::string::npos ? "" : p.key.substr(bar));
      p.val = f.value;
      if (d.taxonomy == "ecs" || !f.mapped_by.empty() || f.field.empty() ||
          sg_ecs_looking(f.field))
        continue;
      std::string what = "selection '" + s.name + "': field '" + f.field +
                         "' is mapped by no pipeline (" + pipeline_names(opt) +
                         ") and is not an ECS name";
      if (!opt->allow_unmapped)
        doc_fail(d, p.line, what + "; map it in a pipeline, or compile with --allow-unmapped");
      warnings.push_back(doc_where(d, p.line) + ": " + what + "; kept as written");
    }
  expand_placeholders(d, ps, ls);
  for (const sg_sel &s : d.sels)
    for (const sg_pair &p : s.kv)
      if (p.key.size() > SG_MAX_KEY)
        doc_fail(d, p.line,
                 "key '" + p.key + "' (as mapped) is longer than " + std::to_string(SG_MAX_KEY) +
                     " characters" + limit_text(SG_MAX_KEY));
}

char *dup_text(const std::string &s) {
  char *p = static_cast<char *>(malloc(s.size() + 1));
  if (p) memcpy(p, s.c_str(), s.size() + 1);
  return p;
}


} // namespace sg_cc

using namespace sg_cc;

int sg_compile_n(const char *yaml, size_t len, uint8_t **sigmac, size_t *n, char **corr_json,
                 char **sidecar, char **err) {
  return sg_compile_opt(yaml, len, nullptr, sigmac, n, corr_json, sidecar, err);
}

int sg_compile_opt(const char *yaml, size_t len, const sg_compile_options *opt, uint8_t **sigmac,
                   size_t *n, char **corr_json, char **sidecar, char **err) {
  if (sigmac) *sigmac = nullptr;
  if (n) *n = 0;
  if (corr_json) *corr_json = nullptr;
  if (sidecar) *sidecar = nullptr;
  if (err) *err = nullptr;
  uint8_t *img = nullptr;
  size_t img_len = 0;
  char *corr = nullptr, *side = nullptr;
  std::string msg;
  try {
    if (!yaml) throw compile_error("no YAML documents");
    std::vector<sg_doc> docs = read_all(std::string_view(yaml, len));
    std::vector<std::string> warnings;
    for (sg_doc &d : docs)
      if (!d.is_corr) map_and_gate(d, opt, warnings);
    if (opt && opt->warnings) opt->warnings->insert(opt->warnings->end(), warnings.begin(), warnings.end());
    sg_b b;
    for (const sg_doc &d : docs)
      if (!d.is_corr) emit_rule(b, d);
    if (b.rules.empty()) throw compile_error("no selection rules");
    rebuild_buckets(b);
    builder_serialize(b, &img, &img_len);
    uint32_t crc;
    memcpy(&crc, img + img_len - 4, 4); // the image ends with its checksum
    corr = corr_json_from_docs(docs, crc);
    // What is written is what `correlate` runs: checked by its reader.
    if (corr) {
      std::string why;
      corr_artifact_view view;
      corr_artifact_t *art = corr_artifact_parse(corr, strlen(corr), &view, &why);
      size_t at = 0;
      if (art) why = sg_corr_rules_problem(view, nullptr, &at);
      corr_artifact_free(art);
      if (!why.empty()) {
        // The correlations are written in document order.
        for (const sg_doc &d : docs)
          if (d.is_corr && at-- == 0) doc_fail(d, d.corr_line, why);
        throw compile_error(why);
      }
    }
    side = sidecar_json(b);
  } catch (const std::bad_alloc &) {
    msg = "out of memory";
  } catch (const sg_yaml::error &e) {
    msg = e.what();
  } catch (const compile_error &e) {
    msg = e.what();
  }
  if (!msg.empty()) {
    free(img);
    vdr_free(corr);
    vdr_free(side);
    if (err) *err = dup_text(msg);
    return -1;
  }
  if (sigmac) *sigmac = img;
  else free(img);
  if (n) *n = img_len;
  if (corr_json) *corr_json = corr;
  else vdr_free(corr);
  if (sidecar) *sidecar = side;
  else vdr_free(side);
  return 0;
}

int sg_compile(const char *yaml, uint8_t **sigmac, size_t *n, char **corr_json, char **sidecar,
               char **err) {
  return sg_compile_n(yaml, yaml ? strlen(yaml) : 0, sigmac, n, corr_json, sidecar, err);
}

