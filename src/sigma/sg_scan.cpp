// The lean event line reader: see sg_scan.h.
#include "sigma/sg_scan.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

// Nesting read here; deeper lines go to the general parser.
constexpr int kMaxDepth = 16;
// Longest integer read here: always inside the int64 range.
constexpr size_t kMaxDigits = 18;

// Keys seen in each object of the line, to decline a key repeated inside one
// object (the general parser keeps only its last value, nested members
// included). Hashes of (object, name) in an open-addressing table whose
// entries are valid for the line that stamped them; a collision only sends
// a line to the general parser.
struct seen_keys {
  struct slot {
    uint64_t h;
    uint32_t stamp;
  };
  std::vector<slot> t = std::vector<slot>(64, slot{0, 0});
  uint32_t stamp = 0, used = 0;

  void next_line() {
    used = 0;
    if (++stamp == 0) {
      for (slot &s : t) s = slot{0, 0};
      stamp = 1;
    }
  }
  // False when h was seen in this line.
  bool insert(uint64_t h) {
    if (2 * (used + 1) > t.size()) grow();
    size_t mask = t.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      if (t[i].stamp != stamp) {
        t[i] = slot{h, stamp};
        used++;
        return true;
      }
      if (t[i].h == h) return false;
    }
  }
  void grow() {
    std::vector<slot> old(t.size() * 2, slot{0, 0});
    old.swap(t);
    const size_t mask = t.size() - 1;
    for (const slot &s : old) {
      if (s.stamp != stamp) continue;
      size_t i = s.h & mask;
      while (t[i].stamp == stamp) i = (i + 1) & mask;
      t[i] = s;
    }
  }
};

// The flattened key being built, cut at the longest key kept.
struct key_buf {
  char b[SG_EVENT_MAX_KEY];
  size_t n = 0;
  bool cut = false; // a part was cut off since the last clear()

  void put(const char *s, size_t len) {
    if (len > SG_EVENT_MAX_KEY - n) {
      len = SG_EVENT_MAX_KEY - n;
      cut = true;
    }
    memcpy(b + n, s, len);
    n += len;
  }
  std::string_view view() const { return std::string_view(b, n); }
};

struct scratch {
  key_buf key;
  std::string val; // an unescaped string
  seen_keys seen;
};

// Hash of a member name within its object, and whether the name holds a
// byte that can make two paths flatten to one key ('.', '[' or ']'); eight
// bytes at a time. Bytes up to `readable` may be loaded past the name's end.
uint64_t name_hash(uint64_t serial, std::string_view name, const char *readable, bool *joins) {
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  auto has = [](uint64_t x, uint8_t c) {
    const uint64_t v = x ^ (ones * c);
    return ((v - ones) & ~v & highs) != 0;
  };
  uint64_t h = serial * 0x9E3779B97F4A7C15ull ^ name.size();
  bool j = false;
  for (size_t i = 0; i < name.size(); i += 8) {
    uint64_t x = 0;
    const size_t left = name.size() - i;
    if (left >= 8) {
      memcpy(&x, name.data() + i, 8);
    } else if (std::endian::native == std::endian::little && readable - (name.data() + i) >= 8) {
      // One load and a mask (little-endian) instead of a copy of left bytes.
      memcpy(&x, name.data() + i, 8);
      x &= (uint64_t{1} << (8 * left)) - 1;
    } else {
      memcpy(&x, name.data() + i, left);
    }
    // Zero bytes past the end match none of the three.
    j |= has(x, '.') | has(x, '[') | has(x, ']');
    h = (h ^ x) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  *joins = j;
  return h;
}

struct scanner {
  const char *p, *end;
  sg_event *ev;
  key_buf &key;
  scratch &s;
  uint64_t objects = 0; // serial number of the object being read
  size_t members = 0;   // object members so far, at every depth
  // The key when it is a plain slice of the line (a top-level name without
  // escapes), else empty and the key is copied into the event.
  std::string_view line_key;
  // Until a name may flatten to the key of another path (it holds '.', '['
  // or ']', is empty, or a key was cut), every key is new to the event and
  // is added without searching the event's keys for it.
  bool may_repeat = false;

  std::string_view event_key() { return line_key.empty() ? ev->text.keep(key.view()) : line_key; }
  void emit_pair(std::string_view v) {
    if (may_repeat || key.cut) {
      may_repeat = true;
      ev->add(event_key(), v);
    } else {
      ev->add_new(event_key(), v);
    }
  }
  // A string read by string(): the line's own bytes, or the unescaped copy.
  std::string_view event_text(std::string_view v) { return v.data() == s.val.data() ? ev->text.keep(v) : v; }

  void ws() {
    // Most tokens follow one another with no blank.
    if (p < end && static_cast<unsigned char>(*p) > ' ') return;
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
  }
  bool delimiter() const {
    return p == end || *p == ',' || *p == '}' || *p == ']' || *p == ' ' || *p == '\t' || *p == '\r' ||
           *p == '\n';
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // A string after its opening quote: a view into the line when it has no
  // escapes, else the unescaped text in s.val.
  bool string(std::string_view *out) {
    const char *start = p;
#ifdef __SSE2__
    // Sixteen bytes at a time up to the first quote, backslash, control byte
    // or byte outside ASCII (a signed compare below 0x20 catches the last
    // two at once).
    const __m128i quote = _mm_set1_epi8('"'), bslash = _mm_set1_epi8('\\'), low = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
      const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, bslash)),
                                        _mm_cmplt_epi8(b, low));
      const int m = _mm_movemask_epi8(stop);
      if (m) {
        p += __builtin_ctz(unsigned(m));
        break;
      }
      p += 16;
    }
#endif
    while (p < end) {
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"') {
        *out = std::string_view(start, size_t(p - start));
        ++p;
        return true;
      }
      if (c == '\\') break;
      if (c < 0x20 || c >= 0x80) return false;
      ++p;
    }
    if (p == end) return false;
    s.val.assign(start, size_t(p - start));
    while (p < end) {
      // The plain bytes up to the next quote, backslash or refused byte go
      // in as one run.
      const char *run = p;
      while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20 &&
             static_cast<unsigned char>(*p) < 0x80)
        ++p;
      s.val.append(run, size_t(p - run));
      if (p == end) return false;
      const unsigned char c = static_cast<unsigned char>(*p++);
      if (c == '"') {
        *out = s.val;
        return true;
      }
      if (c != '\\') return false; // a control byte or a byte outside ASCII
      if (p == end) return false;
      switch (*p++) {
      case '"': s.val.push_back('"'); break;
      case '\\': s.val.push_back('\\'); break;
      case '/': s.val.push_back('/'); break;
      case 'b': s.val.push_back('\b'); break;
      case 'f': s.val.push_back('\f'); break;
      case 'n': s.val.push_back('\n'); break;
      case 'r': s.val.push_back('\r'); break;
      case 't': s.val.push_back('\t'); break;
      case 'u': {
        if (end - p < 4) return false;
        int u = 0;
        for (int k = 0; k < 4; k++) {
          const int h = hex(p[k]);
          if (h < 0) return false;
          u = u * 16 + h;
        }
        p += 4;
        // NUL and surrogates are left to the general parser.
        if (u == 0 || (u >= 0xD800 && u <= 0xDFFF)) return false;
        if (u < 0x80) {
          s.val.push_back(char(u));
        } else if (u < 0x800) {
          s.val.push_back(char(0xC0 | (u >> 6)));
          s.val.push_back(char(0x80 | (u & 0x3F)));
        } else {
          s.val.push_back(char(0xE0 | (u >> 12)));
          s.val.push_back(char(0x80 | ((u >> 6) & 0x3F)));
          s.val.push_back(char(0x80 | (u & 0x3F)));
        }
        break;
      }
      default: return false;
      }
    }
    return false;
  }

  // The key of a member or element: base, a dot unless base is empty, the
  // name; cut at the longest key kept.
  void set_key(size_t base, std::string_view name) {
    key.n = base;
    if (base) {
      if (base < SG_EVENT_MAX_KEY) key.b[key.n++] = '.';
      else key.cut = true;
    }
    key.put(name.data(), name.size());
  }

  // A value at p with the key in key; emit false for array elements the
  // event does not keep (read, not added).
  bool value(int depth, bool emit) {
    if (p == end) return false;
    switch (*p) {
    case '{': return object(depth + 1, emit);
    case '[': return array(depth + 1, emit);
    case '"': {
      ++p;
      std::string_view v;
      if (!string(&v)) return false;
      if (emit) emit_pair(event_text(v));
      return true;
    }
    case 't':
    case 'f':
    case 'n': {
      const char *word = *p == 't' ? "true" : *p == 'f' ? "false" : "null";
      const size_t n = strlen(word);
      if (size_t(end - p) < n || memcmp(p, word, n) != 0) return false;
      p += n;
      if (!delimiter()) return false;
      if (emit && *word != 'n') emit_pair(std::string_view(word, n));
      return true;
    }
    default: {
      // A canonical integer: -?(0|[1-9][0-9]*), as the general parser would
      // print it back.
      const char *start = p;
      if (*p == '-') ++p;
      const char *digits = p;
      while (p < end && *p >= '0' && *p <= '9') ++p;
      const size_t nd = size_t(p - digits);
      if (nd == 0 || nd > kMaxDigits || (*digits == '0' && (nd > 1 || digits != start))) return false;
      if (!delimiter()) return false;
      if (emit) emit_pair(std::string_view(start, size_t(p - start)));
      return true;
    }
    }
  }

  // After a member or element: 1 when a comma announces another, 0 when
  // the closing bracket ends the object or array, -1 otherwise.
  int after_item(char close) {
    ws();
    if (p == end) return -1;
    if (*p == close) {
      ++p;
      return 0;
    }
    if (*p != ',') return -1;
    ++p;
    ws();
    return 1;
  }

  bool object(int depth, bool emit) {
    if (depth > kMaxDepth) return false;
    ++p;
    const uint64_t serial = ++objects;
    const size_t base = key.n;
    ws();
    if (p < end && *p == '}') {
      ++p;
      return true;
    }
    while (true) {
      if (p == end || *p != '"') return false;
      ++p;
      std::string_view name;
      if (!string(&name)) return false;
      bool joins;
      const uint64_t h = name_hash(serial, name, name.data() == s.val.data() ? name.data() + name.size() : end, &joins);
      if (joins || name.empty()) may_repeat = true;
      // Past the member limit the general path refuses the event.
      if (!s.seen.insert(h | 1) || ++members > SG_EVENT_MAX_MEMBERS) return false;
      // A kept line ({"fields":{...},"line":"..."}) is unwrapped by the
      // general path.
      if (depth == 1 && name == "fields") return false;
      set_key(base, name);
      line_key = base == 0 && name.data() != s.val.data() && !name.empty() && name.size() <= SG_EVENT_MAX_KEY
                     ? name
                     : std::string_view();
      ws();
      if (p == end || *p != ':') return false;
      ++p;
      ws();
      if (!value(depth, emit)) return false;
      const int next = after_item('}');
      if (next < 0) return false;
      if (next == 0) break;
    }
    key.n = base;
    return true;
  }

  bool array(int depth, bool emit) {
    if (depth > kMaxDepth) return false;
    ++p;
    const size_t base = key.n;
    ws();
    if (p < end && *p == ']') {
      ++p;
      return true;
    }
    // Elements past SG_EVENT_MAX_ARRAY are read, not kept, except in a
    // Windows event's Data list, which is kept whole up to its own bound.
    size_t keep = SG_EVENT_MAX_ARRAY;
    for (size_t i = 0;; i++) {
      if (i == keep && keep == SG_EVENT_MAX_ARRAY && !key.cut && key.view().substr(0, base) == SG_EVENT_DATA_LIST)
        keep = SG_EVENT_MAX_DATA + 1;
      char index[24];
      index[0] = '[';
      char *e = std::to_chars(index + 1, index + sizeof index - 1, i).ptr;
      *e++ = ']';
      key.n = base;
      key.put(index, size_t(e - index));
      line_key = std::string_view();
      if (!value(depth, emit && i < keep)) return false;
      const int next = after_item(']');
      if (next < 0) return false;
      if (next == 0) break;
    }
    key.n = base;
    return true;
  }
};

} // namespace

bool sg_scan_event_object(const char *text, size_t n, sg_event *ev) {
  thread_local scratch s;
  s.seen.next_line();
  s.key.n = 0;
  s.key.cut = false;
  scanner sc{text, text + n, ev, s.key, s, 0, 0, {}};
  sc.ws();
  bool ok = sc.p < sc.end && *sc.p == '{' && sc.object(1, true);
  if (ok) {
    sc.ws();
    ok = sc.p == sc.end;
  }
  if (!ok) ev->clear();
  return ok;
}
