// Why a line matched a rule, or why none matched: a second walk of the line
// with the walker's trace hook (walker.h), made only when asked, so the
// normalizing path is untouched. For a line that matches: the rule, its
// fields and their byte spans. For one that does not: the nearest rules,
// those whose attempts got furthest into the line, with what each expected
// there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/veldra.h"
#include "normalizer/context.h"

// One step into a user-defined type (or a repeat body) on the way to an
// expectation: the field that entered it, as written in the rule.
struct vdr_explain_step {
  std::string field;      // "%x:@t%"
  const char *file;       // the type's first record, or null
  uint32_t line;          // 0 when not known (repeat bodies)
};

// What an attempt wanted where it stopped.
struct vdr_expectation {
  enum kind_t { LITERAL, FIELD, END } kind;
  std::string literal;      // LITERAL: the text still wanted from the stop on
  std::string name, type;   // FIELD: name ("-" when none) and type
  std::string options;      // FIELD: the other parameters as a JSON object
  std::vector<vdr_explain_step> path; // outermost first
  bool operator==(const vdr_expectation &o) const;
};

struct vdr_near_rule {
  uint32_t rule;            // 1-based index in the rule table (rules.h)
  size_t stop;              // byte offset where its furthest attempt stopped
  std::vector<vdr_expectation> expected;
};

struct vdr_field_span {
  std::string name, type;
  size_t from, to;          // bytes [from, to) of the line
};

struct vdr_explanation {
  bool matched = false;
  uint32_t rule = 0;                 // matched: the rule
  std::vector<vdr_field_span> fields;
  size_t stop = 0;                   // not matched: the furthest stop
  std::vector<vdr_near_rule> nearest; // up to 5, rulebase order
};

// Explains lines against one loaded context; holds what it derives from the
// parse DAG once (which rules lie beyond each node). Not thread-safe.
class vdr_explainer {
 public:
  explicit vdr_explainer(ln_ctx ctx);
  ~vdr_explainer();
  vdr_explainer(const vdr_explainer &) = delete;
  vdr_explainer &operator=(const vdr_explainer &) = delete;
  // 0, or -1 when out of memory.
  int explain(const char *line, size_t len, vdr_explanation &out);
  ln_ctx ctx() const { return ctx_; }

 private:
  struct impl;
  ln_ctx ctx_;
  std::unique_ptr<impl> impl_;
};

// Which engine serves a line a rule matches: VaderAD, or the walker and why
// not VaderAD, in words and as a short key for scripts (VaderAD's decline
// reason, "nesting-too-deep" and the like, or "not-compiled" when it has no
// program for the rulebase). Runs the line on VaderAD once more; ctx is a
// context loaded for both engines.
struct vdr_engine_choice {
  const char *engine = nullptr; // "VaderAD" or "walker"
  std::string why;              // empty when VaderAD serves the line
  const char *key = nullptr;    // null when VaderAD serves the line
};
vdr_engine_choice vdr_explain_engine(ln_ctx ctx, const char *line, size_t len);

// The most nearest rules an explanation lists.
constexpr size_t kExplainMaxNearest = 5;

// Writers. `line` is the explained line; the JSON object has no line feed.
// An expectation in words ("literal \"ssh2\"", "field ip (ipv4)", "end of
// line"), with its path through user-defined types.
void vdr_explain_expect_text(const vdr_expectation &e, vdr_sb *sb);
void vdr_explain_expect_json(const vdr_expectation &e, vdr_sb *sb);
// The text at a stop offset: at most 32 bytes, cut at a character boundary.
size_t vdr_explain_at_len(const char *line, size_t len, size_t stop);

// The first nearest rule of a line no rule matches, for check's reports:
// *rule (0 when the line matched or no rule got anywhere), *stop, a
// sentence ("the rule on line L stops at byte N, expected X") and a JSON
// object {"rule":{"line"},"stop":N,"expected":[...]} (both malloc'ed, null
// when there is no nearest rule or memory ran out).
void vdr_explain_nearest(vdr_explainer &ex, const char *line, size_t len, uint32_t *rule,
                         size_t *stop, char **text, char **json);
