// The compiler's shared model: a rule or correlation document as read from
// YAML (sg_doc), the image builder (sg_b), and the steps each part of the
// compiler provides. Internal to src/sigma/compile*.cpp; the public entry
// points are in compile.h.
//
// The parts, in the order a compilation runs them:
//   compile_doc.cpp   YAML tree -> sg_doc, key modifiers -> field_mod
//   compile.cpp       pipelines and the taxonomy gate, the entry points
//   compile_emit.cpp  sg_doc -> selections, predicates, rule records, routing
//   compile_cond.cpp  condition text -> postfix tokens
//   compile_corr.cpp  correlation documents -> the correlation JSON text
//   compile_lint.cpp  lint marks, by running the steps above on each rule
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/sb.h"
#include "sigma/compile.h"
#include "sigma/compile_yaml.h"
#include "sigma/sigma_format.h"

namespace sg_cc {

using sg_yaml::node;

// A refused rule; the message names the document, line and key.
struct compile_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/* ---- documents (compile_doc.cpp) ------------------------------------------ */

struct sg_pair {
  std::string key; // field name with its modifiers, each introduced by '|'
  std::string val;
  bool null = false; // YAML null, "~" or nothing after the colon
  bool expanded = false; // val is what a pipeline's placeholder stands for
  int line = 0;
};

struct sg_sel {
  std::string name;
  int line = 0;
  int part = 0; // 1, 2 ... for the mappings of a list-of-mappings selection
  std::vector<sg_pair> kv;
};

struct sg_doc {
  int index = 0; // 1-based position in the input
  int line = 0;  // first content line
  std::string title, name, id;
  std::string taxonomy = "sigma";
  std::string level = "medium";
  std::string verdict, hark_tier;
  std::string log_product, log_service, log_category;
  std::string condition;
  int condition_line = 0;
  std::string mitre;
  std::vector<sg_sel> sels;

  bool is_corr = false;
  int corr_line = 0;
  std::string corr_type;
  std::vector<std::string> corr_rules;
  int corr_rules_line = 0;
  std::vector<std::string> group_by;
  int timespan_s = -1; // -1: not given
  std::string corr_op; // empty: not given
  int64_t corr_count = 0;
  int corr_count_line = 0;
  std::string corr_field;
};


// "document N ("title"), line L".
std::string doc_where(const sg_doc &d, int line);
[[noreturn]] void doc_fail(const sg_doc &d, int line, const std::string &what);
// " (limit N)", the tail of every size error.
std::string limit_text(size_t limit);

// One YAML document as a rule or correlation. Throws compile_error.
sg_doc read_doc(const sg_yaml::document &yd);
// Every document of the text. Throws compile_error or sg_yaml::error.
std::vector<sg_doc> read_all(std::string_view text);
// A strict signed decimal 64-bit integer.
bool parse_int64(std::string_view s, int64_t &out);

struct sg_mods {
  bool re_i = false, re_m = false, re_s = false, expand = false;
};

struct field_mod {
  std::string field;
  uint8_t op = SIGMA_OP_EQ;
  uint8_t flags = 0;
  sg_mods mods;
  bool all = false;     // every value of the key must hold (each its own group)
  bool windash = false; // each '-' also matches '/', en dash, em dash, horizontal bar
  bool fieldref = false; // the value names another field of the event
  // Encodings of the value (wide/utf16le, utf16be, utf16, base64,
  // base64offset), applied in the order written.
  enum encoding : uint8_t { UTF16LE, UTF16BE, UTF16, BASE64, BASE64OFFSET };
  std::vector<encoding> encodings;
  std::string chain;    // the modifiers as written, for lint
};

// The field name and modifiers of a key. Throws compile_error naming an
// unknown modifier.
field_mod parse_field_mod(const sg_doc &d, const sg_pair &p);

/* ---- emission (compile_emit.cpp, compile_cond.cpp) ------------------------ */

struct sg_b {
  std::string pool;
  std::vector<sigma_str_t> fields, values;
  std::unordered_map<std::string, uint32_t> field_index;
  std::vector<sigma_pred_t> preds;
  std::vector<sigma_sel_t> sels;
  std::vector<sigma_ctok_t> cond;
  std::vector<sigma_rule_t> rules;
  std::vector<sigma_cidr_t> cidrs;
  std::unordered_map<std::string, uint32_t> cidr_index; // record bytes to position
  std::vector<std::vector<std::string>> rule_keys; // routing keys per rule
  std::vector<sigma_str_t> bkeys;
  std::vector<sigma_bucket_t> buckets;
  std::vector<uint32_t> bucket_idx;
};


// The verdict a rule's record carries.
uint8_t bake_verdict(const sg_doc &d);
// Emits one rule document into the builder.
void emit_rule(sg_b &b, const sg_doc &d);
// Lays out the routing buckets once every rule is known.
void rebuild_buckets(sg_b &b);
// The builder's tables as a database image (with its prefilter sections).
void builder_serialize(const sg_b &b, uint8_t **out, size_t *n);
// The sidecar summary of the builder's rules.
char *sidecar_json(const sg_b &b);
// Infix condition to postfix tokens, checking its form.
void compile_condition(const sg_doc &d, std::vector<sigma_ctok_t> &out);

/* ---- Windows logsources (compile_logsource.cpp) --------------------------- */

// One way events carry a Windows category: the EventIDs that select them and
// the fields they name otherwise (rule field, event field).
struct ls_variant {
  std::vector<std::string> event_ids;
  std::vector<std::string> channels; // of the service the variant is
  std::vector<std::pair<std::string, std::string>> fieldmap;
};
// The variants of the rule's logsource (product windows and a category the
// table lists), empty for any other.
std::vector<const ls_variant *> windows_variants(const sg_doc &d);

/* ---- JSON texts (compile_corr.cpp) ---------------------------------------- */

// A text builder that throws on memory exhaustion.
struct json_text {
  vdr_sb sb;
  json_text() { vdr_sb_init(&sb); }
  ~json_text() { vdr_sb_free(&sb); }
  json_text &raw(std::string_view s) {
    vdr_sb_putn(&sb, s.data(), s.size());
    return *this;
  }
  json_text &str(std::string_view s) {
    vdr_sb_json_stringn(&sb, s.data(), s.size());
    return *this;
  }
  json_text &num(long long v) {
    vdr_sb_printf(&sb, "%lld", v);
    return *this;
  }
  char *release() {
    if (sb.oom) throw std::bad_alloc();
    char *p = vdr_sb_release(&sb);
    if (!p) throw std::bad_alloc();
    return p;
  }
};

// The correlation description: null when there is no correlation document.
char *corr_json_from_docs(const std::vector<sg_doc> &docs, uint32_t image_crc);

/* ---- pipelines and the taxonomy gate (compile.cpp) ------------------------ */

bool has_pipelines(const sg_compile_options *opt);
// Maps one rule's fields through the pipelines and decides whether its field
// names can be compiled. Throws compile_error.
void map_and_gate(sg_doc &d, const sg_compile_options *opt, std::vector<std::string> &warnings);
// A malloc'd copy (null when out of memory).
char *dup_text(const std::string &s);

} // namespace sg_cc
