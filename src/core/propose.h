// Rule proposal from raw sample lines: each line is cut into literal and
// typed field spans, lines with the same span types form a cluster, every
// field is named after ECS from ranked candidates, and each cluster's example
// line becomes a rule through the spec emitter. The result is one JSON
// document (free with vdr_free).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The number of sample lines a proposal uses at most.
size_t vdr_propose_max_lines(void);

// Whether the line (without its line feed) is one a proposal uses: a line
// holding only a carriage return is skipped. An empty line is used: it keeps
// its place with the empty signature, and its cluster is refused.
int vdr_propose_line_used(const char *line, size_t len);

struct vdr_alias_overlay;

// The proposal for the first vdr_propose_max_lines() used lines of samples
// (null counts as empty). aliases_json is an overlay document (null or empty:
// none); parser its by_parser key or null. Null when the overlay is not one
// JSON object (it is refused, as translate refuses it) or memory runs out.
char *vdr_spec_propose(const char *samples, const char *aliases_json, const char *parser);
// The same with an overlay already parsed (null: none); null only when
// memory runs out.
char *vdr_spec_propose_with(const char *samples, const vdr_alias_overlay *overlay,
                            const char *parser);

// The first tag of the rule the walker matches the line with, "" when no
// rule matches.
struct ln_ctx_s;
std::string vdr_propose_rule_tag(struct ln_ctx_s *ctx, std::string_view line);

// Puts rules in an order where each rule matches its own lines: rules[i] is
// the rule text (without "version=2") tagged tags[i], examples[i] the lines
// it must match, order the indices to arrange (a rule another one catches
// first moves to the front). On return missed lists the rules that still
// lose a line, caught_by[i] the tag that took it ("" for none). With once,
// a rule moves at most once and only when another rule took its line, so
// many rules settle in as many rounds at most.
void vdr_propose_order_rules(const std::vector<std::string> &rules,
                             const std::vector<std::string> &tags,
                             const std::vector<std::vector<std::string_view>> &examples,
                             std::vector<size_t> &order, std::vector<size_t> &missed,
                             std::vector<std::string> &caught_by, bool once = false);

// The ECS names a key of a key=value pair gives, best first: the overlay's
// and the built-in aliases (for parser, which may be null), then the ECS key
// hints. 2 when an alias gave one, 1 when only the hints did, 0 when none.
int vdr_propose_key_names(const vdr_alias_overlay *aliases, const char *parser, const char *key,
                          std::vector<std::string> &names);

// Pieces of the proposal JSON that both methods write.
struct vdr_sb;
struct vdr_propose_refusal {
  std::string tag;
  std::string reason;
};
// A JSON string of s cut to at most max bytes without cutting a character.
void vdr_propose_put_text(vdr_sb *sb, std::string_view s, size_t max);
// One field segment: {"kind":"field","field":..,"type":..[,"key":..],"text":..,
// "score":..,"alts":[..]}, text cut to 127 bytes.
void vdr_propose_put_field(vdr_sb *sb, std::string_view field, std::string_view type,
                           std::string_view key, std::string_view text, double score,
                           const std::string *alts, size_t n_alts);
// ,"refused":[{"tag","reason"}..],"shadowed":[{"tag","matched_by"}..] where
// missed indexes tags and caught_by (a "" catcher is null).
void vdr_propose_put_checks(vdr_sb *sb, const std::vector<vdr_propose_refusal> &refused,
                            const std::vector<size_t> &missed, const std::vector<std::string> &tags,
                            const std::vector<std::string> &caught_by);
