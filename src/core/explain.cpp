// Explaining a line through a traced walk (see explain.h).
#include "core/explain.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "normalizer/parser.h"
#include "normalizer/pdag.h"
#include "normalizer/rules.h"
#include "normalizer/walker.h"
#include "vaderad/turbo.h"
#include "vaderad/turbo_json.h"

bool vdr_expectation::operator==(const vdr_expectation &o) const {
  if (kind != o.kind || literal != o.literal || name != o.name || type != o.type ||
      options != o.options || path.size() != o.path.size())
    return false;
  for (size_t i = 0; i < path.size(); ++i)
    if (path[i].field != o.path[i].field || path[i].line != o.path[i].line) return false;
  return true;
}

namespace {

const char *type_name(ln_ctx ctx, const ln_parser_t *e) {
  if (e->prsid == PRSID_USER_DEFINED && e->custType >= 0 && e->custType < ctx->nTypes)
    return ctx->type_pdags[e->custType].name;
  return ln_parserName(e->prsid);
}

// The edge as the rule writes it: "%name:type%".
std::string field_text(ln_ctx ctx, const ln_parser_t *e) {
  std::string s = "%";
  s += e->name ? e->name : "-";
  s += ':';
  s += type_name(ctx, e);
  s += '%';
  return s;
}

// The descriptor's parameters other than its name and type, as JSON.
std::string options_of(const ln_parser_t *e) {
  if (!e->conf) return "{}";
  fjson_object *o = fjson_tokener_parse(e->conf);
  if (!o || !fjson_object_is_type(o, fjson_type_object)) {
    if (o) fjson_object_put(o);
    return "{}";
  }
  fjson_object_object_del(o, "name");
  fjson_object_object_del(o, "type");
  std::string s = fjson_object_to_json_string_ext(o, FJSON_TO_STRING_PLAIN);
  fjson_object_put(o);
  return s;
}

} // namespace

struct vdr_explainer::impl : ln_walk_trace {
  ln_ctx ctx;
  // Rules whose path runs through each node of the main DAG (sorted).
  std::unordered_map<const ln_pdag *, std::vector<uint32_t>> beyond;
  std::unordered_set<const ln_parser_t *> main_edges;

  // Per line.
  const char *str = nullptr;
  size_t len = 0;
  std::vector<const ln_parser_t *> stack;
  std::vector<vdr_near_rule> best; // indexed by rule - 1; stop SIZE_MAX: no attempt

  // Matched fields. The walker reports a matched edge as the successful path
  // unwinds, so a frame holds its fields last first. Inside a user-defined
  // type the fields are only proven once the edge that entered the type is
  // matched too: a frame is opened when the walk enters such an edge,
  // parked at its leave under (edge, offset), and adopted as the children
  // of that edge's field when the edge itself is matched from that offset.
  struct found {
    vdr_field_span span;
    std::vector<found> children; // last first, like a frame
  };
  struct frame {
    const ln_parser_t *edge; // null for the line's own frame
    size_t from;
    std::vector<found> fields;
  };
  std::vector<frame> frames;
  std::unordered_map<const ln_parser_t *, std::unordered_map<size_t, std::vector<found>>> parked;

  explicit impl(ln_ctx c) : ctx(c) {
    // Post-order over the main DAG without recursion: a long literal can be
    // a long chain of nodes.
    struct frame {
      const ln_pdag *n;
      unsigned next;
    };
    if (!ctx->pdag) return;
    std::vector<frame> st{{ctx->pdag, 0}};
    std::unordered_set<const ln_pdag *> opened{ctx->pdag};
    while (!st.empty()) {
      frame &f = st.back();
      if (f.next < f.n->nparsers) {
        const ln_parser_t *e = &f.n->parsers[f.next++];
        main_edges.insert(e);
        if (e->node && opened.insert(e->node).second) st.push_back({e->node, 0});
        continue;
      }
      std::vector<uint32_t> v;
      if (f.n->rule_idx) v.push_back(f.n->rule_idx);
      for (unsigned i = 0; i < f.n->nparsers; ++i) {
        auto it = beyond.find(f.n->parsers[i].node);
        if (it != beyond.end()) v.insert(v.end(), it->second.begin(), it->second.end());
      }
      std::sort(v.begin(), v.end());
      v.erase(std::unique(v.begin(), v.end()), v.end());
      beyond.emplace(f.n, std::move(v));
      st.pop_back();
    }
  }

  void enter(const ln_parser_t *edge, size_t offs) override {
    stack.push_back(edge);
    if (edge->prsid == PRSID_USER_DEFINED) frames.push_back({edge, offs, {}});
  }
  void leave() override {
    const ln_parser_t *edge = stack.back();
    stack.pop_back();
    if (edge->prsid != PRSID_USER_DEFINED) return;
    frame &f = frames.back();
    parked[f.edge][f.from] = std::move(f.fields);
    frames.pop_back();
  }

  void matched(const ln_parser_t *edge, size_t from, size_t to) override {
    // A repeat's members are not listed one by one: the repeat is its field.
    for (const ln_parser_t *s : stack)
      if (s->prsid == PRS_REPEAT) return;
    if (!edge->name || edge->prsid == PRS_LITERAL) return;
    found f{{edge->name, type_name(ctx, edge), from, to}, {}};
    if (edge->prsid == PRSID_USER_DEFINED) {
      auto e = parked.find(edge);
      if (e != parked.end()) {
        auto at = e->second.find(from);
        if (at != e->second.end()) f.children = std::move(at->second);
      }
    }
    frames.back().fields.push_back(std::move(f));
  }

  // The fields in line order, names as the result nests them: the members
  // of a user-defined type under the field that holds it ("src.ip"), or at
  // the level of that field when its name is ".".
  static void flatten(const std::string &prefix, std::vector<found> &last_first,
                      std::vector<vdr_field_span> &out) {
    for (auto it = last_first.rbegin(); it != last_first.rend(); ++it) {
      vdr_field_span s = std::move(it->span);
      if (s.name != ".") s.name = prefix + s.name;
      const std::string inner = s.name == "." ? prefix : s.name + ".";
      if (s.name != ".") out.push_back(std::move(s));
      flatten(inner, it->children, out);
    }
  }

  void note(uint32_t rule, size_t stop, const vdr_expectation &e) {
    if (rule == 0 || rule > best.size()) return;
    vdr_near_rule &b = best[rule - 1];
    if (b.stop == SIZE_MAX || stop > b.stop) {
      b.stop = stop;
      b.expected.assign(1, e);
    } else if (stop == b.stop &&
               std::find(b.expected.begin(), b.expected.end(), e) == b.expected.end()) {
      b.expected.push_back(e);
    }
  }

  void failed(const ln_pdag *node, const ln_parser_t *edge, size_t offs) override {
    // A user-defined type reports its own attempts from inside.
    if (edge && edge->prsid == PRSID_USER_DEFINED) return;
    vdr_expectation e{};
    size_t stop = offs;
    if (!edge) {
      e.kind = vdr_expectation::END;
    } else if (edge->prsid == PRS_LITERAL) {
      e.kind = vdr_expectation::LITERAL;
      const char *lit = ln_DataForDisplayLiteral(ctx, edge->parser_data);
      size_t n = lit ? strlen(lit) : 0, k = 0;
      while (k < n && offs + k < len && str[offs + k] == lit[k]) ++k;
      stop = offs + k;
      e.literal.assign(lit ? lit + k : "", n - k);
    } else {
      e.kind = vdr_expectation::FIELD;
      e.name = edge->name ? edge->name : "-";
      e.type = type_name(ctx, edge);
      e.options = options_of(edge);
    }
    for (const ln_parser_t *s : stack)
      if (s->prsid == PRSID_USER_DEFINED || s->prsid == PRS_REPEAT) {
        vdr_explain_step step{field_text(ctx, s), nullptr, 0};
        if (s->prsid == PRSID_USER_DEFINED && s->custType >= 0 && s->custType < ctx->nTypes) {
          step.file = ctx->type_pdags[s->custType].file;
          step.line = ctx->type_pdags[s->custType].line;
        }
        e.path.push_back(std::move(step));
      }
    // The rules this attempt belongs to: those beyond the main-DAG edge it
    // is part of (the outermost one on the stack, or the edge itself).
    const ln_parser_t *outer = stack.empty() ? edge : stack.front();
    if (!outer) {
      note(node->rule_idx, stop, e);
      return;
    }
    if (!main_edges.count(outer)) return;
    auto it = beyond.find(outer->node);
    if (it == beyond.end()) return;
    for (uint32_t r : it->second) note(r, stop, e);
  }
};

vdr_explainer::vdr_explainer(ln_ctx ctx) : ctx_(ctx), impl_(new impl(ctx)) {}
vdr_explainer::~vdr_explainer() = default;

int vdr_explainer::explain(const char *line, size_t len, vdr_explanation &out) {
  try {
    impl &m = *impl_;
    out = vdr_explanation{};
    m.str = line;
    m.len = len;
    m.stack.clear();
    m.frames.assign(1, impl::frame{nullptr, 0, {}});
    m.parked.clear();
    m.best.assign(ln_ruleCount(ctx_), vdr_near_rule{0, SIZE_MAX, {}});
    fjson_object *json = nullptr;
    uint32_t rule = 0;
    int r = ln_normalize_traced(ctx_, line, len, &json, &rule, &m);
    if (json) fjson_object_put(json);
    if (r == LN_RC_NO_MEMORY || r == -1) return -1;
    if (r == 0) {
      out.matched = true;
      out.rule = rule;
      impl::flatten("", m.frames.front().fields, out.fields);
      return 0;
    }
    size_t furthest = 0;
    bool any = false;
    for (const vdr_near_rule &b : m.best)
      if (b.stop != SIZE_MAX && (!any || b.stop > furthest)) {
        furthest = b.stop;
        any = true;
      }
    out.stop = furthest;
    for (uint32_t i = 0; any && i < m.best.size() && out.nearest.size() < kExplainMaxNearest; ++i)
      if (m.best[i].stop == furthest) {
        out.nearest.push_back(std::move(m.best[i]));
        out.nearest.back().rule = i + 1;
      }
    return 0;
  } catch (const std::bad_alloc &) {
    return -1;
  }
}

size_t vdr_explain_at_len(const char *line, size_t len, size_t stop) {
  if (stop >= len) return 0;
  size_t n = 0;
  while (stop + n < len && n < 32) {
    size_t k = vdr_utf8_len(line + stop + n, len - stop - n);
    if (k == 0) k = 1;
    if (n + k > 32) break;
    n += k;
  }
  return n;
}

namespace {

void put_path_text(const vdr_expectation &e, vdr_sb *sb) {
  for (const vdr_explain_step &s : e.path) {
    vdr_sb_printf(sb, " in %s", s.field.c_str());
    if (s.line) vdr_sb_printf(sb, " (%s:%u)", s.file ? s.file : "?", s.line);
  }
}

} // namespace

void vdr_explain_expect_text(const vdr_expectation &e, vdr_sb *sb) {
  switch (e.kind) {
  case vdr_expectation::LITERAL:
    vdr_sb_puts(sb, "literal ");
    vdr_sb_json_stringn(sb, e.literal.data(), e.literal.size());
    break;
  case vdr_expectation::FIELD:
    vdr_sb_printf(sb, "field %s (%s", e.name.c_str(), e.type.c_str());
    if (e.options != "{}") vdr_sb_printf(sb, " %s", e.options.c_str());
    vdr_sb_putc(sb, ')');
    break;
  case vdr_expectation::END:
    vdr_sb_puts(sb, "end of line");
    break;
  }
  put_path_text(e, sb);
}

void vdr_explain_expect_json(const vdr_expectation &e, vdr_sb *sb) {
  vdr_sb_putc(sb, '{');
  switch (e.kind) {
  case vdr_expectation::LITERAL:
    vdr_sb_puts(sb, "\"literal\":");
    vdr_sb_json_stringn(sb, e.literal.data(), e.literal.size());
    break;
  case vdr_expectation::FIELD:
    vdr_sb_puts(sb, "\"field\":{\"name\":");
    vdr_sb_json_string(sb, e.name.c_str());
    vdr_sb_puts(sb, ",\"type\":");
    vdr_sb_json_string(sb, e.type.c_str());
    vdr_sb_puts(sb, ",\"options\":");
    vdr_sb_json_text(sb, e.options.data(), e.options.size());
    vdr_sb_putc(sb, '}');
    break;
  case vdr_expectation::END:
    vdr_sb_puts(sb, "\"end\":true");
    break;
  }
  if (!e.path.empty()) {
    vdr_sb_puts(sb, ",\"path\":[");
    for (size_t i = 0; i < e.path.size(); ++i) {
      const vdr_explain_step &s = e.path[i];
      if (i) vdr_sb_putc(sb, ',');
      vdr_sb_puts(sb, "{\"field\":");
      vdr_sb_json_string(sb, s.field.c_str());
      if (s.line) {
        vdr_sb_puts(sb, ",\"file\":");
        if (s.file)
          vdr_sb_json_string(sb, s.file);
        else
          vdr_sb_puts(sb, "null");
        vdr_sb_printf(sb, ",\"line\":%u", s.line);
      }
      vdr_sb_putc(sb, '}');
    }
    vdr_sb_putc(sb, ']');
  }
  vdr_sb_putc(sb, '}');
}

void vdr_explain_nearest(vdr_explainer &ex, const char *line, size_t len, uint32_t *rule,
                         size_t *stop, char **text, char **json) {
  *rule = 0;
  *stop = 0;
  *text = *json = nullptr;
  vdr_explanation x;
  if (ex.explain(line, len, x) != 0 || x.matched || x.nearest.empty()) return;
  const vdr_near_rule &n = x.nearest.front();
  const ln_rule_info *ri = ln_ruleGet(ex.ctx(), n.rule);
  // The report is the same whatever name the rulebase was given (a path,
  // another path to it, standard input): the rule goes by its line.
  const uint32_t at = ri ? ri->line : 0;
  vdr_sb t, j;
  vdr_sb_init(&t);
  vdr_sb_init(&j);
  vdr_sb_printf(&t, "the rule on line %u stops at byte %zu, expected ", at, n.stop);
  vdr_sb_printf(&j, "{\"rule\":{\"line\":%u},\"stop\":%zu,\"expected\":[", at, n.stop);
  for (size_t i = 0; i < n.expected.size(); ++i) {
    if (i) {
      vdr_sb_puts(&t, " or ");
      vdr_sb_putc(&j, ',');
    }
    vdr_explain_expect_text(n.expected[i], &t);
    vdr_explain_expect_json(n.expected[i], &j);
  }
  vdr_sb_puts(&j, "]}");
  if (t.oom || j.oom) {
    vdr_sb_free(&t);
    vdr_sb_free(&j);
    return;
  }
  *rule = n.rule;
  *stop = n.stop;
  *text = vdr_sb_release(&t);
  *json = vdr_sb_release(&j);
}

vdr_engine_choice vdr_explain_engine(ln_ctx ctx, const char *line, size_t len) {
  vdr_engine_choice c;
  c.engine = "walker";
  if (!ln_turbo_is_available(ctx)) {
    const char *r = ln_turbo_compile_reason(ctx);
    c.why = r && *r ? r : "VaderAD is not available for this rulebase";
    c.key = "not-compiled";
    return c;
  }
  char *s = nullptr;
  size_t n = 0;
  const int r = ln_turbo_normalize_to_str(ctx, line, len, &s, &n);
  free(s);
  if (r == 0) {
    c.engine = "VaderAD";
    return c;
  }
  const ln_vm_decline d = ln_turbo_decline_reason(ctx);
  c.why = std::string("VaderAD declines this line: ") + ln_vm_decline_text(d);
  c.key = ln_vm_decline_key(d);
  return c;
}
