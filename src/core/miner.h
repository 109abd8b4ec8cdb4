// Rule proposal by template mining: lines are read one at a time and cut
// into typed tokens (a syslog header is one typed unit); lines of the same
// shape (header, token count, separators, first token) are compared with the
// templates found so far and join the most similar one, whose differing
// positions become typed fields. Memory grows with the templates, not with
// the lines. Each template becomes one rule through the spec emitter; fields
// are given ECS names only where the line gives evidence for them, the others
// neutral names "labels.varN" (N counts the rule's fields from 1).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct vdr_alias_overlay;
struct vdr_miner;

// A miner for an overlay (null: none) and its by_parser key (may be null).
// Null when memory runs out.
vdr_miner *vdr_miner_new(const vdr_alias_overlay *overlay, const char *parser);
// Adds one line (without its line feed; one trailing carriage return is
// dropped). 0, or -1 when memory runs out.
int vdr_miner_add(vdr_miner *m, const char *line, size_t len);
// The proposal for the lines added so far, as one JSON document (free with
// vdr_free); null when memory runs out.
char *vdr_miner_result(vdr_miner *m);
void vdr_miner_free(vdr_miner *m);

// The proposal for every line of samples (null counts as empty).
char *vdr_miner_propose(const char *samples, const vdr_alias_overlay *overlay, const char *parser);

// The tag of the rule of rulebase (a rulebase text) that the walker parses
// each line with, "" for a line no rule parses. Empty when the rulebase does
// not load.
std::vector<std::string> vdr_rule_tags(const char *rulebase, const std::vector<std::string> &lines);

// The lines of a text, each without its line feed and one trailing carriage
// return.
std::vector<std::string> vdr_text_lines(std::string_view text);

// Grouping accuracy of a parse: the fraction of lines whose group (the lines
// with the same tag; a line of tag "" is a group of its own) holds exactly the
// lines of its true event. Both lists run in line order.
double vdr_grouping_accuracy(const std::vector<std::string> &truth,
                             const std::vector<std::string> &tags);
