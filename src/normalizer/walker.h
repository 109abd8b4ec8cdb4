// The recursive walker ("legacy" engine): depth-first search of the parse DAG
// for a path that consumes the whole message.
#pragma once

#include <cstddef>
#include <cstdint>

#include "normalizer/context.h"
#include "normalizer/pdag.h"

// Observer of one walk, for explaining a message (explain, check's unparsed
// samples). Only a walk started with ln_normalize_traced has one; every other
// walk pays a null test per edge tried.
struct ln_walk_trace {
  virtual ~ln_walk_trace() = default;
  // The edge's parser (or user-defined type) is about to run at offs; each
  // enter is followed by one leave once the edge's own run is over, before
  // what follows it is walked.
  virtual void enter(const ln_parser_t *edge, size_t offs) = 0;
  virtual void leave() = 0;
  // An attempt stopped: edge refused at offs, or (edge null) the terminal
  // node reached offs while the message goes on.
  virtual void failed(const struct ln_pdag *node, const ln_parser_t *edge, size_t offs) = 0;
  // Edge matched [from, to) and everything after it matched too; called as
  // the successful path unwinds, so from its end towards its start.
  virtual void matched(const ln_parser_t *edge, size_t from, size_t to) = 0;
};

// Per-message walker state handed to every field parser.
struct npb {
  ln_ctx ctx;
  const char *str;         // message bytes (no terminator relied on)
  size_t strLen;
  size_t parsedTo;         // end of the successful path while unwinding
  size_t longestParsedTo;  // furthest offset any parser match reached
  es_str_t *rule;          // rule mock-up (option 0x08), built backwards
  es_str_t *exec_path;     // reserved, always null
  ln_parser_t *prs;        // edge whose parser is running now
  // Without a context (a parser run by VaderAD on its own), the rewrite
  // table of that edge, resolved by the compiler; null for none.
  const struct ln_rw_tab *rw_tab;
  ln_walk_trace *trace;    // observer, or null (the usual case)
};
typedef struct npb npb_t;

int ln_normalize(ln_ctx ctx, const char *str, size_t strLen, struct fjson_object **json_p);
// ln_normalize that also tells which rule the message matched: *rule gets
// the rule's 1-based index in the rule table (rules.h), 0 when none matched.
int ln_normalize_with_rule(ln_ctx ctx, const char *str, size_t strLen,
                           struct fjson_object **json_p, uint32_t *rule);
// ln_normalize_with_rule with an observer of the walk (never null).
int ln_normalize_traced(ln_ctx ctx, const char *str, size_t strLen,
                        struct fjson_object **json_p, uint32_t *rule, ln_walk_trace *trace);
int ln_normalizeRec(npb_t *npb, struct ln_pdag *dag, size_t offs, int bPartialMatch,
                    struct fjson_object *json, struct ln_pdag **endNode, int failOnDuplicate,
                    struct fjson_object *cur_json_object, const char *parser_name);
