// Differential fuzzer of the two engines over generated rulebases: each input
// is read as a stream of choices that builds a small rulebase (user-defined
// types, rules sharing prefixes, tags, annotations, names made to collide:
// ".", "..", "-", dotted prefixes of each other, the tag and annotation names,
// every field type with its options) and a few lines made from its rules,
// some of them bent; every line then goes through both engines and is
// compared as `veldra check` compares it (engines_compare.h). A rulebase that
// does not load, or that VaderAD declines as a whole, is skipped.
//
// The rulebase and the line of a finding are printed before the abort. With
// VELDRA_FUZZ_STATS set, the counts of rulebases, lines and statuses are
// printed at exit; with VELDRA_FUZZ_DUMP set, every rulebase and line with
// its status (to see what the generator makes of a corpus).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engines/facade.h"
#include "engines_compare.h"
#include "vaderad/turbo.h"

namespace {

// The input as a stream of choices; once it is used up every choice is the
// first one and no rare turn is taken, so a short input still makes a
// complete (small) rulebase and lines that fit it.
struct choices {
  // The read position and the end of the input; bytes are taken from the front only, so every
  // decision consumes at most one byte, in call order.
  const uint8_t *p, *end;
  // After the last byte every call yields 0, which makes every later pick and table lookup land on
  // index 0.
  unsigned byte() { return p < end ? *p++ : 0u; }
  // A zero-sized range gives 0 without consuming a byte; otherwise the byte is reduced modulo n,
  // e.g. byte 7 with n = 3 gives 1.
  unsigned pick(size_t n) { return n ? static_cast<unsigned>(byte() % n) : 0u; }
  // Checks for remaining input before picking, so an exhausted input answers false and never
  // consumes anything; rare branches are therefore never taken at the end.
  bool one_in(unsigned n) { return p < end && pick(n) == 0; }
  // Picks an element of a fixed array by its own size; an exhausted input gives the first element.
  template <class T, size_t N> const T &of(const T (&a)[N]) { return a[pick(N)]; }
};

// Names that collide with each other, with the walker's own members and with
// the tag array.
const char *const k_names[] = {"a",     "b",          "k",       "n",        "x",
                               "a.b",   "a.b.c",      "a.c",     "b.a",      ".",
                               "..",    "...",        "....",    "-",        "tags",
                               "tags.x", "event",     "event.tags", "event.tags.x", "a..b",
                               ".a",    "a.",         "originalmsg", "metadata", "unparsed-data",
                               "Name",  "Extensions", "ip",      "port",     "y"};
// Names an annotation can add (letters, digits, "_" and ".").
const char *const k_annot_names[] = {"a",    "a.b",        "a.c",  ".",    "..",  "k",
                                     "tags", "tags.x",     "event", "event.tags", "x",
                                     "originalmsg", "y",   "b.a",   "n"};
const char *const k_tags[] = {"t", "u", "a", "a.b", "tags", "x"};
// Names a key=value, CEF or JSON payload can carry.
const char *const k_keys[] = {"a", "b", "k", "a.b", "a.c", "x", "tags", "event.tags", "..", ".", "n", "y"};

// F_USER has to stay just before F_COUNT: picking below F_USER yields only the built-in types, and
// picking below F_COUNT also allows a user-defined type.
enum ftype {
  F_WORD, F_ALPHA, F_NUMBER, F_FLOAT, F_HEX, F_WS, F_REST, F_CHARTO, F_CHARSEP, F_STRINGTO,
  F_QSTRING, F_OPQSTRING, F_STRING, F_IPV4, F_IPV6, F_MAC, F_D3164, F_D5424, F_DISO, F_T24,
  F_T12, F_DUR, F_KTS, F_CISCO, F_JSON, F_CEE, F_NVL, F_LEA, F_IPT, F_CEF, F_REPEAT, F_LIT,
  F_USER, F_COUNT
};

// A literal piece only uses text; a field piece also carries its type and the data needed to build
// a matching value.
struct piece {
  bool literal = false;
  std::string text; // literal text, or the field descriptor as the rule holds it
  ftype type = F_WORD;
  // For name-value-list it holds two characters, the separator then the assignator; for a literal
  // field it holds the exact text to match.
  std::string arg; // the terminators of char-to/char-sep/string-to, the type name
  // Stays -1 for every type except F_USER.
  int user = -1;   // index of the user-defined type
};

// Each alternative becomes its own type= line under the same name, "@tN", where N is the type's
// index in generated::types.
struct user_type {
  std::string name;
  std::vector<std::vector<piece>> alts;
};

// The rulebase text is kept together with its pieces, so that lines can be built which the rules
// should match.
struct generated {
  std::string rulebase;
  std::vector<user_type> types;
  std::vector<std::vector<piece>> rules;
};

// Adds no escaping; every string passed in comes from the tables above, none of which contains a
// quote or a backslash.
std::string quoted(const std::string &s) { return "\"" + s + "\""; }

// Nesting stops at depth 3. An exhausted input always builds objects with the first key, so from
// depth 0 it yields {"a":{"a":{"a":1}}}.
std::string gen_json(choices &c, int depth) {
  if (depth >= 3 || c.one_in(3)) {
    static const char *const scalars[] = {"1",    "\"p\"", "\"\"",    "null", "true",
                                          "1.50", "-0",    "\"a b\"", "[]",   "{}"};
    return c.of(scalars);
  }
  if (c.one_in(4)) {
    std::string s = "[";
    // An array may have zero elements, which gives "[]".
    for (unsigned i = 0, n = c.pick(3); i < n; ++i) s += (i ? "," : "") + gen_json(c, depth + 1);
    return s + "]";
  }
  std::string s = "{";
  // An object always has at least one member, and keys can repeat within one object.
  for (unsigned i = 0, n = 1 + c.pick(3); i < n; ++i)
    s += (i ? "," : "") + quoted(c.of(k_keys)) + ":" + gen_json(c, depth + 1);
  return s + "}";
}

// Nesting of 20 to 79 levels, either bare brackets or objects of the form {"a":...1} that are
// closed by the same number of braces.
std::string gen_deep_json(choices &c) {
  const unsigned depth = 20 + c.pick(60);
  // Arrays are chosen only while input remains, so an exhausted input builds the nested-object
  // form.
  const bool arrays = c.one_in(2);
  std::string s;
  for (unsigned i = 0; i < depth; ++i) s += arrays ? "[" : "{\"a\":";
  s += arrays ? "" : "1";
  for (unsigned i = 0; i < depth; ++i) s += arrays ? "]" : "}";
  return s;
}

// Zero to three pairs, so the result can be empty; values can be empty, quoted with a space
// inside, or dotted.
std::string gen_pairs(choices &c, char sep, char ass) {
  std::string s;
  for (unsigned i = 0, n = c.pick(4); i < n; ++i) {
    if (i) s += sep;
    s += c.of(k_keys);
    s += ass;
    static const char *const vals[] = {"v", "1", "", "\"a b\"", "x.y"};
    s += c.of(vals);
  }
  return s;
}

// Declared ahead because gen_value and gen_seq call each other through user-defined types.
std::string gen_value(choices &c, const generated &g, const piece &pc, int depth);

// Literals are copied verbatim and fields get generated values; depth is passed through so nested
// user types stay bounded.
std::string gen_seq(choices &c, const generated &g, const std::vector<piece> &seq, int depth) {
  std::string s;
  for (const piece &pc : seq) s += pc.literal ? pc.text : gen_value(c, g, pc, depth);
  return s;
}

// A value the piece's parser accepts most of the time.
std::string gen_value(choices &c, const generated &g, const piece &pc, int depth) {
  switch (pc.type) {
  case F_WORD: { static const char *const v[] = {"p", "q", "a.b", "k=v", "12", "-", "x"}; return c.of(v); }
  case F_ALPHA: { static const char *const v[] = {"p", "abc", "Q"}; return c.of(v); }
  case F_NUMBER: { static const char *const v[] = {"12", "007", "99999", "0"}; return c.of(v); }
  case F_FLOAT: { static const char *const v[] = {"1.5", "-2", "3", ".", "-", "0.10"}; return c.of(v); }
  case F_HEX: { static const char *const v[] = {"0x1F", "0x", "0xff0"}; return c.of(v); }
  case F_WS: { static const char *const v[] = {" ", "  ", "\t"}; return c.of(v); }
  case F_REST: { static const char *const v[] = {"", "tail text", "k=v"}; return c.of(v); }
  case F_CHARTO:
  case F_CHARSEP: { static const char *const v[] = {"abc", "a b", "x.y"}; return c.of(v); }
  case F_STRINGTO: { static const char *const v[] = {"abc", "a b", "q"}; return c.of(v); }
  case F_QSTRING: { static const char *const v[] = {"\"a b\"", "\"\"", "\"p\""}; return c.of(v); }
  case F_OPQSTRING: { static const char *const v[] = {"abc", "\"a b\"", "\"a\\\"b\"", "-"}; return c.of(v); }
  case F_STRING: {
    static const char *const v[] = {"abc", "\"a b\"", "-", "[x y]", "12", "\"a\"\"b\""};
    return c.of(v);
  }
  case F_IPV4: { static const char *const v[] = {"10.0.0.1", "1.2.3.4"}; return c.of(v); }
  case F_IPV6: { static const char *const v[] = {"::1", "fe80::1", "2001:db8::2"}; return c.of(v); }
  case F_MAC: { static const char *const v[] = {"00:11:22:33:44:55", "aa-bb-cc-dd-ee-ff"}; return c.of(v); }
  case F_D3164: { static const char *const v[] = {"Oct 11 22:14:15", "Jan  1 00:00:00"}; return c.of(v); }
  case F_D5424: {
    static const char *const v[] = {"2003-10-11T22:14:15.003Z", "1985-04-12T23:20:50.52+02:00"};
    return c.of(v);
  }
  case F_DISO: return "2024-01-31";
  case F_T24: return "22:14:15";
  case F_T12: return "10:14:15";
  case F_DUR: { static const char *const v[] = {"1:02:03", "12:00:00"}; return c.of(v); }
  case F_KTS: return "[12345.123456]";
  case F_CISCO: {
    static const char *const v[] = {"outside:10.0.0.1/22", "10.0.0.1/80 (1.2.3.4/5)", "in:1.1.1.1/2(user)"};
    return c.of(v);
  }
  // One value in eight is the deeply nested JSON.
  case F_JSON: return c.one_in(8) ? gen_deep_json(c) : gen_json(c, 0);
  case F_CEE: {
    // Starting at depth 1 allows one fewer level of nesting than a plain json field.
    std::string j = gen_json(c, 1);
    // A scalar or array result is wrapped as {"a":...} so the payload after "@cee:" is always an
    // object, with or without a space after the colon.
    return "@cee:" + std::string(c.one_in(2) ? " " : "") + (j[0] == '{' ? j : "{\"a\":" + j + "}");
  }
  case F_NVL: {
    // A piece built in gen_line has an empty arg, so the defaults of space and "=" apply there.
    const char sep = pc.arg.size() > 0 && pc.arg[0] ? pc.arg[0] : ' ';
    const char ass = pc.arg.size() > 1 && pc.arg[1] ? pc.arg[1] : '=';
    return gen_pairs(c, sep, ass);
  }
  case F_LEA: {
    std::string s;
    // With two keys "a" and "b" this gives "a: v0; b: v1;".
    for (unsigned i = 0, n = 1 + c.pick(3); i < n; ++i)
      s += std::string(i ? " " : "") + c.of(k_keys) + ": v" + std::to_string(i) + ";";
    return s;
  }
  case F_IPT: {
    static const char *const v[] = {"IN=eth0 OUT= PROTO=TCP", "SYN IN=x", "A=1 B=2"};
    return c.of(v);
  }
  // A fixed seven-field header, followed by zero or more key=value extensions.
  case F_CEF: return "CEF:0|V|P|1.0|100|Name|5|" + gen_pairs(c, ' ', '=');
  case F_REPEAT: {
    std::string s;
    // Matches the repeat field built in gen_field, e.g. two items give "0:w0,1:w1".
    for (unsigned i = 0, n = 1 + c.pick(3); i < n; ++i)
      s += std::string(i ? "," : "") + std::to_string(i) + ":w" + std::to_string(i);
    return s;
  }
  // A random replacement piece in gen_line has no text, so its value is the empty string.
  case F_LIT: return pc.arg;
  case F_USER: {
    // A type only refers to types defined before it, so chains always end, and the depth cap keeps
    // them short; pieces without a type index just get "p".
    if (depth > 4 || pc.user < 0) return "p";
    const user_type &t = g.types[static_cast<size_t>(pc.user)];
    // Picks one of the type's alternatives and expands it like a rule.
    return gen_seq(c, g, t.alts[c.pick(t.alts.size())], depth + 1);
  }
  // Never produced by the generator; it falls through to the "p" below.
  case F_COUNT: break;
  }
  return "p";
}

// One field: a name, a type and the options of that type. Rules may use the
// user-defined types defined so far (`n_types`).
piece gen_field(choices &c, size_t n_types) {
  piece pc;
  // The name is chosen before the type, so a given input byte always has the same role.
  const char *name = c.of(k_names);
  // With no user types yet, the pick excludes F_USER. A further one in three swaps in the common
  // shapes instead: word, or else a user type (or json when there are none).
  pc.type = static_cast<ftype>(c.pick(n_types ? F_COUNT : F_USER));
  // The common shapes more often than the rare ones.
  if (c.one_in(3)) pc.type = c.one_in(2) ? F_WORD : (n_types && !c.one_in(3) ? F_USER : F_JSON);
  const std::string n = name;
  // E.g. the name "a.b", the type "char-to" and the options ":," build "%a.b:char-to:,%".
  auto simple = [&](const char *type, const std::string &opts = "") {
    pc.text = "%" + n + ":" + type + opts + "%";
  };
  switch (pc.type) {
  case F_WORD: simple("word"); break;
  case F_ALPHA: simple("alpha"); break;
  case F_NUMBER: {
    static const char *const o[] = {"", "{\"format\":\"number\"}", "{\"maxval\":50}"};
    simple("number", c.of(o));
    break;
  }
  case F_FLOAT: {
    static const char *const o[] = {"", "{\"format\":\"number\"}"};
    simple("float", c.of(o));
    break;
  }
  case F_HEX: {
    static const char *const o[] = {"", "{\"format\":\"number\"}", "{\"maxval\":16}"};
    simple("hexnumber", c.of(o));
    break;
  }
  case F_WS: simple("whitespace"); break;
  case F_REST: simple("rest"); break;
  case F_CHARTO: {
    static const char *const o[] = {",", " ", ":=", "."};
    pc.arg = c.of(o);
    simple("char-to", ":" + pc.arg);
    break;
  }
  case F_CHARSEP: {
    static const char *const o[] = {",", " ", ":="};
    pc.arg = c.of(o);
    simple("char-sep", ":" + pc.arg);
    break;
  }
  case F_STRINGTO: {
    static const char *const o[] = {" x", "::", "ab"};
    pc.arg = c.of(o);
    simple("string-to", ":" + pc.arg);
    break;
  }
  case F_QSTRING: simple("quoted-string"); break;
  case F_OPQSTRING: {
    static const char *const o[] = {"", "{\"escape\":true}"};
    simple("op-quoted-string", c.of(o));
    break;
  }
  case F_STRING: {
    static const char *const o[] = {"",
                                    "{\"quoting.mode\":\"none\"}",
                                    "{\"quoting.mode\":\"required\"}",
                                    "{\"quoting.escape.mode\":\"both\"}",
                                    "{\"matching.mode\":\"lazy\"}",
                                    "{\"option.dashIsEmpty\":true}",
                                    "{\"matching.permitted\":[{\"class\":\"digit\"}]}",
                                    "{\"quoting.char.begin\":\"[\",\"quoting.char.end\":\"]\"}"};
    simple("string", c.of(o));
    break;
  }
  case F_IPV4: simple("ipv4"); break;
  case F_IPV6: simple("ipv6"); break;
  case F_MAC: simple("mac48"); break;
  case F_D3164: {
    static const char *const o[] = {"", "{\"format\":\"timestamp-unix\"}",
                                    "{\"format\":\"timestamp-unix-ms\"}"};
    simple("date-rfc3164", c.of(o));
    break;
  }
  case F_D5424: {
    static const char *const o[] = {"", "{\"format\":\"timestamp-unix\"}",
                                    "{\"format\":\"timestamp-unix-ms\"}"};
    simple("date-rfc5424", c.of(o));
    break;
  }
  case F_DISO: simple("date-iso"); break;
  case F_T24: simple("time-24hr"); break;
  case F_T12: simple("time-12hr"); break;
  case F_DUR: simple("duration"); break;
  case F_KTS: simple("kernel-timestamp"); break;
  case F_CISCO: simple("cisco-interface-spec"); break;
  // One json field in four has the ":skipempty" option.
  case F_JSON: simple("json", c.one_in(4) ? ":skipempty" : ""); break;
  case F_CEE: simple("cee-syslog"); break;
  case F_NVL: {
    static const char *const o[] = {"", "{\"separator\":\",\"}", "{\"assignator\":\":\"}",
                                    "{\"ignore_whitespaces\":true}"};
    // A single index selects both the option and the pair of characters gen_value writes. Index 1
    // gives "," and "=", index 2 gives " " and ":", and the others give " " and "=".
    const unsigned i = c.pick(4);
    pc.arg = i == 1 ? std::string(",=") : i == 2 ? std::string(" :") : std::string(" =");
    simple("name-value-list", o[i]);
    break;
  }
  case F_LEA: simple("checkpoint-lea"); break;
  case F_IPT: simple("v2-iptables"); break;
  case F_CEF: simple("cef"); break;
  case F_REPEAT: {
    // Both inner names are drawn on their own, so they can equal each other or the outer name.
    const std::string inner1 = c.of(k_names), inner2 = c.of(k_names);
    // Each of the two options is added one time in three, independently of the other.
    pc.text = "%{\"name\":" + quoted(n) + ",\"type\":\"repeat\",\"parser\":[{\"type\":\"number\",\"name\":" +
              quoted(inner1) + "},{\"type\":\"literal\",\"text\":\":\"},{\"type\":\"word\",\"name\":" +
              quoted(inner2) + "}],\"while\":{\"type\":\"literal\",\"text\":\",\"}" +
              (c.one_in(3) ? ",\"option.permitMismatchInParser\":true" : "") +
              (c.one_in(3) ? ",\"option.failOnDuplicate\":true" : "") + "}%";
    // Items "N:word" separated by ",", as gen_value makes them.
    break;
  }
  case F_LIT: {
    static const char *const o[] = {"ab", "x", "="};
    pc.arg = c.of(o);
    // The literal field also carries a name, so the name can collide like the other field names.
    pc.text = "%{\"type\":\"literal\",\"text\":" + quoted(pc.arg) + ",\"name\":" + quoted(n) + "}%";
    break;
  }
  case F_USER: {
    // The index is below n_types, so the field only names a type whose type= lines were already
    // written.
    pc.user = static_cast<int>(c.pick(n_types));
    simple(("@t" + std::to_string(pc.user)).c_str());
    break;
  }
  case F_COUNT: break;
  }
  return pc;
}

// An exhausted input gives a single blank.
piece gen_literal(choices &c) {
  static const char *const lits[] = {" ", "x", "x ", ":", "=", ",", " end", "j ", "a"};
  piece pc;
  pc.literal = true;
  pc.text = c.of(lits);
  return pc;
}

std::vector<piece> gen_sample(choices &c, size_t n_types) {
  std::vector<piece> seq;
  // One to four items, each a literal or a field; an exhausted input yields one field and no
  // literal.
  for (unsigned i = 0, n = 1 + c.pick(4); i < n; ++i) {
    if (c.one_in(3))
      seq.push_back(gen_literal(c));
    else {
      // Two fields in a row rarely match anything: put a blank between them.
      if (!seq.empty() && !seq.back().literal && !c.one_in(4)) {
        // The blank is inserted unless a one-in-four draw succeeds, so an exhausted input always
        // inserts it.
        piece blank;
        blank.literal = true;
        blank.text = " ";
        seq.push_back(blank);
      }
      seq.push_back(gen_field(c, n_types));
    }
  }
  return seq;
}

// Literal text and field descriptors are joined with nothing between them, which is the rule body
// as written.
std::string rule_text(const std::vector<piece> &seq) {
  std::string s;
  for (const piece &pc : seq) s += pc.text;
  return s;
}

// The rulebase is written in a fixed order: zero to two user types first, then one to four rules,
// then up to two annotations.
generated gen_rulebase(choices &c) {
  generated g;
  for (unsigned i = 0, n = c.pick(3); i < n; ++i) {
    user_type t;
    t.name = "@t" + std::to_string(i);
    // One alternative, or two when the one-in-three draw succeeds.
    for (unsigned a = 0, na = 1 + (c.one_in(3) ? 1 : 0); a < na; ++a) {
      t.alts.push_back(gen_sample(c, i));
      g.rulebase += "type=" + t.name + ":" + rule_text(t.alts.back()) + "\n";
    }
    g.types.push_back(std::move(t));
  }
  std::vector<std::string> used_tags;
  for (unsigned i = 0, n = 1 + c.pick(4); i < n; ++i) {
    std::vector<piece> seq;
    // Two rules in three after the first reuse an earlier rule's prefix.
    if (!g.rules.empty() && !c.one_in(3)) {
      // A rule that shares a prefix with an earlier one.
      const auto &prev = g.rules[c.pick(g.rules.size())];
      // The prefix length runs from 0 up to the whole earlier rule, so the copy can be that entire
      // rule.
      seq.assign(prev.begin(), prev.begin() + static_cast<long>(c.pick(prev.size() + 1)));
      // An empty prefix is always extended, so no rule has an empty body; a complete prefix left
      // unextended repeats an earlier rule.
      if (seq.empty() || c.one_in(2)) {
        const auto more = gen_sample(c, g.types.size());
        seq.insert(seq.end(), more.begin(), more.end());
      }
    } else {
      seq = gen_sample(c, g.types.size());
    }
    std::string tags;
    // Zero to two tags, which may repeat; with none the line starts with "rule=:".
    for (unsigned t = 0, nt = c.pick(3); t < nt; ++t) {
      const char *tag = c.of(k_tags);
      tags += (t ? "," : "") + std::string(tag);
      // Duplicates are kept, so a tag used more often is more likely to be annotated.
      used_tags.push_back(tag);
    }
    g.rulebase += "rule=" + tags + ":" + rule_text(seq) + "\n";
    g.rules.push_back(std::move(seq));
  }
  // Annotations are only written when some rule has a tag, and they name only tags that were used.
  for (unsigned i = 0, n = used_tags.empty() ? 0 : c.pick(3); i < n; ++i) {
    g.rulebase += "annotate=" + used_tags[c.pick(used_tags.size())] + ":";
    for (unsigned o = 0, no = 1 + c.pick(2); o < no; ++o)
      g.rulebase += std::string(o ? " " : "") + "+" + c.of(k_annot_names) + "=\"v" + std::to_string(o) + "\"";
    g.rulebase += "\n";
  }
  return g;
}

// A line made from one of the rules, sometimes bent so that it matches a
// shorter rule, another alternative, or nothing.
std::string gen_line(choices &c, const generated &g) {
  // gen_rulebase always makes at least one rule, so this pick never indexes an empty vector.
  const auto &seq = g.rules[c.pick(g.rules.size())];
  std::string s;
  // One line in five is cut after 0 to all of its pieces, so it may match a shorter rule that
  // shares the prefix, or no rule at all.
  const size_t cut = c.one_in(5) ? c.pick(seq.size() + 1) : seq.size();
  for (size_t i = 0; i < cut; ++i) {
    const piece &pc = seq[i];
    if (pc.literal)
      s += pc.text;
    else if (c.one_in(8)) {
      piece other;
      other.type = static_cast<ftype>(c.pick(F_USER));
      s += gen_value(c, g, other, 0);
    } else
      s += gen_value(c, g, pc, 0);
  }
  // One line in eight gets a stray tail after its last piece.
  if (c.one_in(8)) {
    static const char *const tails[] = {" ", "x", " tail", "=", ","};
    s += c.of(tails);
  }
  return s;
}

// Cumulative over the whole process; by_status has one slot per possible value of the masked
// status.
struct stats {
  unsigned long inputs = 0, loaded = 0, compiled = 0, lines = 0;
  unsigned long by_status[16] = {};
};
stats g_stats;
bool g_print_stats = false;
bool g_dump = false;
// Created once in LLVMFuzzerInitialize and shared by every check_line call.
fjson_tokener *g_tok = nullptr;

// Discards load messages; rulebases that fail to load are expected and are just skipped.
void quiet(void *, const char *, size_t) {}

void print_stats() {
  fprintf(stderr,
          "engines_rulebase_fuzz: %lu inputs, %lu rulebases loaded, %lu compiled by VaderAD, %lu lines:",
          g_stats.inputs, g_stats.loaded, g_stats.compiled, g_stats.lines);
  // Only statuses with a nonzero count are printed.
  for (int s = 0; s < 16; ++s)
    if (g_stats.by_status[s])
      fprintf(stderr, " %s %lu", vdr_status_name(static_cast<vdr_status>(s)), g_stats.by_status[s]);
  fprintf(stderr, "\n");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_tok = fjson_tokener_new();
  // Nothing can be checked without the tokener, so the run stops here.
  if (!g_tok) abort();
  const char *s = getenv("VELDRA_FUZZ_STATS");
  // Any non-empty value turns the option on, as with VELDRA_FUZZ_DUMP below.
  g_print_stats = s && *s;
  if (g_print_stats) atexit(print_stats);
  const char *d = getenv("VELDRA_FUZZ_DUMP");
  g_dump = d && *d;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The rulebase consumes the front of the input; the bytes left over choose how many lines there
  // are and what they hold.
  choices c{data, data + size};
  const generated g = gen_rulebase(c);
  ++g_stats.inputs;
  // A fresh context for each input, freed at the end whether or not the rulebase loaded.
  ln_ctx ctx = ln_initCtx();
  if (!ctx) abort();
  ln_setErrMsgCB(ctx, quiet, nullptr);
  // Turbo is requested in strict mode, and ln_turbo_is_available below tells whether it compiled.
  ln_setCtxOpts(ctx, LN_CTXOPT_TURBO | LN_CTXOPT_TURBO_STRICT);
  // A return of 0 means the rulebase loaded; anything else skips this input.
  if (ln_loadSamplesFromString(ctx, g.rulebase.c_str()) == 0) {
    ++g_stats.loaded;
    if (ln_turbo_is_available(ctx)) {
      ++g_stats.compiled;
      // The note is held while the lines run, so that a finding can print the rulebase, with the
      // version header the loaded text lacks.
      engines_fuzz::context_note() = "rulebase:\nversion=2\n" + g.rulebase;
      if (g_dump) fprintf(stderr, "%s", engines_fuzz::context_note().c_str());
      // One to six lines per rulebase.
      for (unsigned i = 0, n = 1 + c.pick(6); i < n; ++i) {
        const std::string line = gen_line(c, g);
        const vdr_status st = engines_fuzz::check_line(ctx, g_tok, line);
        if (g_dump) fprintf(stderr, "  %s: %s\n", vdr_status_name(st), line.c_str());
        ++g_stats.lines;
        // Masking with 15 keeps the index inside the 16 slots.
        ++g_stats.by_status[static_cast<unsigned>(st) & 15u];
      }
      // Cleared so that a finding from a later input is not reported with this rulebase.
      engines_fuzz::context_note().clear();
    }
  }
  ln_exitCtx(ctx);
  return 0;
}
