// Rule proposal by template mining.
//
// Tokens: see miner_cut.h; a token holding a digit, or the value of a
// key=value pair, is variable by nature.
//
// Grouping: lines with the same header kind and program, token count,
// separators and first token meet in one bucket; a line joins the template of
// the bucket whose constant tokens it shares most (at least nine in ten of
// them: in most logs what varies holds digits, and words differ by event),
// and positions where they differ become fields typed by every value seen
// there. A template only takes a line when the rule it becomes still matches
// all its lines: a field before a separator other than a blank is a char-to
// field, so none of its values may hold that character.
//
// Templates of one event that the fine tokens split (a bracketed thread name
// of another inner structure before the same message) are merged when the
// rules are made: same header and blanks, every chunk between blanks that is
// constant in both the same, the differing chunk one field.
//
// Rules: each template's first line, its example, is cut again and its
// tokens become the segments of a field spec, emitted by the spec emitter.
// Rules are ordered so that each matches the lines kept for it (its example
// and the lines that widened it).
#include "core/miner.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/miner_cut.h"
#include "core/miner_merge.h"
#include "core/propose.h"
#include "core/recognize.h"
#include "core/veldra.h"
#include "normalizer/walker.h"

namespace {

using namespace vdr_mine;

constexpr size_t k_max_templates = 4096; // lines that fit none beyond this are not placed
constexpr size_t k_max_reps = 4;         // lines kept per template to check its rule with
constexpr double k_similarity = 0.9;
constexpr size_t k_example_bytes = 255;

std::string bucket_key(std::string_view s, const cut &c) {
  std::string k;
  k += static_cast<char>('0' + c.h.kind);
  k += c.h.pri_len ? 'p' : '-';
  k += c.h.tag ? 't' : '-';
  k += c.h.pid_len ? 'i' : '-';
  k.append(c.h.program);
  k += '\x1f';
  k.append(s.substr(c.h.len, c.lead));
  k += '\x1f';
  k += std::to_string(c.toks.size());
  for (const token &t : c.toks) {
    k += '\x1e';
    k.append(s.substr(t.off + t.len, t.sep_len));
  }
  k += '\x1f';
  if (!c.toks.empty() && !c.toks[0].masked) k.append(s.substr(c.toks[0].off, c.toks[0].len));
  else k += '\x01';
  return k;
}

} // namespace

struct vdr_miner {
  const vdr_alias_overlay *overlay = nullptr;
  std::string parser;
  bool has_parser = false;
  vdr_recognizers rz;
  std::vector<templ> templates;
  std::unordered_map<std::string, std::vector<size_t>> buckets;
  size_t lines_read = 0;
  size_t unplaced = 0;

  void add(std::string_view s);
  char *result();
};

void vdr_miner::add(std::string_view s) {
  if (s.size() == 1 && s[0] == '\r') return;
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  ++lines_read;
  if (s.empty()) return;
  cut c = cut_line(rz, s);
  std::string key = bucket_key(s, c);
  std::vector<size_t> &bucket = buckets[key];
  const size_t nt = c.toks.size();
  std::vector<charset> chars(nt);
  for (size_t i = 0; i < nt; ++i) chars[i].add(s.substr(c.toks[i].off, c.toks[i].len));

  size_t best = SIZE_MAX;
  double best_sim = -1;
  for (size_t ti : bucket) {
    const templ &t = templates[ti];
    size_t n_const = 0, eq = 0;
    bool ok = true;
    for (size_t i = 0; i < nt && ok; ++i) {
      const slot &sl = t.slots[i];
      const token &tk = c.toks[i];
      std::string_view text = s.substr(tk.off, tk.len);
      const bool same = !sl.var && text == sl.lit;
      if (!sl.var) ++n_const;
      if (same) {
        ++eq;
        continue;
      }
      charset cs = sl.chars;
      cs |= chars[i];
      char d = 0;
      ok = field_type(sl.cls | tk.cls, cs, t.seps[i], &d) != nullptr;
    }
    if (!ok) continue;
    const double sim = n_const ? static_cast<double>(eq) / static_cast<double>(n_const) : 1.0;
    if (sim > best_sim) {
      best_sim = sim;
      best = ti;
    }
  }
  if (best != SIZE_MAX && best_sim >= k_similarity) {
    templ &t = templates[best];
    bool widened = false;
    for (size_t i = 0; i < nt; ++i) {
      slot &sl = t.slots[i];
      const token &tk = c.toks[i];
      std::string_view text = s.substr(tk.off, tk.len);
      if (!sl.var && text != sl.lit) {
        sl.var = true;
        sl.lit.clear();
        widened = true;
      }
      if ((sl.cls | tk.cls) != sl.cls) widened = true;
      sl.cls |= tk.cls;
      sl.chars |= chars[i];
    }
    ++t.n_lines;
    if (widened && t.reps.size() < k_max_reps) t.reps.emplace_back(s);
    return;
  }
  if (templates.size() >= k_max_templates) {
    ++unplaced;
    return;
  }
  templ t;
  t.key = key;
  t.n_lines = 1;
  t.example.assign(s);
  for (size_t i = 0; i < nt; ++i) {
    const token &tk = c.toks[i];
    slot sl;
    sl.cls = tk.cls;
    sl.chars = chars[i];
    std::string_view sep = s.substr(tk.off + tk.len, tk.sep_len);
    char d = 0;
    sl.var = tk.masked && field_type(tk.cls, sl.chars, sep, &d) != nullptr;
    if (!sl.var) sl.lit.assign(s.substr(tk.off, tk.len));
    t.slots.push_back(std::move(sl));
    t.seps.emplace_back(sep);
  }
  bucket.push_back(templates.size());
  templates.push_back(std::move(t));
}

namespace {

/* ---- rules ------------------------------------------------------------------- */

struct segment {
  bool is_lit = false;
  std::string text; // literal text, or the example's value
  std::string field, type;
  char delim = 0;
  std::string key;  // the literal before a key=value value
  std::string prev; // the literal word before the value
  double score = 0;
  std::vector<std::string> alts;
  bool fixed = false; // named by the header
};

void add_lit(std::vector<segment> &segs, std::string_view text) {
  if (text.empty()) return;
  if (!segs.empty() && segs.back().is_lit) {
    segs.back().text.append(text);
    return;
  }
  segment g;
  g.is_lit = true;
  g.text.assign(text);
  segs.push_back(std::move(g));
}

void add_field(std::vector<segment> &segs, std::string_view text, const char *field,
               const char *type) {
  segment g;
  g.text.assign(text);
  g.field = field;
  g.type = type;
  g.fixed = true;
  g.score = 0.95;
  segs.push_back(std::move(g));
}

// A separator: blanks and tabs holding a tab are the whitespace parser's
// unnamed field; the rest is literal.
void add_sep(std::vector<segment> &segs, std::string_view sep) {
  size_t i = 0;
  while (i < sep.size()) {
    if (sep[i] == ' ' || sep[i] == '\t') {
      size_t j = i;
      bool tab = false;
      while (j < sep.size() && (sep[j] == ' ' || sep[j] == '\t')) tab |= sep[j++] == '\t';
      if (tab) {
        add_field(segs, sep.substr(i, j - i), "-", "whitespace");
        segs.back().score = 0;
      } else {
        add_lit(segs, sep.substr(i, j - i));
      }
      i = j;
    } else {
      size_t j = i;
      while (j < sep.size() && sep[j] != ' ' && sep[j] != '\t') ++j;
      add_lit(segs, sep.substr(i, j - i));
      i = j;
    }
  }
}

std::string lower(std::string_view s) {
  std::string r(s);
  for (char &c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

// The word a literal ends with ("from" in "... from "), lower case.
std::string last_word(std::string_view lit) {
  size_t e = lit.size();
  while (e > 0 && (lit[e - 1] == ' ' || lit[e - 1] == ':' || lit[e - 1] == '=')) --e;
  size_t b = e;
  while (b > 0 && lit[b - 1] != ' ' && !is_sep_char(static_cast<unsigned char>(lit[b - 1]))) --b;
  return lower(lit.substr(b, e - b));
}

struct evidence_row {
  const char *word;
  const char *ip_name;    // for an address value
  const char *other_name; // for any other value
};
// A literal word right before a value, and the name it gives the value.
const evidence_row k_evidence[] = {
    {"from", "source.ip", "source.address"},
    {"to", "destination.ip", "destination.address"},
    {"src", "source.ip", "source.address"},
    {"dst", "destination.ip", "destination.address"},
    {"user", nullptr, "user.name"},
    {"username", nullptr, "user.name"},
    {"uid", nullptr, "user.id"},
    {"gid", nullptr, "group.id"},
    {"pid", nullptr, "process.pid"},
    {"host", "host.ip", "host.name"},
    {"hostname", nullptr, "host.name"},
};

struct category_row {
  const char *word;
  const char *category;
};
// Literal words of a rule that tell its event.category.
const category_row k_categories[] = {
    {"password", "authentication"},  {"authentication", "authentication"},
    {"authenticated", "authentication"}, {"login", "authentication"},
    {"logon", "authentication"},     {"logged", "authentication"},
    {"logout", "authentication"},    {"session", "session"},
    {"connection", "network"},       {"connected", "network"},
    {"disconnected", "network"},     {"socket", "network"},
};

bool is_ip_type(std::string_view t) { return t == "ipv4" || t == "ipv6"; }
bool is_date_type(std::string_view t) {
  return t == "date-iso" || t == "date-rfc3164" || t == "date-rfc5424";
}

// A name for a key of key=value outside the ECS tables: "labels." and the key
// in lower case with other characters as "_", when that is a usable name.
std::string labels_of(std::string_view key) {
  if (key.empty() || key.size() > 40) return "";
  std::string r = "labels.";
  for (char c : key) {
    char l = lower(std::string_view(&c, 1))[0];
    r += (l >= 'a' && l <= 'z') || is_digit(l) ? l : '_';
  }
  if (!(r[7] >= 'a' && r[7] <= 'z')) return "";
  return vdr_ecs_field_acceptable(r.c_str(), nullptr) ? r : "";
}

void name_fields(const vdr_miner &m, std::vector<segment> &segs, bool has_header) {
  std::unordered_set<std::string> taken;
  for (const segment &g : segs)
    if (!g.is_lit && g.fixed && g.field != "-") taken.insert(g.field);
  std::string last_ip; // the name of the last address named
  size_t n_field = 0;
  bool first_value = true;
  for (size_t k = 0; k < segs.size(); ++k) {
    segment &g = segs[k];
    if (g.is_lit) continue;
    if (g.field == "-") continue;
    ++n_field;
    if (g.fixed) continue;
    std::vector<std::string> cands;
    double score = 0;
    const std::string prev_lit = k > 0 && segs[k - 1].is_lit ? segs[k - 1].text : "";
    const std::string word = last_word(prev_lit);
    const bool keyed = !prev_lit.empty() && !word.empty() &&
                       (prev_lit.back() == '=' || prev_lit.back() == ':' ||
                        (prev_lit.size() > 1 && prev_lit.back() == ' ' &&
                         prev_lit[prev_lit.size() - 2] == ':'));
    // A key's aliases come first, then the word before the value, then the
    // key's ECS hints.
    std::vector<std::string> hinted;
    if (keyed) {
      g.key = word;
      const int from = vdr_propose_key_names(m.overlay, m.has_parser ? m.parser.c_str() : nullptr,
                                             word.c_str(), hinted);
      if (from == 2) {
        cands = std::move(hinted);
        hinted.clear();
        score = 0.92;
      }
    }
    if (cands.empty() && !word.empty()) {
      for (const evidence_row &r : k_evidence)
        if (word == r.word) {
          const char *nm = is_ip_type(g.type) && r.ip_name ? r.ip_name : r.other_name;
          cands.emplace_back(nm);
          score = 0.85;
        }
      if (word == "port") {
        if (last_ip == "source.ip") cands.emplace_back("source.port");
        else if (last_ip == "destination.ip") cands.emplace_back("destination.port");
        score = 0.85;
      }
    }
    if (cands.empty() && !hinted.empty()) score = 0.8;
    for (std::string &nm : hinted) cands.push_back(std::move(nm));
    if (cands.empty() && !has_header && first_value && is_date_type(g.type) && k == 0) {
      cands.emplace_back("@timestamp");
      score = 0.88;
    }
    if (cands.empty() && keyed) {
      std::string l = labels_of(word);
      if (!l.empty()) {
        cands.push_back(l);
        score = 0.6;
      }
    }
    first_value = false;
    g.field.clear();
    for (const std::string &c : cands)
      if (!taken.count(c) && vdr_ecs_field_acceptable(c.c_str(), nullptr)) {
        g.field = c;
        break;
      }
    if (g.field.empty()) {
      g.field = "labels.var" + std::to_string(n_field);
      score = 0;
    }
    g.score = score;
    taken.insert(g.field);
    for (const std::string &c : cands)
      if (c != g.field) g.alts.push_back(c);
    if (is_ip_type(g.type)) {
      if (g.field == "source.ip" || g.field == "destination.ip") last_ip = g.field;
      for (const char *a : {"source.ip", "destination.ip", "related.ip"})
        if (g.field != a && std::find(g.alts.begin(), g.alts.end(), a) == g.alts.end())
          g.alts.emplace_back(a);
    }
    g.alts.emplace_back("-");
  }
}

// The segments of a template's rule, with the event.category it shows
// evidence for and the header's program for an annotation.
struct rule_parts {
  std::vector<segment> segs;
  std::string category;
  std::string program_field, program;
};

rule_parts template_rule(const vdr_miner &m, const templ &t) {
  rule_parts r;
  std::string_view s = t.example;
  const cut c = cut_line(m.rz, s);
  std::vector<segment> &segs = r.segs;
  const header &h = c.h;
  if (h.pri_len) {
    add_lit(segs, "<");
    add_field(segs, s.substr(1, h.pri_len - 2), "log.syslog.priority", "number");
    add_lit(segs, ">");
  }
  if (h.kind == header::RFC5424) {
    add_lit(segs, s.substr(h.ver_off, h.ver_len + 1));
    add_field(segs, s.substr(h.date_off, h.date_len), "@timestamp", "date-rfc5424");
    add_lit(segs, " ");
    add_field(segs, s.substr(h.host_off, h.host_len), "host.name", "word");
    add_lit(segs, " ");
    add_lit(segs, h.program);
    add_lit(segs, " ");
    add_field(segs, s.substr(h.procid_off, h.procid_len), "log.syslog.procid", "word");
    add_lit(segs, " ");
    add_field(segs, s.substr(h.msgid_off, h.msgid_len), "log.syslog.msgid", "word");
    add_lit(segs, " ");
    r.program_field = "log.syslog.appname";
    r.program.assign(h.program);
  } else if (h.kind == header::RFC3164) {
    add_field(segs, s.substr(h.date_off, h.date_len), "@timestamp", "date-rfc3164");
    add_lit(segs, " ");
    add_field(segs, s.substr(h.host_off, h.host_len), "host.name", "word");
    add_lit(segs, s.substr(h.host_off + h.host_len, 1));
    if (h.tag) {
      add_lit(segs, h.program);
      if (h.pid_len) {
        add_lit(segs, "[");
        add_field(segs, s.substr(h.pid_off, h.pid_len), "process.pid", "number");
        add_lit(segs, "]");
      }
      const size_t colon = h.pid_len ? h.pid_off + h.pid_len + 1 : h.host_off + h.host_len + 1 +
                                                                        h.program.size();
      add_lit(segs, s.substr(colon, h.len - colon));
      r.program_field = "process.name";
      r.program.assign(h.program);
    }
  }
  // Separators are written up to the next token as it comes, with each
  // chunk merged into one field (miner_merge.h) in their place.
  const std::vector<std::pair<size_t, size_t>> wide = wide_fields(m.rz, t);
  size_t pos = h.len, w = 0, v = 0;
  if (wide.empty() || wide[0].first >= h.len + c.lead) {
    add_lit(segs, s.substr(h.len, c.lead));
    pos += c.lead;
  }
  auto flush = [&](size_t to) {
    while (pos < to) {
      if (w < wide.size() && wide[w].first < to) {
        add_sep(segs, s.substr(pos, wide[w].first - pos));
        segment g;
        g.text.assign(s.substr(wide[w].first, wide[w].second - wide[w].first));
        g.type = wide[w].second == s.size() ? "rest" : "word";
        segs.push_back(std::move(g));
        pos = wide[w++].second;
      } else {
        add_sep(segs, s.substr(pos, to - pos));
        pos = to;
      }
    }
  };
  for (size_t i = 0; i < c.toks.size(); ++i) {
    const token &tk = c.toks[i];
    const slot &sl = t.slots[i];
    while (v < wide.size() && wide[v].second <= tk.off) ++v;
    if (v < wide.size() && tk.off >= wide[v].first) continue; // taken by that chunk's field
    flush(tk.off);
    std::string_view text = s.substr(tk.off, tk.len);
    std::string_view sep = s.substr(tk.off + tk.len, tk.sep_len);
    char d = 0;
    bool span = false;
    const char *type = sl.var ? field_type(sl.cls, sl.chars, sep, &d, &span) : nullptr;
    if (span) {
      // One word from here to the next blank; at the end of the line, the rest.
      size_t j = i;
      size_t blank = std::string_view::npos;
      for (; j < c.toks.size(); ++j) {
        std::string_view sj = s.substr(c.toks[j].off + c.toks[j].len, c.toks[j].sep_len);
        blank = sj.find(' ');
        if (blank != std::string_view::npos) break;
      }
      segment g;
      if (j == c.toks.size()) {
        g.text.assign(s.substr(tk.off));
        g.type = "rest";
        segs.push_back(std::move(g));
        pos = s.size();
        break;
      }
      pos = c.toks[j].off + c.toks[j].len + blank;
      g.text.assign(s.substr(tk.off, pos - tk.off));
      g.type = "word";
      segs.push_back(std::move(g));
      i = j;
      continue;
    }
    if (!sl.var) {
      add_lit(segs, text);
      if (r.category.empty()) {
        const std::string w = lower(text);
        for (const category_row &row : k_categories)
          if (w == row.word) r.category = row.category;
      }
    } else {
      segment g;
      g.text.assign(text);
      g.type = type ? type : "word";
      g.delim = d;
      segs.push_back(std::move(g));
    }
    pos = tk.off + tk.len;
  }
  flush(s.size());
  name_fields(m, segs, h.kind != header::NONE);
  return r;
}

std::string rule_spec(const rule_parts &r, const std::string &tag) {
  vdr_sb sb;
  vdr_sb_init(&sb);
  vdr_sb_printf(&sb, "{\"tag\":\"%s\",\"segments\":[", tag.c_str());
  for (size_t k = 0; k < r.segs.size(); ++k) {
    const segment &g = r.segs[k];
    if (k) vdr_sb_putc(&sb, ',');
    if (g.is_lit) {
      vdr_sb_puts(&sb, "{\"literal\":");
      vdr_sb_json_stringn(&sb, g.text.data(), g.text.size());
    } else {
      vdr_sb_puts(&sb, "{\"field\":");
      vdr_sb_json_string(&sb, g.field.c_str());
      vdr_sb_puts(&sb, ",\"type\":");
      vdr_sb_json_string(&sb, g.type.c_str());
      if (g.delim) {
        vdr_sb_puts(&sb, ",\"delim\":");
        vdr_sb_json_stringn(&sb, &g.delim, 1);
      }
    }
    vdr_sb_putc(&sb, '}');
  }
  vdr_sb_puts(&sb, "],\"annotations\":{");
  bool first = true;
  if (!r.program.empty()) {
    vdr_sb_json_string(&sb, r.program_field.c_str());
    vdr_sb_putc(&sb, ':');
    vdr_sb_json_stringn(&sb, r.program.data(), r.program.size());
    first = false;
  }
  if (!r.category.empty()) {
    if (!first) vdr_sb_putc(&sb, ',');
    vdr_sb_puts(&sb, "\"event.category\":");
    vdr_sb_json_string(&sb, r.category.c_str());
  }
  vdr_sb_puts(&sb, "}}");
  char *t = vdr_sb_release(&sb);
  if (!t) throw std::bad_alloc();
  std::string out(t);
  vdr_free(t);
  return out;
}

// The template as text: literals as they stand, fields as <type>.
std::string signature_of(const rule_parts &r) {
  std::string sig;
  for (const segment &g : r.segs) {
    if (g.is_lit) sig += g.text;
    else if (g.type == "whitespace") sig += ' ';
    else sig += "<" + g.type + ">";
  }
  return sig;
}

} // namespace

char *vdr_miner::result() {
  const std::vector<templ> ts = merge_templates(rz, templates);
  const size_t nt = ts.size();
  std::vector<rule_parts> parts(nt);
  std::vector<std::string> tags(nt), rules(nt);
  std::vector<size_t> order;
  std::vector<vdr_propose_refusal> refused;
  for (size_t ti = 0; ti < nt; ++ti) {
    tags[ti] = "p" + std::to_string(ti);
    parts[ti] = template_rule(*this, ts[ti]);
    const std::string spec = rule_spec(parts[ti], tags[ti]);
    char *rb = nullptr, *err = nullptr;
    if (vdr_spec_emit(spec.c_str(), &rb, &err) == 0 && rb) {
      std::string_view text(rb);
      if (text.substr(0, 10) == "version=2\n") text.remove_prefix(10);
      rules[ti] = text;
      order.push_back(ti);
    } else {
      refused.push_back({tags[ti], err && *err ? err : "the spec emitter refused it"});
    }
    vdr_free(rb);
    vdr_free(err);
  }
  // Templates of more lines first: where two rules tie, the commoner event
  // keeps its lines.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return ts[a].n_lines > ts[b].n_lines;
  });
  std::vector<std::vector<std::string_view>> examples(nt);
  for (size_t ti = 0; ti < nt; ++ti) {
    examples[ti].push_back(ts[ti].example);
    for (const std::string &r : ts[ti].reps) examples[ti].push_back(r);
  }
  std::vector<size_t> missed;
  std::vector<std::string> caught_by;
  vdr_propose_order_rules(rules, tags, examples, order, missed, caught_by, true);
  std::string rulebase;
  if (!order.empty()) rulebase = "version=2\n";
  for (size_t ti : order) rulebase += rules[ti];

  vdr_sb sb;
  vdr_sb_init(&sb);
  vdr_sb_printf(&sb,
                "{\"ok\":true,\"namer\":\"alias-first\",\"method\":\"miner\",\"lines_read\":%zu,"
                "\"templates\":%zu,\"unplaced\":%zu,\"clusters\":[",
                lines_read, nt, unplaced);
  for (size_t ti = 0; ti < nt; ++ti) {
    const templ &t = ts[ti];
    if (ti) vdr_sb_putc(&sb, ',');
    vdr_sb_puts(&sb, "{\"tag\":");
    vdr_sb_json_string(&sb, tags[ti].c_str());
    vdr_sb_puts(&sb, ",\"signature\":");
    const std::string sig = signature_of(parts[ti]);
    vdr_sb_json_stringn(&sb, sig.data(), sig.size());
    vdr_sb_printf(&sb, ",\"n_lines\":%zu,\"example\":", t.n_lines);
    vdr_propose_put_text(&sb, t.example, k_example_bytes);
    vdr_sb_puts(&sb, ",\"segments\":[");
    const std::vector<segment> &segs = parts[ti].segs;
    for (size_t k = 0; k < segs.size(); ++k) {
      const segment &g = segs[k];
      if (k) vdr_sb_putc(&sb, ',');
      if (g.is_lit) {
        vdr_sb_puts(&sb, "{\"kind\":\"literal\",\"literal\":");
        vdr_sb_json_stringn(&sb, g.text.data(), g.text.size());
        vdr_sb_putc(&sb, '}');
        continue;
      }
      vdr_propose_put_field(&sb, g.field, g.type, g.key, g.text, g.score, g.alts.data(),
                            g.alts.size());
    }
    vdr_sb_puts(&sb, "]}");
  }
  vdr_sb_puts(&sb, "],\"rulebase\":");
  vdr_sb_json_stringn(&sb, rulebase.data(), rulebase.size());
  vdr_propose_put_checks(&sb, refused, missed, tags, caught_by);
  vdr_sb_putc(&sb, '}');
  return vdr_sb_release(&sb);
}

vdr_miner *vdr_miner_new(const vdr_alias_overlay *overlay, const char *parser) {
  try {
    auto *m = new vdr_miner;
    m->overlay = overlay;
    if (parser) {
      m->parser = parser;
      m->has_parser = true;
    }
    return m;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

int vdr_miner_add(vdr_miner *m, const char *line, size_t len) {
  try {
    m->add(std::string_view(line ? line : "", line ? len : 0));
    return 0;
  } catch (const std::bad_alloc &) {
    return -1;
  }
}

char *vdr_miner_result(vdr_miner *m) {
  try {
    return m->result();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void vdr_miner_free(vdr_miner *m) { delete m; }

char *vdr_miner_propose(const char *samples, const vdr_alias_overlay *overlay, const char *parser) {
  vdr_miner *m = vdr_miner_new(overlay, parser);
  if (!m) return nullptr;
  std::string_view text = samples ? std::string_view(samples) : std::string_view();
  size_t p = 0;
  char *out = nullptr;
  bool ok = true;
  while (p < text.size() && ok) {
    size_t nl = text.find('\n', p);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    ok = vdr_miner_add(m, text.data() + p, end - p) == 0;
    p = end + 1;
  }
  if (ok) out = vdr_miner_result(m);
  vdr_miner_free(m);
  return out;
}

std::vector<std::string> vdr_rule_tags(const char *rulebase,
                                       const std::vector<std::string> &lines) {
  std::vector<std::string> tags;
  ln_ctx ctx = ln_initCtx();
  if (!ctx) throw std::bad_alloc();
  if (ln_loadSamplesFromString(ctx, rulebase) == 0) {
    tags.reserve(lines.size());
    for (const std::string &l : lines) tags.push_back(vdr_propose_rule_tag(ctx, l));
  }
  ln_exitCtx(ctx);
  return tags;
}

std::vector<std::string> vdr_text_lines(std::string_view text) {
  std::vector<std::string> out;
  size_t p = 0;
  while (p < text.size()) {
    size_t nl = text.find('\n', p);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view l = text.substr(p, end - p);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    out.emplace_back(l);
    p = end + 1;
  }
  return out;
}

double vdr_grouping_accuracy(const std::vector<std::string> &truth,
                             const std::vector<std::string> &tags) {
  const size_t n = std::min(truth.size(), tags.size());
  if (!n) return 0;
  std::unordered_map<std::string, size_t> truth_size;
  for (size_t i = 0; i < n; ++i) ++truth_size[truth[i]];
  // A group is right when all its lines share one true event and it has as
  // many lines as that event.
  struct group {
    std::string event;
    size_t size = 0;
    bool mixed = false;
  };
  std::unordered_map<std::string, group> groups;
  for (size_t i = 0; i < n; ++i) {
    if (tags[i].empty()) continue;
    group &g = groups[tags[i]];
    if (g.size == 0) g.event = truth[i];
    else if (g.event != truth[i]) g.mixed = true;
    ++g.size;
  }
  size_t right = 0;
  for (size_t i = 0; i < n; ++i) {
    if (tags[i].empty()) {
      right += truth_size[truth[i]] == 1;
      continue;
    }
    const group &g = groups[tags[i]];
    right += !g.mixed && g.size == truth_size[truth[i]];
  }
  return static_cast<double>(right) / static_cast<double>(n);
}
