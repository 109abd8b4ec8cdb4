// Emission: each rule document becomes selection records, one predicate per
// field value (modifiers applied, wildcards and windash spelled out), its
// condition tokens and its rule record; then the routing buckets and the
// image.
#include <arpa/inet.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sigma/compile_model.h"
#include "sigma/sigma_clauses.h"

namespace sg_cc {

// Severity and score from the level.
int level_sev(std::string_view level) {
  if (level == "informational") return 0;
  if (level == "low") return 1;
  if (level == "high") return 3;
  if (level == "critical") return 4;
  return 2;
}
const uint16_t level_score[5] = {5, 10, 20, 35, 50};

uint8_t bake_verdict(const sg_doc &d) {
  if (d.verdict == "benign") return SIGMA_VERDICT_BENIGN;
  if (d.verdict == "escalate") return SIGMA_VERDICT_ESCALATE;
  if (!d.verdict.empty()) return SIGMA_VERDICT_ALERT;
  return d.level == "informational" ? SIGMA_VERDICT_BENIGN : SIGMA_VERDICT_ALERT;
}


// Appends to the pool; the pool's limit is a compile error, named after the
// document whose text did not fit (d null: a routing key).
uint32_t pool_add(sg_b &b, std::string_view s, bool nul, const sg_doc *d, int line) {
  if (b.pool.size() + s.size() + (nul ? 1 : 0) > SG_MAX_POOL) {
    if (!d) throw compile_error("string pool full" + limit_text(SG_MAX_POOL));
    doc_fail(*d, line, "string pool full" + limit_text(SG_MAX_POOL));
  }
  uint32_t off = static_cast<uint32_t>(b.pool.size());
  b.pool.append(s);
  if (nul) b.pool.push_back('\0');
  return off;
}

uint32_t field_id(sg_b &b, const std::string &name, const sg_doc &d, int line) {
  auto it = b.field_index.find(name);
  if (it != b.field_index.end()) return it->second;
  if (b.fields.size() >= SG_MAX_FIELD_NAMES)
    doc_fail(d, line, "too many field names" + limit_text(SG_MAX_FIELD_NAMES));
  uint32_t off = pool_add(b, name, true, &d, line);
  b.fields.push_back({off, static_cast<uint32_t>(name.size())});
  uint32_t id = static_cast<uint32_t>(b.fields.size() - 1);
  b.field_index.emplace(name, id);
  return id;
}

// The field a key's predicates test: keywords (no field name) test any.
uint16_t pred_field(sg_b &b, const field_mod &fm, const sg_doc &d, int line) {
  if (fm.field.empty()) return SIGMA_ANY_FIELD;
  return static_cast<uint16_t>(field_id(b, fm.field, d, line));
}

// Literal values, titles and technique ids; not de-duplicated.
uint32_t value_id(sg_b &b, std::string_view v, const sg_doc &d, int line) {
  if (b.values.size() >= UINT32_MAX - 1) doc_fail(d, line, "value table full");
  uint32_t off = pool_add(b, v, false, &d, line);
  b.values.push_back({off, static_cast<uint32_t>(v.size())});
  return static_cast<uint32_t>(b.values.size() - 1);
}


// A network prefix "address/bits", de-duplicated in the builder.
uint32_t add_cidr(sg_b &b, const sg_doc &d, const sg_pair &p, const std::string &v) {
  auto bad = [&](const std::string &why) {
    doc_fail(d, p.line, "key '" + p.key + "': " + why + " ('" + v + "')");
  };
  if (v.empty()) bad("empty cidr");
  size_t slash = v.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == v.size())
    bad("cidr needs address/prefix");
  std::string addr = v.substr(0, slash);
  if (addr.size() >= 128) bad("cidr address too long");
  const bool v6 = addr.find(':') != std::string::npos;
  const unsigned max = v6 ? 128 : 32;
  const char *fam_err = v6 ? "invalid ipv6 cidr" : "invalid ipv4 cidr";
  unsigned prefix = 0;
  std::string_view bits = std::string_view(v).substr(slash + 1);
  if (bits.size() > 3) bad(fam_err);
  for (char c : bits) {
    if (c < '0' || c > '9') bad(fam_err);
    prefix = prefix * 10 + static_cast<unsigned>(c - '0');
  }
  if (prefix > max) bad(fam_err);
  sigma_cidr_t c{};
  c.family = v6 ? 6 : 4;
  c.prefix = static_cast<uint8_t>(prefix);
  if (inet_pton(v6 ? AF_INET6 : AF_INET, addr.c_str(), c.net) != 1) bad(fam_err);
  for (unsigned i = 0; i < 16; ++i) {
    unsigned keep = prefix > i * 8 ? std::min(8u, prefix - i * 8) : 0;
    c.net[i] &= static_cast<uint8_t>(keep == 8 ? 0xFF : (0xFF00 >> keep) & 0xFF);
  }
  std::string key(reinterpret_cast<const char *>(&c), sizeof c);
  auto it = b.cidr_index.find(key);
  if (it != b.cidr_index.end()) return it->second;
  if (b.cidrs.size() >= SG_MAX_CIDRS) bad("too many cidrs" + limit_text(SG_MAX_CIDRS));
  b.cidrs.push_back(c);
  uint32_t id = static_cast<uint32_t>(b.cidrs.size() - 1);
  b.cidr_index.emplace(std::move(key), id);
  return id;
}

// Checks that a pattern compiles, so that no predicate is dropped at load.
void check_regex(const sg_doc &d, const sg_pair &p, const std::string &pat, bool caseless) {
  int code = 0;
  PCRE2_SIZE off = 0;
  pcre2_code *re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pat.data()), pat.size(),
                                 PCRE2_NEVER_BACKSLASH_C | (caseless ? PCRE2_CASELESS : 0), &code,
                                 &off, nullptr);
  if (re) {
    pcre2_code_free(re);
    return;
  }
  if (code == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
  PCRE2_UCHAR msg[256];
  pcre2_get_error_message(code, msg, sizeof msg);
  doc_fail(d, p.line,
           "key '" + p.key + "': invalid regular expression: " +
               reinterpret_cast<const char *>(msg) + " at offset " + std::to_string(off));
}

// One piece of a Sigma string value: a literal byte or an unescaped wildcard.
struct vpiece {
  char c;
  bool wild;
};

// Reads the Sigma escapes: "\*", "\?" and "\\" stand for the character; any
// other backslash is itself; an unescaped '*' or '?' is a wildcard.
std::vector<vpiece> read_sigma_string(std::string_view s) {
  std::vector<vpiece> out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '*' || s[i + 1] == '?' || s[i + 1] == '\\')) {
      out.push_back({s[++i], false});
    } else {
      out.push_back({c, c == '*' || c == '?'});
    }
  }
  return out;
}

constexpr size_t kMaxPattern = 1300;

// What windash lets a '-' or a '/' stand for: either, the en dash, the em
// dash and the horizontal bar (U+2013, U+2014, U+2015 in UTF-8). Windows
// reads "/HideWMP" and "-HideWMP" alike, so a rule may write either.
const char *const kDashes[] = {"-", "/", "\xE2\x80\x93", "\xE2\x80\x94", "\xE2\x80\x95"};
constexpr const char *kDashClass = "(?:-|/|\xE2\x80\x93|\xE2\x80\x94|\xE2\x80\x95)";
// Up to this many dashes a windash value becomes its spelled-out variants
// (5 per dash, plain literals the prefilter can use); beyond, one pattern.
constexpr size_t kWindashSpelled = 2;

// The windash variants of a value; every '-' or '/'
// varies independently. Empty when the value has too many to spell out.
std::vector<std::string> windash_variants(const std::string &v) {
  std::vector<std::string> segs; // the text between the dashes
  for (size_t from = 0;;) {
    size_t at = v.find_first_of("-/", from);
    segs.push_back(v.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) break;
    from = at + 1;
  }
  size_t dashes = segs.size() - 1;
  if (dashes > kWindashSpelled) return {};
  size_t n = 1;
  for (size_t i = 0; i < dashes; ++i) n *= std::size(kDashes);
  std::vector<std::string> out;
  for (size_t k = 0; k < n; ++k) {
    std::string s = segs[0];
    for (size_t i = 1, code = k; i < segs.size(); ++i, code /= std::size(kDashes))
      s += kDashes[code % std::size(kDashes)], s += segs[i];
    out.push_back(std::move(s));
  }
  return out;
}

// ---- value encodings ------------------------------------------------------

// The value as UTF-16 (little or big endian, with or without the byte order
// mark), from its UTF-8.
std::string to_utf16(const sg_doc &d, const sg_pair &p, std::string_view v, bool be, bool bom) {
  std::string out;
  auto unit = [&](uint32_t u) {
    char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
    out += be ? hi : lo;
    out += be ? lo : hi;
  };
  if (bom) unit(0xFEFF);
  for (size_t i = 0; i < v.size();) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > v.size())
      doc_fail(d, p.line, "key '" + p.key + "': the value is not valid UTF-8");
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      const unsigned char cc = static_cast<unsigned char>(v[i + k]);
      if ((cc & 0xC0) != 0x80) doc_fail(d, p.line, "key '" + p.key + "': the value is not valid UTF-8");
      cp = (cp << 6) | (cc & 0x3F);
    }
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 | (cp >> 10));
      unit(0xDC00 | (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

std::string to_base64(std::string_view v) {
  static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= v.size(); i += 3) {
    uint32_t x = static_cast<uint32_t>(static_cast<unsigned char>(v[i])) << 16 |
                 static_cast<uint32_t>(static_cast<unsigned char>(v[i + 1])) << 8 |
                 static_cast<unsigned char>(v[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += abc[(x >> k) & 63];
  }
  if (size_t rest = v.size() - i) {
    uint32_t x = static_cast<uint32_t>(static_cast<unsigned char>(v[i])) << 16;
    if (rest == 2) x |= static_cast<uint32_t>(static_cast<unsigned char>(v[i + 1])) << 8;
    out += abc[(x >> 18) & 63];
    out += abc[(x >> 12) & 63];
    out += rest == 2 ? abc[(x >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The value as it reads inside base64 text wherever it starts: encoded
// after 0, 1 and 2 bytes of anything, less the characters those bytes (and
// the unknown bytes after the value) take part in.
std::vector<std::string> base64_offsets(const sg_doc &d, const sg_pair &p, std::string_view v) {
  static const size_t lead[3] = {0, 2, 3}, trail[3] = {0, 3, 2};
  std::vector<std::string> out;
  for (size_t i = 0; i < 3; ++i) {
    std::string e = to_base64(std::string(i, ' ') + std::string(v));
    size_t cut = trail[(v.size() + i) % 3];
    if (e.size() <= lead[i] + cut)
      doc_fail(d, p.line, "key '" + p.key + "': the value is too short to be found at every "
                          "base64 offset (2 bytes at least)");
    std::string s = e.substr(lead[i], e.size() - lead[i] - cut);
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  }
  return out;
}

// The value's encodings applied in order: the literals a text comparison
// then looks for, each written with Sigma's escapes so that none of its
// bytes reads as a wildcard. A value with wildcards cannot be encoded.
std::vector<std::string> encoded_variants(const sg_doc &d, const sg_pair &p, const field_mod &fm) {
  std::string plain;
  for (const vpiece &q : read_sigma_string(p.val)) {
    if (q.wild)
      doc_fail(d, p.line, "key '" + p.key + "': a value with wildcards cannot be encoded ('" +
                              fm.chain + "')");
    plain += q.c;
  }
  std::vector<std::string> vals{plain};
  for (field_mod::encoding e : fm.encodings) {
    std::vector<std::string> next;
    for (const std::string &v : vals) {
      switch (e) {
      case field_mod::UTF16LE: next.push_back(to_utf16(d, p, v, false, false)); break;
      case field_mod::UTF16BE: next.push_back(to_utf16(d, p, v, true, false)); break;
      case field_mod::UTF16: next.push_back(to_utf16(d, p, v, false, true)); break;
      case field_mod::BASE64: next.push_back(to_base64(v)); break;
      case field_mod::BASE64OFFSET:
        for (std::string &o : base64_offsets(d, p, v)) next.push_back(std::move(o));
        break;
      }
    }
    vals.swap(next);
  }
  for (std::string &v : vals) {
    std::string esc;
    for (char c : v) {
      if (c == '*' || c == '?' || c == '\\') esc += '\\';
      esc += c;
    }
    // A value of the longest kind, made wide and then base64, stays inside.
    static_assert(SG_MAX_ENCODED >= (SG_MAX_VALUE * 2 + 2) * 4 / 3 + 4);
    if (esc.size() > SG_MAX_ENCODED)
      doc_fail(d, p.line, "key '" + p.key + "': the encoded value is longer than " +
                              std::to_string(SG_MAX_ENCODED) + " characters" +
                              limit_text(SG_MAX_ENCODED));
    v.swap(esc);
  }
  return vals;
}

// The operator and value of a string comparison. The modifier's own
// wildcards (contains, startswith, endswith) are flags beside the value, so
// they never meet the value's escapes.
//
// With dash_class every '-' of the value matches any of the dashes windash
// accepts, which only a regular expression can say.
void emit_string(sg_b &b, const sg_doc &d, const sg_pair &p, const std::string &v,
                 sigma_pred_t &pr, bool dash_class) {
  bool lead = pr.op == SIGMA_OP_CONTAINS || pr.op == SIGMA_OP_ENDSWITH;
  bool trail = pr.op == SIGMA_OP_CONTAINS || pr.op == SIGMA_OP_STARTSWITH;
  std::vector<vpiece> pcs = read_sigma_string(v);
  size_t from = 0, to = pcs.size();
  if (to > from && pcs[from].wild && pcs[from].c == '*') lead = true, ++from;
  if (to > from && pcs[to - 1].wild && pcs[to - 1].c == '*') trail = true, --to;
  bool wild = false;
  for (size_t i = from; i < to; ++i) wild |= pcs[i].wild || (dash_class && (pcs[i].c == '-' || pcs[i].c == '/'));
  std::string out;
  if (wild) {
    out = lead ? "^.*" : "^";
    for (size_t i = from; i < to; ++i) {
      const vpiece &q = pcs[i];
      unsigned char c = static_cast<unsigned char>(q.c);
      if (q.wild) out += q.c == '*' ? ".*" : ".";
      else if (dash_class && (q.c == '-' || q.c == '/')) out += kDashClass;
      else if (isalnum(c) || c == '_') out += q.c;
      else out += '\\', out += q.c;
    }
    out += trail ? ".*$" : "$";
    pr.op = SIGMA_OP_RE;
    if (out.size() > kMaxPattern)
      doc_fail(d, p.line, "key '" + p.key + "': value too long" + limit_text(kMaxPattern));
    check_regex(d, p, out, !(pr.flags & SIGMA_PF_CASE));
  } else {
    for (size_t i = from; i < to; ++i) out += pcs[i].c;
    pr.op = lead && trail ? SIGMA_OP_CONTAINS
            : lead        ? SIGMA_OP_ENDSWITH
            : trail       ? SIGMA_OP_STARTSWITH
                          : SIGMA_OP_EQ;
  }
  pr.value_id = value_id(b, out, d, p.line);
}

void emit_value(sg_b &b, const sg_doc &d, const sg_pair &p, const field_mod &fm,
                sigma_pred_t &pr) {
  std::string v = p.val;
  if (fm.fieldref) {
    // The other field's name; the evaluator compares the two values.
    if (v.empty()) doc_fail(d, p.line, "key '" + p.key + "': fieldref names no field");
    pr.value_id = field_id(b, v, d, p.line);
    return;
  }
  if (fm.mods.expand && !p.expanded) {
    if (v.size() < 2 || v.front() != '%' || v.back() != '%')
      doc_fail(d, p.line, "key '" + p.key + "': |expand value is not a %placeholder%");
    std::string name = v.substr(1, v.size() - 2);
    if (name != "agg_egress")
      doc_fail(d, p.line, "key '" + p.key + "': unresolved |expand placeholder: " + name);
    v = "255.255.255.255/32";
  }
  switch (pr.op) {
  case SIGMA_OP_EXISTS: {
    std::string l = v;
    for (char &c : l) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (l == "false") pr.flags ^= SIGMA_PF_NEGATE;
    else if (l != "true")
      doc_fail(d, p.line, "key '" + p.key + "': exists takes true or false, not '" + v + "'");
    pr.flags &= static_cast<uint8_t>(~SIGMA_PF_CASE);
    return;
  }
  case SIGMA_OP_GT:
  case SIGMA_OP_GTE:
  case SIGMA_OP_LT:
  case SIGMA_OP_LTE:
    if (!parse_int64(v, pr.ival))
      doc_fail(d, p.line,
               "key '" + p.key + "': '" + v + "' is not a whole number in the 64-bit range");
    return;
  case SIGMA_OP_RE: {
    std::string pat = fm.mods.re_m && fm.mods.re_s ? "(?ms)"
                      : fm.mods.re_m               ? "(?m)"
                      : fm.mods.re_s               ? "(?s)"
                                                   : "";
    pat += v;
    if (pat.size() > SG_MAX_REGEX)
      doc_fail(d, p.line, "key '" + p.key + "': regex too long" + limit_text(SG_MAX_REGEX));
    check_regex(d, p, pat, !(pr.flags & SIGMA_PF_CASE));
    pr.value_id = value_id(b, pat, d, p.line);
    return;
  }
  case SIGMA_OP_CIDR:
    pr.value_id = add_cidr(b, d, p, v);
    return;
  default:
    emit_string(b, d, p, v, pr, fm.windash);
  }
}


// Routing keys of a rule: each logsource value under the name of what it
// says ("product:linux", "service:sshd", "category:process_creation"). An
// event is checked against them, never selected by them: a rule is skipped
// only when the event declares a source or category that contradicts its
// logsource (sigma_match.h), so the keys keep what each value means.
//
// A category names the kinds of event the rule reads. Events name theirs in
// ECS words (event.category), so a Sigma category is filed with the ECS
// category it belongs to; a category of neither vocabulary cannot be told to
// contradict an event and files nothing.
struct route_row {
  const char *token, *category;
};
const route_row logsource_category[] = {
    {"webserver", "web"},
    {"proxy", "web"},
    {"firewall", "network"},
    {"network_connection", "network"},
    {"zeek", "network"},
    {"dns", "dns"},
    {"dns", "network"},
    {"dns_query", "dns"},
    {"dns_query", "network"},
    {"ids", "intrusion_detection"},
    {"ps_script", "process"},
    {"smtp", "email"},
    {"mail", "email"},
    {"process_creation", "process"},
    {"process_access", "process"},
    {"process_termination", "process"},
    {"ps_module", "process"},
    {"ps_classic_start", "process"},
    {"file_event", "file"},
    {"file_access", "file"},
    {"file_change", "file"},
    {"file_delete", "file"},
    {"file_rename", "file"},
    {"image_load", "library"},
    {"driver_load", "driver"},
    {"registry_event", "registry"},
    {"registry_add", "registry"},
    {"registry_set", "registry"},
    {"registry_delete", "registry"},
    {"antivirus", "malware"},
};

// The values of ECS event.category.
const char *const ecs_categories[] = {
    "api",     "authentication", "configuration", "database", "driver", "email",
    "file",    "host",           "iam",           "intrusion_detection", "library",
    "malware", "network",        "package",       "process",  "registry", "session",
    "threat",  "vulnerability",  "web"};

std::vector<std::string> bucket_keys(const sg_doc &d) {
  std::vector<std::string> keys;
  auto add = [&](const std::string &k) {
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  };
  if (!d.log_category.empty()) {
    const std::string &c = d.log_category;
    for (const char *e : ecs_categories)
      if (c == e) add(SIGMA_ROUTE_CATEGORY + c);
    for (const route_row &r : logsource_category)
      if (c == r.token) {
        add(SIGMA_ROUTE_CATEGORY + c);
        add(SIGMA_ROUTE_CATEGORY + std::string(r.category));
      }
  }
  if (!d.log_service.empty()) keys.push_back(SIGMA_ROUTE_SERVICE + d.log_service);
  if (!d.log_product.empty()) keys.push_back(SIGMA_ROUTE_PRODUCT + d.log_product);
  if (keys.empty()) keys.push_back("");
  return keys;
}

// One selection record and its predicates.
void emit_selection(sg_b &b, const sg_doc &d, const sg_sel &s) {
  // Every key of a mapping is one group, and the groups are ANDed: two
  // keys on one field ("f|contains: a" beside "f|endswith: b") must both
  // hold. The values of one key (its list items) are the alternatives of
  // its group, laid out together so the evaluator reads them as one run.
  // A mapping holds each key once, so the key as written names its group.
  std::vector<std::string> names;
  std::vector<std::pair<uint16_t, sigma_pred_t>> preds;
  for (const sg_pair &p : s.kv) {
    field_mod fm = parse_field_mod(d, p);
    // With "all" every value must hold: each opens a group of its own (a
    // name no key can have keeps it apart from the other groups).
    std::string group_name = fm.all ? "|all" + std::to_string(&p - s.kv.data()) : p.key;
    size_t g = std::find(names.begin(), names.end(), group_name) - names.begin();
    if (g == names.size()) {
      if (names.size() >= SG_MAX_FIELDS_PER_SEL)
        doc_fail(d, p.line, "too many keys in a selection" + limit_text(SG_MAX_FIELDS_PER_SEL));
      names.push_back(group_name);
    }
    sigma_pred_t pr{};
    pr.group_id = static_cast<uint16_t>(g);
    pr.op = fm.op;
    pr.flags = fm.flags;
    pr.value_id = SIGMA_NONE;
    // The field name enters the pool after the value, as it always has, so
    // images of unchanged rules stay byte for byte the same.
    if (p.null) {
      // A null value means the field is absent; with "not", present.
      pr.op = SIGMA_OP_EXISTS;
      pr.flags = static_cast<uint8_t>((fm.flags & SIGMA_PF_NEGATE) ^ SIGMA_PF_NEGATE);
      pr.field_id = pred_field(b, fm, d, p.line);
      preds.emplace_back(pr.group_id, pr);
      continue;
    }
    std::vector<std::string> variants;
    if (!fm.encodings.empty()) variants = encoded_variants(d, p, fm);
    else if (fm.windash) variants = windash_variants(p.val);
    if (fm.encodings.empty() && variants.size() <= 1) {
      // No dash, or too many to spell out (emit_string then writes a pattern).
      emit_value(b, d, p, fm, pr);
      pr.field_id = pred_field(b, fm, d, p.line);
      preds.emplace_back(pr.group_id, pr);
      continue;
    }
    // Each spelling (or encoding) is one more alternative in the value's
    // group.
    field_mod plain = fm;
    plain.windash = false;
    plain.encodings.clear();
    size_t first = preds.size();
    for (const std::string &v : variants) {
      sg_pair vp = p;
      vp.val = v;
      sigma_pred_t vpr = pr;
      emit_value(b, d, vp, plain, vpr);
      preds.emplace_back(vpr.group_id, vpr);
    }
    uint16_t fid = pred_field(b, fm, d, p.line);
    for (size_t i = first; i < preds.size(); ++i) preds[i].second.field_id = fid;
  }
  std::stable_sort(preds.begin(), preds.end(),
                   [](const auto &x, const auto &y) { return x.first < y.first; });
  if (b.preds.size() + preds.size() > SG_MAX_PREDS)
    doc_fail(d, s.line, "too many predicates" + limit_text(SG_MAX_PREDS));
  sigma_sel_t sr{static_cast<uint32_t>(b.preds.size()), static_cast<uint32_t>(preds.size())};
  for (auto &gp : preds) b.preds.push_back(gp.second);
  b.sels.push_back(sr);
}

// Whether a key of the rule names the field.
bool rule_names(const sg_doc &d, const std::string &field) {
  for (const sg_sel &s : d.sels)
    for (const sg_pair &p : s.kv)
      if (p.key.substr(0, p.key.find('|')) == field) return true;
  return false;
}

// The rule's condition limited to the events its Windows logsource names
// (tokens in postfix order, selections relative to the rule's first): an
// event without EventID, or with one of a variant that maps none of the
// rule's fields, is read by the condition as written; an event of a variant
// that does map one (Security 4688: Image is NewProcessName) by a copy of the
// selections with those fields renamed. Adds the guard selections and the
// copies to the builder.
void limit_to_logsource(sg_b &b, const sg_doc &d, const sigma_rule_t &r,
                        const std::vector<const ls_variant *> &variants,
                        std::vector<sigma_ctok_t> &toks) {
  auto sel_tok = [&](uint32_t kind, uint32_t sel) {
    sigma_ctok_t t{};
    t.kind = uint8_t(kind);
    t.sel_idx = sel;
    return t;
  };
  // A guard selection: an event of the variant (one of its EventIDs, and
  // its channel when the event names one), or without EventID at all.
  auto guard = [&](const ls_variant *v) {
    sg_sel g;
    g.name = "EventID";
    g.line = d.line;
    auto add = [&](const char *key, const std::string &val, bool null) {
      sg_pair p;
      p.key = key;
      p.val = val;
      p.null = null;
      p.line = d.line;
      g.kv.push_back(std::move(p));
    };
    if (!v) add("EventID", "", true);
    else {
      for (const std::string &id : v->event_ids) add("EventID", id, false);
      if (!v->channels.empty()) add("Channel", "", true);
      for (const std::string &ch : v->channels) add("Channel", ch, false);
    }
    const uint32_t at = uint32_t(b.sels.size()) - r.sel_start;
    emit_selection(b, d, g);
    return at;
  };
  if (toks.empty()) // no condition: every selection
    for (uint32_t i = 0; i < d.sels.size(); i++) {
      toks.push_back(sel_tok(SIGMA_C_SEL, i));
      if (i) toks.push_back(sel_tok(SIGMA_C_AND, 0));
    }
  std::vector<const ls_variant *> plain, mapped;
  for (const ls_variant *v : variants) {
    bool maps = false;
    for (const auto &[from, to] : v->fieldmap) maps |= rule_names(d, from);
    (maps ? mapped : plain).push_back(v);
  }
  std::vector<sigma_ctok_t> out;
  out.push_back(sel_tok(SIGMA_C_SEL, guard(nullptr)));
  for (const ls_variant *v : plain) {
    out.push_back(sel_tok(SIGMA_C_SEL, guard(v)));
    out.push_back(sel_tok(SIGMA_C_OR, 0));
  }
  out.insert(out.end(), toks.begin(), toks.end());
  out.push_back(sel_tok(SIGMA_C_AND, 0));
  for (const ls_variant *v : mapped) {
    sg_doc dm = d;
    for (sg_sel &s : dm.sels)
      for (sg_pair &p : s.kv) {
        const size_t bar = p.key.find('|');
        const std::string field = p.key.substr(0, bar);
        for (const auto &[from, to] : v->fieldmap)
          if (field == from) p.key = to + (bar == std::string::npos ? "" : p.key.substr(bar));
      }
    const uint32_t first = uint32_t(b.sels.size()) - r.sel_start;
    for (const sg_sel &s : dm.sels) emit_selection(b, dm, s);
    std::vector<sigma_ctok_t> tm;
    if (!d.condition.empty()) compile_condition(dm, tm);
    else tm.assign(toks.begin(), toks.end());
    for (sigma_ctok_t &t : tm)
      if (t.kind == SIGMA_C_SEL) t.sel_idx += first;
    out.push_back(sel_tok(SIGMA_C_SEL, guard(v)));
    out.insert(out.end(), tm.begin(), tm.end());
    out.push_back(sel_tok(SIGMA_C_AND, 0));
    out.push_back(sel_tok(SIGMA_C_OR, 0));
  }
  toks.swap(out);
}

// Emits one rule document into the builder.
void emit_rule(sg_b &b, const sg_doc &d) {
  if (d.sels.empty()) doc_fail(d, d.line, "detection has no selections");
  if (b.rules.size() >= SG_MAX_RULES)
    doc_fail(d, d.line, "too many rules" + limit_text(SG_MAX_RULES));
  if (b.sels.size() + d.sels.size() > SG_MAX_SELS)
    doc_fail(d, d.line, "too many selections" + limit_text(SG_MAX_SELS));
  sigma_rule_t r{};
  r.rule_id = static_cast<uint32_t>(b.rules.size() + 1);
  r.sel_start = static_cast<uint32_t>(b.sels.size());
  r.sel_count = static_cast<uint32_t>(d.sels.size());
  for (const sg_sel &s : d.sels) emit_selection(b, d, s);
  std::vector<sigma_ctok_t> toks;
  if (!d.condition.empty()) compile_condition(d, toks);
  if (const auto variants = windows_variants(d); !variants.empty()) {
    limit_to_logsource(b, d, r, variants, toks);
    r.sel_count = static_cast<uint32_t>(b.sels.size()) - r.sel_start;
    if (b.sels.size() > SG_MAX_SELS)
      doc_fail(d, d.line, "too many selections" + limit_text(SG_MAX_SELS));
  }
  if (b.cond.size() + toks.size() > SG_MAX_COND_TOKENS)
    doc_fail(d, d.condition_line, "condition too long" + limit_text(SG_MAX_COND_TOKENS));
  r.cond_start = static_cast<uint32_t>(b.cond.size());
  r.cond_count = static_cast<uint32_t>(toks.size());
  b.cond.insert(b.cond.end(), toks.begin(), toks.end());
  int sev = level_sev(d.level);
  r.severity = static_cast<uint8_t>(sev);
  r.score_x100 = level_score[sev];
  r.verdict = bake_verdict(d);
  r.name_id = d.title.empty() ? SIGMA_NONE : value_id(b, d.title, d, d.line);
  r.mitre_id = d.mitre.empty() ? SIGMA_NONE : value_id(b, d.mitre, d, d.line);
  b.rules.push_back(r);
  b.rule_keys.push_back(bucket_keys(d));
}

// Lays out the routing buckets once every rule is known: keys in order of
// first use, each bucket's rule positions one contiguous run.
void rebuild_buckets(sg_b &b) {
  std::vector<std::string> keys;
  std::unordered_map<std::string, size_t> at;
  std::vector<uint32_t> count;
  for (const auto &rk : b.rule_keys)
    for (const std::string &k : rk) {
      auto it = at.find(k);
      if (it == at.end()) {
        it = at.emplace(k, keys.size()).first;
        keys.push_back(k);
        count.push_back(0);
      }
      ++count[it->second];
    }
  uint32_t start = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    uint32_t off = pool_add(b, keys[i], false, nullptr, 0);
    b.bkeys.push_back({off, static_cast<uint32_t>(keys[i].size())});
    b.buckets.push_back({start, 0});
    start += count[i];
  }
  b.bucket_idx.assign(start, 0);
  for (size_t r = 0; r < b.rule_keys.size(); ++r)
    for (const std::string &k : b.rule_keys[r]) {
      sigma_bucket_t &bk = b.buckets[at[k]];
      b.bucket_idx[bk.idx_start + bk.idx_count++] = static_cast<uint32_t>(r);
    }
}


char *sidecar_json(const sg_b &b) {
  json_text j;
  j.raw("{\"n_rules\":").num(static_cast<long long>(b.rules.size()));
  j.raw(",\"n_preds\":").num(static_cast<long long>(b.preds.size()));
  j.raw(",\"n_sels\":").num(static_cast<long long>(b.sels.size())).raw(",\"rules\":[");
  for (size_t i = 0; i < b.rules.size(); ++i)
    (i ? j.raw(",") : j).raw("{\"id\":").num(b.rules[i].rule_id).raw("}");
  j.raw("]}");
  return j.release();
}

void builder_serialize(const sg_b &b, uint8_t **out, size_t *n) {
  sigma_db_t db{};
  db.fields = b.fields.data();
  db.n_fields = static_cast<uint32_t>(b.fields.size());
  db.values = b.values.data();
  db.n_values = static_cast<uint32_t>(b.values.size());
  db.preds = b.preds.data();
  db.n_preds = static_cast<uint32_t>(b.preds.size());
  db.sels = b.sels.data();
  db.n_sels = static_cast<uint32_t>(b.sels.size());
  db.cond = b.cond.data();
  db.n_cond = static_cast<uint32_t>(b.cond.size());
  db.rules = b.rules.data();
  db.n_rules = static_cast<uint32_t>(b.rules.size());
  db.cidrs = b.cidrs.data();
  db.n_cidrs = static_cast<uint32_t>(b.cidrs.size());
  db.strpool = b.pool.data();
  db.strpool_len = static_cast<uint32_t>(b.pool.size());
  db.bucket_keys = b.bkeys.empty() ? nullptr : b.bkeys.data();
  db.n_buckets = static_cast<uint32_t>(b.buckets.size());
  db.buckets = b.buckets.empty() ? nullptr : b.buckets.data();
  db.bucket_idx = b.bucket_idx.empty() ? nullptr : b.bucket_idx.data();
  db.n_bucket_idx = static_cast<uint32_t>(b.bucket_idx.size());
  db.av_bucket = SIGMA_NONE;
  db.cat_field_id = SIGMA_NONE;
  // The prefilter sections: each rule's necessary clauses.
  sigma_prefilter_sections pf;
  sigma_derive_prefilter(db, &pf);
  pf.attach(&db);
  int rc = sigma_db_serialize(&db, out, n);
  if (rc == SIGMA_ERR_NOMEM) throw std::bad_alloc();
  if (rc != SIGMA_OK) throw compile_error("serialize failed");
}

} // namespace sg_cc
