// Rule proposal from samples.
//
// Spans: every typed field span is measured by the field parser its type
// names, run on the line at the span's offset, so a span covers exactly what
// that parser consumes when the proposed rule runs; a rule built from a line's
// spans therefore matches that line. Naming ranks candidates from the alias
// table, the ECS key hints, a small word lexicon, positional defaults and a
// statistical table, then makes names unique within the line. Each cluster's
// example line is turned into a field spec and emitted as a rule through the
// spec emitter; clusters it refuses are listed with its reason.
#include "core/propose.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/recognize.h"
#include "core/translate.h"
#include "core/veldra.h"
#include "normalizer/parser.h"
#include "normalizer/walker.h"

namespace {

// No more than this many sample lines are read; the reading loop in propose stops there and
// ignores the remaining text, and vdr_propose_max_lines reports this same value to callers.
constexpr size_t k_max_lines = 256;
// A line's spans are the segments of its rule, so there are no more than the
// spec emitter takes; the last one may be a rest span.
constexpr size_t k_max_spans = 64;
// A line whose signature would open a cluster past this count joins no cluster, so it yields no
// rule but is still listed under "lines".
constexpr size_t k_max_clusters = 32;
// A run of key characters longer than this before '=' is not taken as a key; scanning then falls
// through to the general typed recognizer at the same offset.
constexpr size_t k_max_key = 62;
constexpr size_t k_max_names = 9;     // candidates other than "-"
// Cap on the cluster example text in the output, and on each span's text just below;
// vdr_propose_put_text cuts both at a UTF-8 boundary.
constexpr size_t k_example_bytes = 255;
constexpr size_t k_text_bytes = 127;

// One piece of a line: either a literal (is_lit with off and len into the line) or a typed field.
// key is the name before '=' when the value followed one, field is the chosen name, alts holds the
// ranked candidates ending with "-", and score is the confidence written to the output.
struct span {
  bool is_lit = false;
  const char *type = "";
  size_t off = 0, len = 0;
  std::string key;
  std::string field;
  std::vector<std::string> alts;
  bool is_pri = false;
  double score = 0;
};

// s views into the samples text, so a line_rec is valid only while that text lives. sig is the
// span types joined by '|' with "L" for literals, e.g. "L|number|L|word".
struct line_rec {
  std::string_view s;
  std::vector<span> spans;
  std::string sig;
};

// Lines sharing one exact signature. line_i is the first such line, used as the example the rule
// is built from, and tag is "p" followed by the cluster's index.
struct cluster {
  std::string sig;
  std::string tag;
  size_t line_i = 0;
  size_t n_lines = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// ASCII-only folding: bytes outside A-Z are unchanged, so iequals compares non-ASCII bytes
// exactly.
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

// The first n bytes of s, shortened so no UTF-8 character is cut.
std::string_view utf8_cut(std::string_view s, size_t n) {
  // When s is longer than n, n steps back over continuation bytes (10xxxxxx) so the cut lands
  // before a lead byte; e.g. with a two-byte character at offsets 4 and 5 and n = 5, s[5] is a
  // continuation byte, n becomes 4 and the character is dropped whole.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

using recognizers = vdr_recognizers;

/* ---- spans ------------------------------------------------------------------- */

void scan_line(const recognizers &rz, line_rec &l) {
  // Splits the line left to right into spans: blank runs, commas, "<digits>" priorities, key=value
  // pairs, then anything the typed recognizers, the quoted parser or the word parser consume;
  // whatever is left when none applies or spans run out becomes one "rest" span, and the signature
  // is built last.
  std::string_view s = l.s;
  const size_t n = s.size();
  size_t i = 0;
  auto lit = [&](size_t off, size_t len) {
    span sp;
    sp.is_lit = true;
    sp.off = off;
    sp.len = len;
    l.spans.push_back(std::move(sp));
  };
  auto field = [&](const char *type, size_t off, size_t len) -> span & {
    span sp;
    sp.type = type;
    sp.off = off;
    sp.len = len;
    l.spans.push_back(std::move(sp));
    return l.spans.back();
  };
  while (i < n) {
    // The last span may have to take the rest of the line: a line with more
    // spans than fit still gets a rule that matches it whole.
    auto room = [&](size_t k) { return l.spans.size() + k <= k_max_spans - 1; };
    // With k_max_spans at 64, scanning stops once 63 spans exist; i is then short of n, so the
    // rest span below takes the 64th slot.
    if (!room(1)) break;
    const char c = s[i];
    // A run of blanks with no tab stays a literal and must match the same blanks exactly.
    if (c == ' ' || c == '\t') {
      size_t j = i;
      bool tab = false;
      while (j < n && (s[j] == ' ' || s[j] == '\t')) tab |= s[j++] == '\t';
      // A run holding a tab is the whitespace parser's field, unnamed: a
      // literal of blanks and tabs would have to match them exactly.
      if (tab) {
        // j is reset to what the whitespace parser consumes from i, which may differ from the run
        // counted just above.
        j = i + rz.run(rz.ws, s, i);
        field("whitespace", i, j - i).field = "-";
      } else {
        lit(i, j - i);
      }
      i = j;
      continue;
    }
    if (c == ',') {
      lit(i, 1);
      ++i;
      continue;
    }
    // A priority takes three spans at once, hence room(3); e.g. "<134>" gives literal "<", number
    // "134" keyed "priority", literal ">".
    if (c == '<' && room(3)) {
      size_t j = i + 1;
      while (j < n && is_digit(s[j]) && j - i <= 5) ++j;
      // j - i - 1 is the digit count; the loop can step past a sixth digit, so this check is what
      // rejects more than five.
      if (j > i + 1 && j - i - 1 <= 5 && j < n && s[j] == '>') {
        size_t num = rz.run(rz.number, s, i + 1);
        // Taken only when the number parser consumes exactly the digits found, so the rule's
        // number field stops at the '>'.
        if (num == j - i - 1) {
          lit(i, 1);
          span &f = field("number", i + 1, num);
          f.key = "priority";
          f.is_pri = true;
          lit(j, 1);
          i = j + 1;
          continue;
        }
      }
    }
    // A key starts with a letter or underscore and goes on with letters, digits, '_' or '-';
    // room(2) leaves space for the key literal and its value.
    if ((is_letter(c) || c == '_') && room(2)) {
      size_t j = i;
      while (j < n && (is_letter(s[j]) || is_digit(s[j]) || s[j] == '_' || s[j] == '-')) ++j;
      if (j < n && s[j] == '=' && j - i <= k_max_key) {
        std::string key(s.substr(i, j - i));
        lit(i, j + 1 - i);
        i = j + 1;
        // "key=" at the very end of the line leaves only the literal.
        if (i >= n) continue;
        if (s[i] == '"') {
          if (size_t q = rz.run(rz.quoted, s, i)) {
            field("quoted-string", i, q).key = key;
            i += q;
            continue;
          }
        }
        // An unquoted value runs to the next blank, tab or comma, and the typed recognizer is
        // bounded to that length so it cannot take in what follows.
        size_t end = i;
        while (end < n && s[end] != ' ' && s[end] != '\t' && s[end] != ',') ++end;
        if (end > i) {
          recognizers::hit h = rz.typed(s, i, false, end - i);
          if (h.type) {
            field(h.type, i, h.len).key = key;
            i += h.len;
            continue;
          }
        }
        // Last resort for the value. When even the word parser consumes nothing, scanning resumes
        // after the '=' with no value span, and the general path below handles that byte.
        if (size_t w = rz.run(rz.word, s, i)) {
          field("word", i, w).key = key;
          i += w;
        }
        continue;
      }
    }
    // Outside the forms above: the typed recognizers with no length bound, then a quoted string,
    // then a word.
    recognizers::hit h = rz.typed(s, i, true, 0);
    if (!h.type) {
      if (size_t q = rz.run(rz.quoted, s, i)) h = {"quoted-string", q};
      else if (size_t w = rz.run(rz.word, s, i)) h = {"word", w};
    }
    // Nothing consumes at i: scanning stops and the rest of the line becomes one "rest" span.
    if (!h.type || !h.len) break;
    field(h.type, i, h.len);
    i += h.len;
  }
  if (i < n) field("rest", i, n - i);
  // The signature includes literals as "L", so lines that differ only in their literal text, such
  // as "a=1" and "b=1", still share one signature and one cluster.
  for (size_t k = 0; k < l.spans.size(); ++k) {
    if (k) l.sig += '|';
    l.sig += l.spans[k].is_lit ? "L" : l.spans[k].type;
  }
}

/* ---- naming ------------------------------------------------------------------ */

struct namer_row {
  const char *key, *lab0, *lab1, *lab2;
  float p0;
};

const namer_row vdr_namer_rows[] = {
    {"date-iso|0", "event.duration", "http.request.referrer", "destination.bytes", 0.8513f},
    {"date-rfc3164|0", "event.start", "event.duration", "source.packets", 0.5575f},
    {"date-rfc3164|1", "event.start", "", "", 1.0f},
    {"date-rfc5424|0", "event.start", "log.syslog.priority", "event.ingested", 0.5746f},
    {"date-rfc5424|1", "event.start", "", "", 1.0f},
    {"ipv4|0", "observer.ip", "source.ip", "host.ip", 0.6304f},
    {"ipv4|1", "observer.ip", "destination.bytes", "destination.ip", 0.3643f},
    {"ipv4|2", "destination.ip", "source.nat.ip", "destination.nat.ip", 0.8131f},
    {"ipv6|0", "source.ip", "event.duration", "http.response.body.bytes", 0.9075f},
    {"ipv6|1", "event.duration", "destination.ip", "source.ip", 0.4444f},
    {"ipv6|2", "destination.ip", "", "", 1.0f},
    {"mac48|0", "source.mac", "client.mac", "log.level", 0.8043f},
    {"mac48|1", "destination.mac", "", "", 1.0f},
    {"number|0", "log.syslog.priority", "event.severity", "network.packets", 0.8994f},
    {"number|1", "http.response.status_code", "event.id", "http.response.body.bytes", 0.7167f},
    {"number|2", "destination.port", "client.user.id", "http.response.body.bytes", 0.3676f},
    {"quoted-string|0", "http.request.method", "http.version", "url.original", 0.3582f},
    {"quoted-string|1", "destination.geo.country_iso_code", "source.geo.country_iso_code",
     "event.reason", 0.5319f},
    {"quoted-string|2", "user_agent.original", "source.geo.country_name", "event.id", 0.6941f},
    {"word|0", "observer.hostname", "observer.name", "observer.product", 0.5394f},
    {"word|1", "user.name", "event.id", "process.name", 0.3612f},
    {"word|2", "event.action", "network.protocol", "log.level", 0.3492f},
};

struct lexicon_row {
  // Each word list ends with nullptr; names[1] may be null, which cand_list::add ignores.
  const char *words[10];
  const char *names[2];
};

const lexicon_row k_lexicon[] = {
    {{"deny", "drop", "accept", "blocked", "close", "timeout", "start", "pass", "allow", nullptr},
     {"event.action", "event.outcome"}},
    {{"success", "failure", "failed", "ok", "error", nullptr}, {"event.outcome", "event.action"}},
    {{"tcp", "udp", "icmp", "icmp6", "gre", "esp", "sctp", nullptr},
     {"network.transport", "network.protocol"}},
    {{"inbound", "outbound", "incoming", "outgoing", nullptr}, {"network.direction", nullptr}},
};

bool is_date(std::string_view t) {
  return t == "date-iso" || t == "date-rfc3164" || t == "date-rfc5424";
}
bool is_ip(std::string_view t) { return t == "ipv4" || t == "ipv6"; }

// Keeps candidates in the order added: null or empty names, names vdr_ecs_field_acceptable
// rejects, and duplicates are skipped, at most k_max_names named entries are kept, and "-" is
// accepted only while the list holds fewer than k_max_names + 1.
struct cand_list {
  std::vector<std::string> v;
  size_t named = 0; // entries other than "-"
  void add(const char *name) {
    if (!name || !*name) return;
    const bool dash = strcmp(name, "-") == 0;
    if (!dash && !vdr_ecs_field_acceptable(name, nullptr)) return;
    for (const std::string &x : v)
      if (x == name) return;
    if (dash ? v.size() >= k_max_names + 1 : named >= k_max_names) return;
    v.emplace_back(name);
    named += !dash;
  }
  void add(std::initializer_list<const char *> names) {
    for (const char *n : names) add(n);
  }
};

// The candidates a key gives: the overlay's by_parser aliases of the key and
// of "event_data!" and the key, the built-in aliases of both when they are
// ECS fields, then the ECS key hints. 2 when an alias gave one, 1 when only
// the hints did, 0 otherwise.
int key_candidates(const vdr_alias_overlay *aliases, const char *parser, const char *key,
                   cand_list &c) {
  // Each key is also looked up under the "event_data!" prefix, e.g. "src" as "event_data!src",
  // parser-specific aliases first.
  const std::string nested = std::string("event_data!") + key;
  size_t before = c.v.size();
  c.add(vdr_alias_lookup_parser(aliases, parser, key));
  c.add(vdr_alias_lookup_parser(aliases, parser, nested.c_str()));
  const char *a = vdr_alias_lookup(aliases, nullptr, nested.c_str());
  if (a && vdr_ecs_field_known(a, nullptr)) c.add(a);
  a = vdr_alias_lookup(aliases, nullptr, key);
  if (a && vdr_ecs_field_known(a, nullptr)) c.add(a);
  // Decided before the hints run, since a hint may add names too; the hints' "-" entries are never
  // added.
  const bool aliased = c.v.size() > before;
  before = c.v.size();
  const char *hints[k_max_names];
  int nh = vdr_ecs_key_hints(key, hints, static_cast<int>(k_max_names));
  for (int h = 0; h < nh; ++h)
    if (strcmp(hints[h], "-") != 0) c.add(hints[h]);
  return aliased ? 2 : c.v.size() > before ? 1 : 0;
}

struct naming_ctx {
  const vdr_alias_overlay *aliases = nullptr;
  const char *parser = nullptr;
};

// Names each non-literal span in two passes: first it ranks candidates from the key, lexicon,
// positional defaults and, failing the first three, the statistical table, and sets a score; then
// it gives each span a name no earlier span took.
void name_line(const naming_ctx &nc, line_rec &l) {
  std::string_view s = l.s;
  // Counted up front because a word's default names depend on whether it is the line's only word
  // or its last.
  size_t n_words = 0, last_word = SIZE_MAX;
  for (size_t k = 0; k < l.spans.size(); ++k)
    if (!l.spans[k].is_lit && strcmp(l.spans[k].type, "word") == 0) {
      ++n_words;
      last_word = k;
    }
  // Per-type ordinal used for the table row; ipv4 and ipv6 share the "ip" count, so an ipv6 after
  // an ipv4 has rank 1.
  std::unordered_map<std::string, size_t> rank_of_type;
  size_t ip_rank = 0, number_rank = 0, mac_rank = 0, word_rank = 0;
  bool seen_ip = false;
  for (size_t k = 0; k < l.spans.size(); ++k) {
    span &sp = l.spans[k];
    if (sp.is_lit) continue;
    std::string_view type = sp.type;
    if (type == "whitespace") { // a separator, never named
      sp.alts = {"-"};
      continue;
    }
    const std::string type_key = is_ip(type) ? "ip" : std::string(type);
    const size_t rank = rank_of_type[type_key]++;
    cand_list c;
    bool from_alias = false, from_hints = false, from_lexicon = false, from_row = false;
    double row_score = 0;
    // A priority's names come from a fixed list; key, lexicon and table are not consulted.
    if (sp.is_pri) {
      c.add({"log.syslog.priority", "log.syslog.facility.code", "event.severity", "-"});
      sp.score = 0.95;
    } else {
      if (!sp.key.empty()) {
        const int from = key_candidates(nc.aliases, nc.parser, sp.key.c_str(), c);
        from_alias = from == 2;
        from_hints = from == 1;
      }
      std::string_view text = s.substr(sp.off, sp.len);
      // The quotes are removed so a quoted "deny" matches the lexicon like a bare deny.
      if (type == "quoted-string") text = text.size() >= 2 ? text.substr(1, text.size() - 2) : "";
      // Matching ignores ASCII case, and every row holding the word adds its names.
      if ((type == "word" || (type == "quoted-string" && text.size() >= 2))) {
        for (const lexicon_row &row : k_lexicon)
          for (const char *const *w = row.words; *w; ++w)
            if (iequals(text, *w)) {
              c.add(row.names[0]);
              c.add(row.names[1]);
              from_lexicon = true;
            }
      }
      // Positional defaults.
      if (is_ip(type)) {
        if (ip_rank == 0) c.add({"source.ip", "client.ip", "destination.ip"});
        else if (ip_rank == 1) c.add({"destination.ip", "server.ip", "source.ip"});
        else c.add({"source.nat.ip", "destination.nat.ip", "host.ip", "observer.ip"});
        c.add({"source.ip", "destination.ip", "source.nat.ip", "destination.nat.ip", "observer.ip"});
      } else if (type == "number") {
        if (number_rank == 0 && seen_ip) c.add({"source.port", "destination.port", "source.nat.port"});
        else if (number_rank == 1 && seen_ip)
          c.add({"destination.port", "source.port", "network.bytes"});
        c.add({"network.bytes", "source.bytes", "destination.bytes", "network.packets",
               "event.duration", "source.port", "destination.port", "event.sequence"});
      } else if (is_date(type)) {
        c.add({"@timestamp", "event.created", "event.start", "event.end"});
      } else if (type == "mac48") {
        if (mac_rank == 0) c.add({"source.mac", "destination.mac"});
        else c.add({"destination.mac", "source.mac"});
        c.add({"host.mac", "observer.mac"});
      } else if (type == "json") {
        c.add({"event.original", "message"});
      } else if (type == "quoted-string") {
        c.add({"observer.name", "host.name", "user.name", "rule.name", "event.action", "message",
               "user_agent.original"});
      } else if (type == "word") {
        if (n_words == 1) c.add({"user.name", "host.name", "process.name"});
        else if (word_rank == 0) c.add({"host.name", "observer.hostname", "process.name"});
        else if (k == last_word) c.add({"message", "event.action", "user.name"});
        c.add({"event.action", "event.outcome", "event.reason", "observer.name", "observer.product",
               "rule.name", "network.protocol", "network.transport", "network.direction",
               "source.user.name", "user.name", "message"});
      } else {
        c.add({"message", "event.original"});
      }
      // The table is consulted only when no alias, hint or lexicon word gave a name; e.g. the
      // third or later word in a line looks up "word|2".
      if (!from_alias && !from_hints && !from_lexicon) {
        const std::string row_key = std::string(type) + "|" + std::to_string(rank < 2 ? rank : 2);
        const namer_row *row = nullptr;
        for (const namer_row &r : vdr_namer_rows)
          if (row_key == r.key) row = &r;
        if (row) c.add({row->lab0, row->lab1, row->lab2});
        // The list is still empty only when neither the positional defaults nor the row's labels
        // passed cand_list::add; only then does the row's p0 become the score.
        if (c.v.empty()) {
          if (row) {
            row_score = row->p0;
            from_row = true;
          }
          c.add({"message", "event.original"});
        }
      }
      // Score precedence follows the source of the names: alias, then key hints, then lexicon,
      // then the table, then fixed values by type; the first IP in a line scores 0.9, later ones
      // 0.55.
      if (from_alias) sp.score = 0.92;
      else if (from_hints) sp.score = 0.8;
      else if (from_lexicon) sp.score = 0.85;
      else if (from_row) sp.score = row_score;
      else if (is_date(type)) sp.score = 0.88;
      else if (is_ip(type)) sp.score = ip_rank == 0 ? 0.9 : 0.55;
      else sp.score = 0.4;
    }
    // Closes the list with "-", so leaving the field unnamed is always offered last.
    c.add("-");
    sp.alts = std::move(c.v);
    sp.field = sp.alts.empty() ? "-" : sp.alts.front();
    // The counters advance after naming, so a span sees the count of earlier spans of its type,
    // starting at 0.
    if (is_ip(type)) {
      ++ip_rank;
      seen_ip = true;
    } else if (type == "number") {
      ++number_rank;
    } else if (type == "mac48") {
      ++mac_rank;
    } else if (type == "word") {
      ++word_rank;
    }
  }

  // Unique names within the line.
  std::unordered_set<std::string> taken;
  // Earlier spans win conflicts: each takes its first candidate not yet picked, so if the first IP
  // takes source.ip, a later span ranking source.ip first gets its next untaken candidate.
  for (span &sp : l.spans) {
    if (sp.is_lit) continue;
    std::string pick;
    for (const std::string &a : sp.alts)
      if (a != "-" && !taken.count(a)) {
        pick = a;
        break;
      }
    // Every candidate was already picked (whitespace spans always land here): the span stays
    // unnamed.
    if (pick.empty()) {
      sp.alts = {"-"};
      sp.field = "-";
      continue;
    }
    // The rebuilt list puts the pick first, then other candidates not taken so far (up to
    // k_max_names), then "-"; later spans may still pick names listed here as alternatives.
    std::vector<std::string> list{pick};
    for (const std::string &a : sp.alts)
      if (a != "-" && a != pick && !taken.count(a) && list.size() < k_max_names) list.push_back(a);
    list.emplace_back("-");
    taken.insert(pick);
    sp.alts = std::move(list);
    sp.field = pick;
  }
}

/* ---- output ------------------------------------------------------------------ */

using refusal = vdr_propose_refusal;

// The spec of a cluster's example line: one segment per span.
std::string cluster_spec(const line_rec &l, const std::string &tag) {
  // Builds the JSON spec the emitter reads: each literal is written JSON-escaped, each field as
  // its chosen name and its type, with one fixed annotation added to every rule.
  vdr_sb sb;
  vdr_sb_init(&sb);
  vdr_sb_printf(&sb, "{\"tag\":\"%s\",\"segments\":[", tag.c_str());
  for (size_t k = 0; k < l.spans.size(); ++k) {
    const span &sp = l.spans[k];
    if (k) vdr_sb_putc(&sb, ',');
    if (sp.is_lit) {
      vdr_sb_puts(&sb, "{\"literal\":");
      vdr_sb_json_stringn(&sb, l.s.data() + sp.off, sp.len);
      vdr_sb_putc(&sb, '}');
    } else {
      vdr_sb_puts(&sb, "{\"field\":");
      vdr_sb_json_string(&sb, sp.field.c_str());
      vdr_sb_puts(&sb, ",\"type\":");
      vdr_sb_json_string(&sb, sp.type);
      vdr_sb_putc(&sb, '}');
    }
  }
  vdr_sb_puts(&sb, "],\"annotations\":{\"event.category\":\"network\"}}");
  char *t = vdr_sb_release(&sb);
  // Thrown to propose's caller, vdr_spec_propose_with, which turns it into a null result.
  if (!t) throw std::bad_alloc();
  std::string r(t);
  vdr_free(t);
  return r;
}


// Reads up to k_max_lines lines, scans and names each, groups them by signature, emits one rule
// per cluster, orders the rules so each cluster's example is matched by its own rule, and writes
// clusters, lines, the rulebase and the checks as one JSON object.
char *propose(const char *samples, const vdr_alias_overlay *overlay, const char *parser) {
  naming_ctx nc;
  nc.aliases = overlay;
  nc.parser = parser;

  recognizers rz;
  std::vector<line_rec> lines;
  // Null samples read as empty text: no lines, no clusters and an empty rulebase.
  std::string_view text = samples ? std::string_view(samples) : std::string_view();
  size_t p = 0;
  while (p < text.size() && lines.size() < k_max_lines) {
    size_t nl = text.find('\n', p);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(p, end - p);
    // Past the end when the last line has no line feed, which ends the loop.
    p = end + 1;
    // Checked before the '\r' is stripped, so only a line of a lone "\r" is skipped; an empty line
    // is kept, with no spans and an empty signature.
    if (!vdr_propose_line_used(line.data(), line.size())) continue;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line_rec l;
    l.s = line;
    scan_line(rz, l);
    name_line(nc, l);
    lines.push_back(std::move(l));
  }

  std::vector<cluster> clusters;
  std::unordered_map<std::string, size_t> by_sig;
  // The first line with a new signature opens a cluster and becomes its example; later ones only
  // raise n_lines.
  for (size_t i = 0; i < lines.size(); ++i) {
    auto it = by_sig.find(lines[i].sig);
    if (it != by_sig.end()) {
      ++clusters[it->second].n_lines;
    } else if (clusters.size() < k_max_clusters) {
      cluster c;
      c.sig = lines[i].sig;
      c.tag = "p" + std::to_string(clusters.size());
      c.line_i = i;
      c.n_lines = 1;
      by_sig.emplace(c.sig, clusters.size());
      clusters.push_back(std::move(c));
    }
  }

  // Each cluster's rule, emitted alone (without its "version=2" line), and
  // the clusters the emitter refused.
  std::vector<std::string> rules(clusters.size());
  std::vector<size_t> order;
  std::vector<refusal> refused;
  // Each cluster is emitted on its own, so a refusal affects only that cluster's rule.
  for (size_t ci = 0; ci < clusters.size(); ++ci) {
    const cluster &c = clusters[ci];
    const std::string spec = cluster_spec(lines[c.line_i], c.tag);
    char *rb = nullptr, *err = nullptr;
    if (vdr_spec_emit(spec.c_str(), &rb, &err) == 0 && rb) {
      std::string_view t(rb);
      // The emitter's 10-byte header is removed so the rules can be joined under one header below.
      if (t.substr(0, 10) == "version=2\n") t.remove_prefix(10);
      rules[ci] = t;
      order.push_back(ci);
    } else {
      // An empty or missing emitter message gets a fixed reason so each refusal carries some text.
      refused.push_back({c.tag, err && *err ? err : "the spec emitter refused it"});
    }
    vdr_free(rb);
    vdr_free(err);
  }

  // One example per cluster, its first line, is what the ordering checks each rule against.
  std::vector<std::vector<std::string_view>> examples(clusters.size());
  std::vector<std::string> tags(clusters.size());
  for (size_t ci = 0; ci < clusters.size(); ++ci) {
    examples[ci].push_back(lines[clusters[ci].line_i].s);
    tags[ci] = clusters[ci].tag;
  }
  std::vector<std::string> caught_by;
  std::vector<size_t> missed;
  vdr_propose_order_rules(rules, tags, examples, order, missed, caught_by);
  std::string rulebase;
  // No header when every cluster was refused, so the rulebase is then the empty string.
  if (!order.empty()) rulebase = "version=2\n";
  for (size_t ci : order) rulebase += rules[ci];

  vdr_sb sb;
  vdr_sb_init(&sb);
  vdr_sb_puts(&sb, "{\"ok\":true,\"namer\":\"alias-first\",\"clusters\":[");
  for (size_t ci = 0; ci < clusters.size(); ++ci) {
    const cluster &c = clusters[ci];
    const line_rec &l = lines[c.line_i];
    if (ci) vdr_sb_putc(&sb, ',');
    vdr_sb_puts(&sb, "{\"tag\":");
    vdr_sb_json_string(&sb, c.tag.c_str());
    vdr_sb_puts(&sb, ",\"signature\":");
    vdr_sb_json_stringn(&sb, c.sig.data(), c.sig.size());
    vdr_sb_printf(&sb, ",\"n_lines\":%zu,\"example\":", c.n_lines);
    vdr_propose_put_text(&sb, l.s, k_example_bytes);
    vdr_sb_puts(&sb, ",\"segments\":[");
    for (size_t k = 0; k < l.spans.size(); ++k) {
      const span &sp = l.spans[k];
      if (k) vdr_sb_putc(&sb, ',');
      if (sp.is_lit) {
        vdr_sb_puts(&sb, "{\"kind\":\"literal\",\"literal\":");
        vdr_sb_json_stringn(&sb, l.s.data() + sp.off, sp.len);
        vdr_sb_putc(&sb, '}');
        continue;
      }
      // The alternatives skip the first entry, which is the field name itself.
      vdr_propose_put_field(&sb, sp.field, sp.type, sp.key, l.s.substr(sp.off, sp.len), sp.score,
                            sp.alts.empty() ? nullptr : sp.alts.data() + 1,
                            sp.alts.empty() ? 0 : sp.alts.size() - 1);
    }
    vdr_sb_puts(&sb, "]}");
  }
  vdr_sb_puts(&sb, "],\"lines\":[");
  // Lists every line read, including lines that joined no cluster; literal spans are left out.
  for (size_t i = 0; i < lines.size(); ++i) {
    const line_rec &l = lines[i];
    if (i) vdr_sb_putc(&sb, ',');
    vdr_sb_puts(&sb, "{\"spans\":[");
    bool first = true;
    for (const span &sp : l.spans) {
      if (sp.is_lit) continue;
      if (!first) vdr_sb_putc(&sb, ',');
      first = false;
      vdr_sb_puts(&sb, "{\"field\":");
      vdr_sb_json_string(&sb, sp.field.c_str());
      vdr_sb_puts(&sb, ",\"type\":");
      vdr_sb_json_string(&sb, sp.type);
      if (!sp.key.empty()) {
        vdr_sb_puts(&sb, ",\"key\":");
        vdr_sb_json_string(&sb, sp.key.c_str());
      }
      vdr_sb_puts(&sb, ",\"text\":");
      vdr_propose_put_text(&sb, l.s.substr(sp.off, sp.len), k_text_bytes);
      vdr_sb_putc(&sb, '}');
    }
    vdr_sb_puts(&sb, "]}");
  }
  vdr_sb_puts(&sb, "],\"rulebase\":");
  vdr_sb_json_stringn(&sb, rulebase.data(), rulebase.size());
  std::vector<std::string> tags_of(clusters.size());
  for (size_t ci = 0; ci < clusters.size(); ++ci) tags_of[ci] = clusters[ci].tag;
  vdr_propose_put_checks(&sb, refused, missed, tags_of, caught_by);
  vdr_sb_putc(&sb, '}');
  // May return null when out of memory.
  return vdr_sb_release(&sb);
}

} // namespace

size_t vdr_propose_max_lines(void) { return k_max_lines; }

int vdr_propose_line_used(const char *line, size_t len) {
  // Only a one-byte "\r" line is unused; an empty line (len 0) counts as used.
  return !(len == 1 && line && line[0] == '\r');
}

char *vdr_spec_propose(const char *samples, const char *aliases_json, const char *parser) {
  // The alias JSON is turned into an overlay that is handed to vdr_spec_propose_with for this one
  // call.
  return vdr_with_overlay(aliases_json, [&](const vdr_alias_overlay *overlay) {
    return vdr_spec_propose_with(samples, overlay, parser);
  });
}

char *vdr_spec_propose_with(const char *samples, const vdr_alias_overlay *overlay,
                            const char *parser) {
  // Only allocation failure is caught; any other exception reaches the caller.
  try {
    return propose(samples, overlay, parser);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

// The first tag of the rule that the walker matches the line with, or ""
// when no rule matches.
std::string vdr_propose_rule_tag(ln_ctx ctx, std::string_view line) {
  fjson_object *json = nullptr;
  std::string tag;
  // The tag is read from the first entry of "event.tags" in the walker's result.
  if (ln_normalize(ctx, line.data(), line.size(), &json) == 0 && json) {
    fjson_object *tags = nullptr;
    if (fjson_object_object_get_ex(json, "event.tags", &tags) &&
        fjson_object_is_type(tags, fjson_type_array) && fjson_object_array_length(tags) > 0) {
      const char *t = fjson_object_get_string(fjson_object_array_get_idx(tags, 0));
      if (t) tag = t;
    }
  }
  // The object is released even when ln_normalize reported failure but still set it.
  if (json) fjson_object_put(json);
  return tag;
}

// Reorders the rules until each cluster's examples are tagged by its own rule, rebuilding a
// rulebase from the current order each round; missed lists the clusters still failing and
// caught_by the tag that caught each, empty when none did.
void vdr_propose_order_rules(const std::vector<std::string> &rules,
                             const std::vector<std::string> &tags,
                             const std::vector<std::vector<std::string_view>> &examples,
                             std::vector<size_t> &order, std::vector<size_t> &missed,
                             std::vector<std::string> &caught_by, bool once) {
  std::vector<bool> moved(rules.size(), false);
  // Among edges of equal priority the walker tries the one added first, so a
  // rule whose line another rule catches first moves to the front; a few
  // rounds settle it.
  caught_by.assign(rules.size(), std::string());
  // At most 2 * order.size() + 1 rounds run, each with a fresh context holding only the rules in
  // their current order.
  for (size_t round = 0; round <= 2 * order.size(); ++round) {
    std::string text;
    for (size_t ci : order) text += rules[ci];
    missed.clear();
    ln_ctx ctx = ln_initCtx();
    if (!ctx) throw std::bad_alloc();
    // When the rulebase fails to load, every rule misses with an empty caught_by.
    const int rc = ln_loadSamplesFromString(ctx, text.c_str());
    for (size_t ci : order) {
      caught_by[ci].clear();
      for (std::string_view ex : examples[ci]) {
        std::string got = rc == 0 ? vdr_propose_rule_tag(ctx, ex) : std::string();
        // A rule is marked missed at its first example tagged otherwise; its remaining examples
        // are not checked.
        if (got != tags[ci]) {
          caught_by[ci] = got;
          missed.push_back(ci);
          break;
        }
      }
    }
    ln_exitCtx(ctx);
    size_t move = SIZE_MAX;
    for (size_t ci : missed)
      if (ci != order.front() && !(once && (moved[ci] || caught_by[ci].empty()))) {
        move = ci;
        break;
      }
    // Nothing left to move: the order and the last round's missed list stand.
    if (move == SIZE_MAX) break;
    moved[move] = true;
    order.erase(std::find(order.begin(), order.end(), move));
    // Moving to the front makes the walker try this rule before the one that caught its line.
    order.insert(order.begin(), move);
  }
}

// Returns key_candidates' source code (2, 1 or 0) and hands back the candidate names, "-" never
// among them.
int vdr_propose_key_names(const vdr_alias_overlay *aliases, const char *parser, const char *key,
                          std::vector<std::string> &names) {
  cand_list c;
  const int from = key_candidates(aliases, parser, key, c);
  names = std::move(c.v);
  return from;
}

void vdr_propose_put_text(vdr_sb *sb, std::string_view s, size_t max) {
  std::string_view c = utf8_cut(s, max);
  vdr_sb_json_stringn(sb, c.data(), c.size());
}

void vdr_propose_put_field(vdr_sb *sb, std::string_view field, std::string_view type,
                           std::string_view key, std::string_view text, double score,
                           const std::string *alts, size_t n_alts) {
  vdr_sb_puts(sb, "{\"kind\":\"field\",\"field\":");
  vdr_sb_json_stringn(sb, field.data(), field.size());
  vdr_sb_puts(sb, ",\"type\":");
  vdr_sb_json_stringn(sb, type.data(), type.size());
  if (!key.empty()) {
    vdr_sb_puts(sb, ",\"key\":");
    vdr_sb_json_stringn(sb, key.data(), key.size());
  }
  vdr_sb_puts(sb, ",\"text\":");
  vdr_propose_put_text(sb, text, k_text_bytes);
  // The score is written with two decimals, e.g. 0.92 as 0.92.
  vdr_sb_printf(sb, ",\"score\":%.2f,\"alts\":[", score);
  for (size_t a = 0; a < n_alts; ++a) {
    if (a) vdr_sb_putc(sb, ',');
    vdr_sb_json_string(sb, alts[a].c_str());
  }
  vdr_sb_puts(sb, "]}");
}

void vdr_propose_put_checks(vdr_sb *sb, const std::vector<vdr_propose_refusal> &refused,
                            const std::vector<size_t> &missed, const std::vector<std::string> &tags,
                            const std::vector<std::string> &caught_by) {
  // Written after the "rulebase" member, hence the leading comma; the closing brace is left to the
  // caller.
  vdr_sb_puts(sb, ",\"refused\":[");
  for (size_t k = 0; k < refused.size(); ++k) {
    if (k) vdr_sb_putc(sb, ',');
    vdr_sb_puts(sb, "{\"tag\":");
    vdr_sb_json_string(sb, refused[k].tag.c_str());
    vdr_sb_puts(sb, ",\"reason\":");
    vdr_sb_json_string(sb, refused[k].reason.c_str());
    vdr_sb_putc(sb, '}');
  }
  // Rules whose lines another rule catches first (or none).
  vdr_sb_puts(sb, "],\"shadowed\":[");
  for (size_t k = 0; k < missed.size(); ++k) {
    if (k) vdr_sb_putc(sb, ',');
    vdr_sb_puts(sb, "{\"tag\":");
    vdr_sb_json_string(sb, tags[missed[k]].c_str());
    vdr_sb_puts(sb, ",\"matched_by\":");
    // A missed rule that no rule caught gets null rather than an empty tag.
    if (caught_by[missed[k]].empty()) vdr_sb_puts(sb, "null");
    else vdr_sb_json_string(sb, caught_by[missed[k]].c_str());
    vdr_sb_putc(sb, '}');
  }
  vdr_sb_putc(sb, ']');
}
