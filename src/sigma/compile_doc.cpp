// Reading rule documents: the YAML tree of one document becomes an sg_doc
// (detection, logsource, correlation), and a key's modifiers a field_mod.
#include <algorithm>
#include <cctype>
#include <climits>
#include <string>
#include <vector>

#include "sigma/compile_model.h"

namespace sg_cc {

std::string doc_where(const sg_doc &d, int line) {
  std::string s = "document " + std::to_string(d.index);
  if (!d.title.empty()) s += " (\"" + d.title + "\")";
  if (line > 0) s += ", line " + std::to_string(line);
  return s;
}

// Always throws, so callers such as scalar_of can go on as if the check passed. The message is the
// doc_where prefix, then ": ", then what went wrong.
[[noreturn]] void doc_fail(const sg_doc &d, int line, const std::string &what) {
  throw compile_error(doc_where(d, line) + ": " + what);
}

// For example, limit_text(255) gives " (limit 255)". It is appended to the messages that name a
// size limit.
std::string limit_text(size_t limit) { return " (limit " + std::to_string(limit) + ")"; }


// A value of a top-level or section key that must be a single value.
const std::string &scalar_of(const sg_doc &d, const sg_yaml::entry &e, size_t limit) {
  // A function-level static, so the reference returned for a null value stays valid after the
  // call.
  static const std::string empty;
  // Maps and sequences are refused before the length check. A null node gives the empty string
  // rather than its own text.
  if (e.val.kind == node::MAP || e.val.kind == node::SEQ)
    doc_fail(d, e.line, "'" + e.key + "' must be a single value");
  if (e.val.text.size() > limit)
    doc_fail(d, e.line,
             "value of '" + e.key + "' is longer than " + std::to_string(limit) + " characters" +
                 limit_text(limit));
  return e.val.kind == node::NUL ? empty : e.val.text;
}

// Only a sequence of tags is read; any other form, and any item that is not a scalar, is passed
// over without an error.
void read_tags(sg_doc &d, const sg_yaml::entry &e) {
  if (e.val.kind != node::SEQ) return;
  for (const node &item : e.val.seq) {
    if (item.kind != node::SCALAR) continue;
    const std::string &t = item.text;
    // The first tag starting "attack.t" wins; later ATT&CK tags are ignored once d.mitre is set.
    if (!d.mitre.empty() || t.compare(0, 8, "attack.t") != 0) continue;
    // t is at least 8 characters here, so t.size() - 7 cannot wrap. It is the length kept after
    // dropping "attack.".
    if (t.size() - 7 > 31) doc_fail(d, item.line, "ATT&CK tag is longer than 31 characters");
    // Keeps the text after "attack." and upper-cases it. For example, "attack.t1059.001" becomes
    // "T1059.001".
    d.mitre = t.substr(7);
    for (char &c : d.mitre) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  }
}

// A null logsource is allowed and leaves all three fields empty. Keys other than product, service
// and category are ignored.
void read_logsource(sg_doc &d, const sg_yaml::entry &e) {
  if (e.val.kind == node::NUL) return;
  if (e.val.kind != node::MAP) doc_fail(d, e.line, "'logsource' must be a mapping");
  for (const sg_yaml::entry &k : e.val.map) {
    if (k.key == "product") d.log_product = scalar_of(d, k, SG_MAX_LOGSOURCE);
    else if (k.key == "service") d.log_service = scalar_of(d, k, SG_MAX_LOGSOURCE);
    else if (k.key == "category") d.log_category = scalar_of(d, k, SG_MAX_LOGSOURCE);
  }
}

// Checks run in this order: pair count, value length, NUL byte. The per-selection limit is checked
// before each push, so the item after SG_MAX_PAIRS_PER_SEL values is the one that fails.
void add_pair(sg_doc &d, sg_sel &s, const std::string &key, const node &v, int line) {
  if (s.kv.size() >= SG_MAX_PAIRS_PER_SEL)
    doc_fail(d, line,
             "selection '" + s.name + "' has more than " + std::to_string(SG_MAX_PAIRS_PER_SEL) +
                 " values" + limit_text(SG_MAX_PAIRS_PER_SEL));
  if (v.text.size() > SG_MAX_VALUE)
    doc_fail(d, v.line ? v.line : line,
             "value of '" + key + "' is longer than " + std::to_string(SG_MAX_VALUE) +
                 " characters" + limit_text(SG_MAX_VALUE));
  if (v.text.find('\0') != std::string::npos) doc_fail(d, line, "value of '" + key + "' holds a NUL byte");
  sg_pair p;
  p.key = key;
  p.val = v.text;
  // Keeps a YAML null apart from empty text. map_and_gate reads it as has_value, and
  // parse_field_mod refuses it for keywords.
  p.null = v.kind == node::NUL;
  // Messages point at the value's own line when the reader gave one, and otherwise at the key's
  // line.
  p.line = v.line ? v.line : line;
  s.kv.push_back(std::move(p));
}

// The field keys of one mapping become the pairs of one selection.
void read_map(sg_doc &d, sg_sel &s, const node &m) {
  for (const sg_yaml::entry &f : m.map) {
    if (f.key.size() > SG_MAX_KEY)
      doc_fail(d, f.line,
               "key '" + f.key + "' is longer than " + std::to_string(SG_MAX_KEY) +
                   " characters" + limit_text(SG_MAX_KEY));
    // A nested mapping under a field key is refused. A sequence is spread below into one pair per
    // item, all under the same key.
    if (f.val.kind == node::MAP)
      doc_fail(d, f.line, "key '" + f.key + "': a field takes a value or a list of values");
    if (f.val.kind != node::SEQ) {
      add_pair(d, s, f.key, f.val, f.line);
      continue;
    }
    for (const node &item : f.val.seq) {
      if (item.kind == node::MAP || item.kind == node::SEQ)
        doc_fail(d, item.line, "key '" + f.key + "': list items must be single values");
      add_pair(d, s, f.key, item, f.line);
    }
  }
}

// A nonzero s.part marks a mapping taken from a list, which is why the message then explains that
// each such mapping counts.
void push_selection(sg_doc &d, sg_sel s) {
  if (d.sels.size() >= SG_MAX_SELS_PER_DOC)
    doc_fail(d, s.line,
             "more than " + std::to_string(SG_MAX_SELS_PER_DOC) + " selections in one rule" +
                 limit_text(SG_MAX_SELS_PER_DOC) +
                 (s.part ? "; each mapping of a list counts as one" : ""));
  d.sels.push_back(std::move(s));
}

// A selection is a mapping (an AND of its keys) or a list of mappings (an OR
// of them): each mapping of a list becomes a selection of its own, all under
// the list's name, which the condition reads as their OR.
void read_selection(sg_doc &d, const sg_yaml::entry &e) {
  if (e.key.size() > 63)
    doc_fail(d, e.line, "selection name is longer than 63 characters" + limit_text(63));
  const node &v = e.val;
  if (v.kind == node::NUL) doc_fail(d, e.line, "selection '" + e.key + "' is empty");
  // A scalar, or a sequence whose first item is a scalar, is read as keywords. After that every
  // item must be a scalar, so a mix such as [value, {map}] fails.
  if (v.kind == node::SCALAR || (v.kind == node::SEQ && !v.seq.empty() &&
                                 v.seq.front().kind == node::SCALAR)) {
    // Keywords: bare values, looked for in every value of the event (a key
    // without a field name).
    sg_sel s;
    s.name = e.key;
    s.line = e.line;
    // The empty key is what parse_field_mod takes to mean a keyword, which defaults to a contains
    // search.
    if (v.kind == node::SCALAR) add_pair(d, s, "", v, e.line);
    for (const node &item : v.seq) {
      if (item.kind != node::SCALAR)
        doc_fail(d, item.line ? item.line : e.line,
                 "selection '" + e.key + "': a list of keywords holds only values");
      add_pair(d, s, "", item, e.line);
    }
    push_selection(d, std::move(s));
    return;
  }
  if (v.kind == node::MAP) {
    sg_sel s;
    s.name = e.key;
    s.line = e.line;
    read_map(d, s, v);
    push_selection(d, std::move(s));
    return;
  }
  // Every other sequence is a list of mappings. Each mapping becomes its own selection under the
  // same name, numbered from 1 and pushed next to each other; compile_condition relies on that
  // adjacency to OR them.
  int part = 0;
  for (const node &m : v.seq) {
    int line = m.line ? m.line : e.line;
    if (m.kind != node::MAP)
      doc_fail(d, line,
               "selection '" + e.key +
                   "': every item of a list of mappings must be a mapping");
    sg_sel s;
    s.name = e.key;
    s.line = line;
    s.part = ++part;
    read_map(d, s, m);
    push_selection(d, std::move(s));
  }
}

void set_condition(sg_doc &d, const sg_yaml::entry &e) {
  // Recorded first so that compile_condition's errors point at this key, even for a list.
  d.condition_line = e.line;
  if (e.val.kind == node::MAP) doc_fail(d, e.line, "'condition' must be a text or a list of texts");
  if (e.val.kind != node::SEQ) {
    d.condition = scalar_of(d, e, SG_MAX_CONDITION);
    return;
  }
  // A list of conditions: the rule fires when any of them holds.
  std::string all;
  // Each item is wrapped in parentheses and joined with "or". For example, ["a", "b and not c"]
  // becomes "(a) or (b and not c)". SG_MAX_CONDITION applies to each item, not to the joined text.
  for (const node &item : e.val.seq) {
    if (item.kind != node::SCALAR)
      doc_fail(d, item.line ? item.line : e.line, "'condition' list items must be texts");
    if (item.text.size() > SG_MAX_CONDITION)
      doc_fail(d, item.line,
               "condition is longer than " + std::to_string(SG_MAX_CONDITION) + " characters" +
                   limit_text(SG_MAX_CONDITION));
    if (!all.empty()) all += " or ";
    all += "(" + item.text + ")";
  }
  d.condition = all;
}

void read_detection(sg_doc &d, const sg_yaml::entry &e) {
  if (e.val.kind != node::MAP) doc_fail(d, e.line, "'detection' must be a mapping");
  // Every key but condition and timeframe is a selection. A top-level 'condition' read by read_doc
  // goes through set_condition too, so whichever comes later in the document wins.
  for (const sg_yaml::entry &k : e.val.map) {
    if (k.key == "condition") set_condition(d, k);
    else if (k.key == "timeframe")
      doc_fail(d, k.line,
               "'timeframe' is not supported; write a correlation document with a timespan");
    else read_selection(d, k);
  }
}

// Timespan: digits followed by s, m, h or d (or nothing: seconds).
int parse_timespan(const sg_doc &d, const sg_yaml::entry &e) {
  // Trailing characters after the digits must be exactly one of the units, or nothing.
  const std::string &t = scalar_of(d, e, 31);
  size_t i = 0;
  int64_t v = 0;
  while (i < t.size() && isdigit(static_cast<unsigned char>(t[i]))) {
    v = v * 10 + (t[i] - '0');
    // Checked on every digit, so even a very long run of digits cannot overflow v.
    if (v > INT32_MAX) doc_fail(d, e.line, "timespan '" + t + "' is too large");
    ++i;
  }
  std::string unit = t.substr(i);
  int64_t mul = unit.empty() || unit == "s" ? 1 : unit == "m" ? 60 : unit == "h" ? 3600
                : unit == "d" ? 86400 : 0;
  if (i == 0 || mul == 0)
    doc_fail(d, e.line,
             "timespan '" + t + "' is not a number followed by s, m, h or d (such as 5m)");
  // v is at most INT32_MAX here, and INT32_MAX * 86400 still fits in int64. For example, "5m"
  // gives 300 and "2d" gives 172800.
  v *= mul;
  if (v > INT32_MAX) doc_fail(d, e.line, "timespan '" + t + "' is too large");
  if (v == 0) doc_fail(d, e.line, "timespan must be greater than zero");
  return static_cast<int>(v);
}

// A strict signed decimal 64-bit integer.
bool parse_int64(std::string_view s, int64_t &out) {
  // Only an optional sign and digits are accepted: no spaces, no leading "0x", and not an empty
  // string or a lone sign.
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return false;
  uint64_t v = 0;
  // A negative value may reach one past INT64_MAX. So "-9223372036854775808" parses, while
  // "9223372036854775808" is refused.
  const uint64_t lim = neg ? static_cast<uint64_t>(INT64_MAX) + 1 : INT64_MAX;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    unsigned dgt = static_cast<unsigned>(s[i] - '0');
    // Keeps v * 10 + dgt within lim without computing a value that could overflow.
    if (v > (lim - dgt) / 10) return false;
    v = v * 10 + dgt;
  }
  // The unsigned negation then conversion yields the negative value. This includes INT64_MIN from
  // v = 2^63.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// The correlation types read_correlation accepts; its error message lists the same eight.
const char *const kCorrTypes[] = {"event_count", "value_count", "temporal", "temporal_ordered",
                                  "value_sum",   "value_avg",   "value_percentile",
                                  "value_median"};

void read_name_list(sg_doc &d, const sg_yaml::entry &e, std::vector<std::string> &out,
                    const char *what) {
  std::vector<const node *> items;
  // A single name counts as a one-item list.
  if (e.val.kind == node::SCALAR) items.push_back(&e.val);
  else if (e.val.kind == node::SEQ)
    for (const node &n : e.val.seq) items.push_back(&n);
  else doc_fail(d, e.line, std::string("'") + what + "' must be a name or a list of names");
  for (const node *n : items) {
    if (n->kind != node::SCALAR || n->text.empty())
      doc_fail(d, n->line ? n->line : e.line, std::string("'") + what + "' items must be names");
    // Checked before each push, so the ninth item fails. A repeated key appends to the same vector
    // and counts toward the same limit.
    if (out.size() >= SG_MAX_CORR_ITEMS)
      doc_fail(d, n->line,
               std::string("more than ") + std::to_string(SG_MAX_CORR_ITEMS) + " items in '" +
                   what + "'" + limit_text(SG_MAX_CORR_ITEMS));
    if (n->text.size() > 63)
      doc_fail(d, n->line,
               std::string("an item of '") + what + "' is longer than 63 characters" +
                   limit_text(63));
    out.push_back(n->text);
  }
}

void read_correlation(sg_doc &d, const sg_yaml::entry &e) {
  // Set first, so a document that has a 'correlation' key is treated as a correlation by the
  // compiler even if it also has a detection.
  d.is_corr = true;
  d.corr_line = e.line;
  if (e.val.kind != node::MAP) doc_fail(d, e.line, "'correlation' must be a mapping");
  // Unlike the top level, any key not handled here is an error.
  for (const sg_yaml::entry &k : e.val.map) {
    if (k.key == "type") {
      d.corr_type = scalar_of(d, k, 31);
      if (std::find_if(std::begin(kCorrTypes), std::end(kCorrTypes), [&](const char *t) {
            return d.corr_type == t;
          }) == std::end(kCorrTypes))
        doc_fail(d, k.line,
                 "unknown correlation type '" + d.corr_type +
                     "' (event_count, value_count, temporal, temporal_ordered, value_sum, "
                     "value_avg, value_percentile, value_median)");
    } else if (k.key == "rules") {
      d.corr_rules_line = k.line;
      read_name_list(d, k, d.corr_rules, "rules");
    } else if (k.key == "group-by") {
      read_name_list(d, k, d.group_by, "group-by");
    } else if (k.key == "timespan") {
      d.timespan_s = parse_timespan(d, k);
    } else if (k.key == "generate") {
      // Whether base rules also alert on their own: the base rules are
      // compiled as rules in any case.
    } else if (k.key == "condition") {
      if (k.val.kind != node::MAP)
        doc_fail(d, k.line, "correlation 'condition' must be a mapping such as 'gte: 10'");
      for (const sg_yaml::entry &c : k.val.map) {
        // 'field' may sit beside the comparison in any order. It is limited to 95 characters.
        if (c.key == "field") {
          d.corr_field = scalar_of(d, c, 95);
          continue;
        }
        if (c.key != "gt" && c.key != "gte" && c.key != "lt" && c.key != "lte" && c.key != "eq")
          doc_fail(d, c.line,
                   "unknown correlation condition key '" + c.key +
                       "' (gt, gte, lt, lte, eq, field)");
        // Only one comparison key is allowed per condition; a second one fails even when it has
        // the same operator.
        if (!d.corr_op.empty())
          doc_fail(d, c.line, "a correlation condition takes one comparison (gt, gte, lt, lte or eq)");
        const std::string &num = scalar_of(d, c, 31);
        // The count must be a whole number of 0 or more. Its line is kept so the counting check
        // below can point at it.
        if (!parse_int64(num, d.corr_count) || d.corr_count < 0)
          doc_fail(d, c.line, "correlation condition '" + c.key + "' needs a whole number, not '" +
                                  num + "'");
        d.corr_op = c.key;
        d.corr_count_line = c.line;
      }
    } else {
      doc_fail(d, k.line, "unsupported correlation key '" + k.key + "'");
    }
  }
  if (d.corr_rules.empty()) doc_fail(d, e.line, "correlation names no 'rules'");
  // Counting types see at least one event: below 1 the rule would fire on
  // every event, or never.
  const bool counting = d.corr_type.empty() || d.corr_type == "event_count" ||
                        d.corr_type == "value_count";
  if (counting && !d.corr_op.empty() && d.corr_count < 1)
    doc_fail(d, d.corr_count_line,
             "correlation condition '" + d.corr_op + "' needs a count of at least 1 for type " +
                 (d.corr_type.empty() ? "event_count" : d.corr_type));
  // These types read a value of an event field, so they need condition.field; event_count and the
  // temporal types do not.
  const bool needs_field = d.corr_type == "value_count" || d.corr_type == "value_sum" ||
                           d.corr_type == "value_avg" || d.corr_type == "value_percentile" ||
                           d.corr_type == "value_median";
  if (needs_field && d.corr_field.empty())
    doc_fail(d, e.line, "correlation type " + d.corr_type + " needs 'field' in its condition");
}

// Reads one document's tree into an sg_doc. Throws compile_error.
sg_doc read_doc(const sg_yaml::document &yd) {
  const node &root = yd.root;
  sg_doc d;
  d.index = yd.index;
  d.line = yd.first_line;
  if (root.kind != node::MAP) doc_fail(d, root.line, "a rule must be a mapping of keys");
  // Read before the loop so that errors raised by any other key can already name the title through
  // doc_where.
  if (const sg_yaml::entry *t = root.get_entry("title")) d.title = scalar_of(d, *t, 127);
  if (yd.hark_tier.size() > 15)
    doc_fail(d, 0, "hark-tier comment is longer than 15 characters" + limit_text(15));
  d.hark_tier = yd.hark_tier;
  // Top-level keys not listed here are ignored without an error. A key given twice is read twice,
  // and the later one wins.
  for (const sg_yaml::entry &e : root.map) {
    const std::string &k = e.key;
    if (k == "title") continue;
    else if (k == "name") d.name = scalar_of(d, e, 63);
    else if (k == "id") d.id = scalar_of(d, e, 63);
    else if (k == "taxonomy") d.taxonomy = scalar_of(d, e, 15);
    else if (k == "level") d.level = scalar_of(d, e, 15);
    else if (k == "hark_verdict") d.verdict = scalar_of(d, e, 15);
    else if (k == "condition") set_condition(d, e);
    else if (k == "detection") read_detection(d, e);
    else if (k == "logsource") read_logsource(d, e);
    else if (k == "tags") read_tags(d, e);
    else if (k == "correlation") read_correlation(d, e);
  }
  return d;
}


// For example, "CommandLine|contains|all" gives field "CommandLine", op contains, and all set.
// Without '|', a named field keeps field_mod's default op.
field_mod parse_field_mod(const sg_doc &d, const sg_pair &p) {
  field_mod fm;
  size_t bar = p.key.find('|');
  fm.field = p.key.substr(0, bar);
  // No field name: keywords, looked for anywhere in each value of the event
  // unless a modifier says otherwise.
  const bool keyword = fm.field.empty();
  if (keyword && p.null)
    doc_fail(d, p.line, "a keyword selection holds a null value; keywords are text to look for");
  if (keyword) fm.op = SIGMA_OP_CONTAINS;
  if (bar == std::string::npos) return fm;
  fm.chain = p.key.substr(bar + 1);
  std::string_view rest = fm.chain;
  // Modifiers are read left to right. The regex flags i, m and s count only after re has been
  // seen: "f|re|i" compiles, while "f|i|re" fails as an unsupported modifier.
  while (true) {
    size_t nb = rest.find('|');
    std::string_view m = rest.substr(0, nb);
    if (m == "cased") fm.flags |= SIGMA_PF_CASE;
    else if (m == "not") fm.flags |= SIGMA_PF_NEGATE;
    else if (m == "expand") fm.mods.expand = true;
    else if (m == "all") fm.all = true;
    else if (m == "windash") fm.windash = true;
    else if (m == "fieldref") fm.fieldref = true, fm.flags |= SIGMA_PF_FIELDREF;
    else if (m == "wide" || m == "utf16le") fm.encodings.push_back(field_mod::UTF16LE);
    else if (m == "utf16be") fm.encodings.push_back(field_mod::UTF16BE);
    else if (m == "utf16") fm.encodings.push_back(field_mod::UTF16);
    else if (m == "base64") fm.encodings.push_back(field_mod::BASE64);
    else if (m == "base64offset") fm.encodings.push_back(field_mod::BASE64OFFSET);
    else if (m == "contains") fm.op = SIGMA_OP_CONTAINS;
    else if (m == "startswith") fm.op = SIGMA_OP_STARTSWITH;
    else if (m == "endswith") fm.op = SIGMA_OP_ENDSWITH;
    else if (m == "exists") fm.op = SIGMA_OP_EXISTS;
    else if (m == "gt") fm.op = SIGMA_OP_GT;
    else if (m == "gte") fm.op = SIGMA_OP_GTE;
    else if (m == "lt") fm.op = SIGMA_OP_LT;
    else if (m == "lte") fm.op = SIGMA_OP_LTE;
    else if (m == "re") fm.op = SIGMA_OP_RE;
    else if (m == "cidr") fm.op = SIGMA_OP_CIDR;
    else if ((m == "i" || m == "ignorecase") && fm.op == SIGMA_OP_RE) fm.mods.re_i = true;
    else if ((m == "m" || m == "multiline") && fm.op == SIGMA_OP_RE) fm.mods.re_m = true;
    else if ((m == "s" || m == "dotall") && fm.op == SIGMA_OP_RE) fm.mods.re_s = true;
    else
      doc_fail(d, p.line,
               "key '" + p.key + "': unsupported field modifier '" + std::string(m) + "'");
    if (nb == std::string_view::npos) break;
    rest = rest.substr(nb + 1);
  }
  // A regex is case-sensitive unless i or ignorecase was given. Other ops get the case flag only
  // from 'cased'.
  if (fm.op == SIGMA_OP_RE && !fm.mods.re_i) fm.flags |= SIGMA_PF_CASE;
  // Keywords accept only text operators and refuse negation, fieldref and expand. The default
  // contains set above passes this check.
  if (keyword && (fm.fieldref || fm.mods.expand || (fm.flags & SIGMA_PF_NEGATE) ||
                  (fm.op != SIGMA_OP_CONTAINS && fm.op != SIGMA_OP_STARTSWITH &&
                   fm.op != SIGMA_OP_ENDSWITH && fm.op != SIGMA_OP_EQ && fm.op != SIGMA_OP_RE)))
    doc_fail(d, p.line, "key '" + p.key + "': keywords (no field name) take text modifiers "
                        "(all, contains, startswith, endswith, re, cased, windash, encodings), "
                        "not '" + fm.chain + "'");
  const bool text_op = fm.op == SIGMA_OP_EQ || fm.op == SIGMA_OP_CONTAINS ||
                       fm.op == SIGMA_OP_STARTSWITH || fm.op == SIGMA_OP_ENDSWITH;
  // Fieldref and encodings are allowed only with equality, contains, startswith and endswith. For
  // example, "f|base64|re" fails here.
  if ((fm.fieldref || !fm.encodings.empty()) && !text_op)
    doc_fail(d, p.line,
             "key '" + p.key + "': " + (fm.fieldref ? "fieldref" : "an encoding modifier") +
                 " applies to text comparisons (equality, contains, startswith, endswith), "
                 "not to '" + fm.chain + "'");
  if (fm.fieldref && (!fm.encodings.empty() || fm.windash || fm.mods.expand))
    doc_fail(d, p.line, "key '" + p.key + "': fieldref compares with another field as it is; "
                        "it takes no other value modifier");
  if (fm.windash && !fm.encodings.empty())
    doc_fail(d, p.line, "key '" + p.key + "': windash together with an encoding modifier is "
                        "not supported");
  if (fm.windash && fm.op != SIGMA_OP_EQ && fm.op != SIGMA_OP_CONTAINS &&
      fm.op != SIGMA_OP_STARTSWITH && fm.op != SIGMA_OP_ENDSWITH)
    doc_fail(d, p.line,
             "key '" + p.key + "': windash applies to text comparisons (equality, contains, "
                               "startswith, endswith), not to '" + fm.chain + "'");
  return fm;
}



std::vector<sg_doc> read_all(std::string_view text) {
  // The reader is given the document cap. The documents are then kept in input order, which
  // compile_corr's rule numbering and the error lookup in sg_compile_opt both count on.
  std::vector<sg_yaml::document> ydocs = sg_yaml::read_documents(text, SG_MAX_DOCS);
  if (ydocs.empty()) throw compile_error("no YAML documents");
  std::vector<sg_doc> docs;
  docs.reserve(ydocs.size());
  for (const sg_yaml::document &yd : ydocs) docs.push_back(read_doc(yd));
  return docs;
}

} // namespace sg_cc
