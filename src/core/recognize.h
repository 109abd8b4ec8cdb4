// The field parsers used as recognizers: each typed token of a sample line is
// measured by the parser its type names, so a rule built from the token
// matches exactly what was measured. Shared by the rule proposal and the
// template miner.
#pragma once

#include <cctype>
#include <cstring>
#include <new>
#include <string_view>

#include "normalizer/parser.h"
#include "normalizer/walker.h"

inline const ln_parser_info *vdr_parser_named(const char *name) {
  for (const ln_parser_info &p : parser_lookup_table)
    if (p.name && strcmp(p.name, name) == 0) return &p;
  return nullptr;
}

// One field parser with its private data, built from an empty descriptor.
struct vdr_recognizer {
  const char *type = nullptr;
  const ln_parser_info *info = nullptr;
  void *data = nullptr;
};

struct vdr_recognizers {
  ln_ctx ctx = nullptr;
  vdr_recognizer all[12];
  size_t n_all = 0;
  vdr_recognizer rfc5424, rfc3164, mac, time, ipv6, ipv4, iso, json, number, quoted, word, ws;

  vdr_recognizers() {
    ctx = ln_initCtx();
    if (!ctx) throw std::bad_alloc();
    fjson_object *empty = fjson_object_new_object();
    if (!empty) {
      ln_exitCtx(ctx);
      throw std::bad_alloc();
    }
    auto make = [&](const char *name) {
      vdr_recognizer r;
      r.type = name;
      r.info = vdr_parser_named(name);
      if (r.info && r.info->construct && r.info->construct(ctx, empty, &r.data) != 0) r.info = nullptr;
      all[n_all++] = r;
      return r;
    };
    rfc5424 = make("date-rfc5424");
    rfc3164 = make("date-rfc3164");
    mac = make("mac48");
    time = make("time-24hr");
    ipv6 = make("ipv6");
    ipv4 = make("ipv4");
    iso = make("date-iso");
    json = make("json");
    number = make("number");
    quoted = make("quoted-string");
    word = make("word");
    ws = make("whitespace");
    fjson_object_put(empty);
  }
  ~vdr_recognizers() {
    for (size_t k = 0; k < n_all; ++k)
      if (vdr_recognizer &r = all[k]; r.info && r.info->destruct && r.data) r.info->destruct(ctx, r.data);
    ln_exitCtx(ctx);
  }
  vdr_recognizers(const vdr_recognizers &) = delete;
  vdr_recognizers &operator=(const vdr_recognizers &) = delete;

  // The length the parser consumes at off, 0 when it does not match.
  size_t run(const vdr_recognizer &r, std::string_view line, size_t off) const {
    if (!r.info || !r.info->parser || off >= line.size()) return 0;
    npb_t npb{};
    npb.ctx = ctx;
    npb.str = line.data();
    npb.strLen = line.size();
    size_t o = off, parsed = 0;
    int rc = r.info->parser(&npb, &o, r.data, "f", &parsed, nullptr);
    if (rc == LN_RC_NO_MEMORY) throw std::bad_alloc();
    return rc == 0 ? parsed : 0;
  }

  // Typed recognizers in the order they are tried, each with the length it
  // takes at off; with `whole` set, only a recognizer taking exactly that many
  // bytes counts. A parser's match also has to have the shape of its type
  // (an ipv6 address holds at least two colons, hex groups of at most four
  // digits and no "."), and times come before ipv6: "10:20:30" is a time. A
  // number must not run into "." or ":" and an ISO date not into a digit or
  // "T".
  struct hit {
    const char *type;
    size_t len;
  };
  hit typed(std::string_view line, size_t off, bool with_json, size_t whole) const {
    auto after = [&](size_t n) { return off + n < line.size() ? line[off + n] : '\0'; };
    auto shaped = [&](const vdr_recognizer *r, size_t n) {
      std::string_view t = line.substr(off, n);
      if (r == &rfc5424) return n >= 19 && t[4] == '-' && t[7] == '-' && t[10] == 'T';
      if (r == &rfc3164) return n >= 15 && t[0] >= 'A' && t[0] <= 'Z';
      if (r == &mac) return n == 17;
      if (r == &iso) return n == 10 && !(after(n) >= '0' && after(n) <= '9') && after(n) != 'T';
      if (r == &ipv6) {
        if (n < 3 || after(n) == '.') return false;
        size_t colons = 0, group = 0;
        for (char c : t) {
          if (c == ':') {
            ++colons;
            group = 0;
          } else if (isxdigit(static_cast<unsigned char>(c)) && ++group <= 4) {
          } else {
            return false;
          }
        }
        return colons >= 2;
      }
      return true;
    };
    const vdr_recognizer *order[] = {&rfc5424, &rfc3164, &mac, &time, &ipv6, &ipv4, &iso};
    for (const vdr_recognizer *r : order) {
      size_t n = run(*r, line, off);
      if (n && (!whole || n == whole) && shaped(r, n)) return {r->type, n};
    }
    if (with_json && (line[off] == '{' || line[off] == '[')) {
      size_t n = run(json, line, off);
      if (n && (!whole || n == whole)) return {json.type, n};
    }
    size_t n = run(number, line, off);
    if (n && (!whole || n == whole) && after(n) != '.' && after(n) != ':') return {number.type, n};
    return {nullptr, 0};
  }
};

