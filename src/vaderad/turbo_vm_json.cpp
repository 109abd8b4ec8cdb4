// The native reader of json and cee-syslog payloads: objects of the common
// shape scanned as the walker's JSON parser reads them and stored straight
// into the flat result; anything else is handed back to the exact path.
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/bytes.h"
#include "normalizer/parser.h"
#include "normalizer/parser_members.h"
#include "normalizer/rewrite.h"
#include "vaderad/turbo_arena.h"
#include "vaderad/turbo_store.h"
#include "vaderad/turbo_vm_payload.h"

namespace ln_vm_impl {

namespace {

// ------------------------------------------------------------ JSON objects

// One value of a JSON payload to be stored: the full field name (arena), the
// value (message or arena memory) and whether it is raw JSON text.
struct Leaf {
  const char *name;
  uint32_t nlen;
  const char *val;
  uint32_t vlen;
  bool raw;
};

bool json_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool c_space(char c) { return bytes::is_ws(static_cast<unsigned char>(c)); }

// Reads a JSON object the way the walker's JSON parser (libfastjson's
// tokener) reads it, for the shapes this scanner knows: objects whose members
// are strings (escapes other than \u), plain integers that fit int64 and
// that the library writes back unchanged, true, false, null and objects, with
// blanks, tabs and line ends as whitespace. Whatever else the payload holds
// (arrays, fractions, exponents, leading zeros, "-0", \u escapes, comments,
// single quotes, a trailing comma, literals in other letter cases, zero
// bytes, other whitespace, a duplicate key, deep nesting, too many values)
// makes it give up, and the edge takes the exact path.
//
// Every value that is not a non-empty object becomes a leaf named by its path
// of keys joined with "." after the prefix (a rewrite table instead maps the
// path to the name, dropping paths it does not know).
class JsonScan {
public:
  // direct: each leaf becomes its field of vm->result at once (no field
  // context, no failOnDuplicate, a plain prefix); else the leaves are
  // collected for the general stores. base: the name components of the
  // prefix in path (0 when empty).
  JsonScan(ln_vm_t *vm, const char *s, size_t len, std::vector<Leaf> &leaves, const char *prefix, size_t plen,
           std::vector<std::string_view> &keys, const ln_rw_tab *tab, bool root, bool collect, bool direct,
           size_t base)
      : vm_(vm), s_(s), len_(len), leaves_(leaves), keys_(keys), tab_(tab), root_(root), collect_(collect),
        direct_(direct), comps_(base), start_(direct ? vm->result->n_fields : 0),
        names_at_(vm->name_buf_used) {
    append(prefix, plen);
    if (direct_ && !vm->name_buf) vm->name_buf = new (std::nothrow) char[LN_VM_NAME_BUF];
  }

  // Takes back the fields and names a direct scan wrote.
  void undo() {
    if (!direct_) return;
    vm_->result->n_fields = static_cast<uint8_t>(start_);
    vm_->name_buf_used = names_at_;
  }

  // The leaves stored or collected.
  size_t leaves() const { return nleaves_; }

  // Reads the object at i (a '{'); true with *end after its '}'.
  bool object_at(size_t i, size_t *end) {
    i_ = i;
    if (!object(0)) return false;
    *end = i_;
    return !dotted_ || distinct_names();
  }

private:
  static constexpr int kMaxDepth = 16;

  void ws() {
    while (i_ < len_ && json_ws(s_[i_])) ++i_;
  }

  // A string at i_ (a '"'): its bytes, decoded into the arena when it holds
  // escapes.
  bool string(const char **out, size_t *n) {
    const size_t start = ++i_;
    size_t k = start;
#ifdef __SSE2__
    // Sixteen bytes at a time while that many remain, for the first '"', '\\'
    // or zero byte.
    const __m128i quote = _mm_set1_epi8('"'), bs = _mm_set1_epi8('\\'), zero = _mm_setzero_si128();
    const auto stops = [&](size_t at) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s_ + at));
      const __m128i stop =
          _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_or_si128(_mm_cmpeq_epi8(v, bs), _mm_cmpeq_epi8(v, zero)));
      return static_cast<unsigned>(_mm_movemask_epi8(stop));
    };
    for (; k + 16 <= len_; k += 16) {
      if (const unsigned m = stops(k)) {
        k += static_cast<size_t>(__builtin_ctz(m));
        break;
      }
    }
    if (k < len_ && k + 16 > len_ && len_ >= 16) {
      // Fewer than sixteen bytes left: the block that ends at the last byte,
      // without the bytes before k.
      const size_t at = len_ - 16;
      const unsigned m = stops(at) >> (k - at);
      k = m ? k + static_cast<size_t>(__builtin_ctz(m)) : len_;
    }
#endif
    while (k < len_ && s_[k] != '"' && s_[k] != '\\' && s_[k] != '\0') ++k;
    if (k >= len_ || s_[k] == '\0') return false;
    if (s_[k] == '"') {
      *out = s_ + start;
      *n = k - start;
      i_ = k + 1;
      return true;
    }
    // Escapes: decode into the arena (never longer than the text).
    size_t close = k;
    while (close < len_ && s_[close] != '"') {
      if (s_[close] == '\0') return false;
      close += s_[close] == '\\' ? 2 : 1;
    }
    if (close >= len_) return false;
    char *d = static_cast<char *>(ln_arena_alloc(vm_->arena, close - start + 1));
    if (!d) return false;
    size_t o = k - start;
    memcpy(d, s_ + start, o);
    for (size_t p = k; p < close; ++p) {
      if (s_[p] != '\\') {
        d[o++] = s_[p];
        continue;
      }
      switch (s_[++p]) {
      case '"': d[o++] = '"'; break;
      case '\\': d[o++] = '\\'; break;
      case '/': d[o++] = '/'; break;
      case 'b': d[o++] = '\b'; break;
      case 'f': d[o++] = '\f'; break;
      case 'n': d[o++] = '\n'; break;
      case 'r': d[o++] = '\r'; break;
      case 't': d[o++] = '\t'; break;
      default: return false;
      }
    }
    *out = d;
    *n = o;
    i_ = close + 1;
    return true;
  }

  // A byte that may follow a scalar inside an object.
  bool scalar_end(size_t k) const { return k < len_ && (json_ws(s_[k]) || s_[k] == ',' || s_[k] == '}'); }

  bool literal(const char *word, size_t n) {
    if (len_ - i_ < n || memcmp(s_ + i_, word, n) != 0 || !scalar_end(i_ + n)) return false;
    i_ += n;
    return true;
  }

  // -?(0|[1-9][0-9]{0,17}): in range of int64 and written back as read.
  bool integer() {
    size_t k = i_;
    if (s_[k] == '-') ++k;
    const size_t d = k;
    while (k < len_ && s_[k] >= '0' && s_[k] <= '9') ++k;
    const size_t nd = k - d;
    if (nd == 0 || nd > 18 || (nd > 1 && s_[d] == '0') || (s_[d] == '0' && d > i_)) return false;
    if (!scalar_end(k)) return false;
    i_ = k;
    return true;
  }

  // Appends s[0, n) to the path; false when the path would be longer than
  // its buffer (the exact path reads such a payload).
  bool append(const char *s, size_t n) {
    if (n > sizeof path_ - path_len_) return false;
    ln_copy_text(path_ + path_len_, s, n);
    path_len_ += n;
    return true;
  }

  // A leaf's name, zero-terminated, in the VM's name buffer when the leaves
  // go straight into the result (else in the arena, unaligned): the names of
  // one payload then lie one after the other, which the shape caches compare
  // as one span.
  char *name_copy(const char *s, size_t n) {
    char *c;
    if (direct_ && vm_->name_buf && n < LN_VM_NAME_BUF - vm_->name_buf_used) {
      c = vm_->name_buf + vm_->name_buf_used;
      vm_->name_buf_used += static_cast<uint32_t>(n + 1);
    } else {
      c = static_cast<char *>(ln_arena_alloc_aligned(vm_->arena, n + 1, 1));
      if (!c) return nullptr;
    }
    ln_copy_text(c, s, n);
    c[n] = '\0';
    return c;
  }

  bool leaf(const char *val, size_t vlen, bool raw, size_t depth) {
    if (!collect_) return true;
    if (nleaves_ >= LN_FAST_MAX_FIELDS) return false;
    const char *name;
    size_t nlen;
    if (tab_) {
      if (path_len_ > 511) return false; // the rewrite merge fails such a path
      const ln_rw_ent *e = ln_rw_lookup(tab_, path_, path_len_);
      if (!e) return true;
      nlen = cut_at_zero(e->dst, e->dlen);
      if (operator_name(std::string_view(e->dst, nlen))) return false;
      char *c = name_copy(e->dst, nlen);
      if (!c) return false;
      name = c;
      if (e->lower && !raw) {
        char *v = ln_arena_strndup(vm_->arena, val, vlen);
        if (!v) return false;
        for (size_t k = 0; k < vlen; ++k)
          if (v[k] >= 'A' && v[k] <= 'Z') v[k] = static_cast<char>(v[k] - 'A' + 'a');
        val = v;
      }
      dotted_ = true; // two paths may map to one name
      if (nlen >= 65536 || name_components(name, nlen) + depth > kMaxNesting) return false;
    } else {
      nlen = path_len_;
      if (nlen >= 65536 || comps_ + depth > kMaxNesting) return false;
      char *c = name_copy(path_, nlen);
      if (!c) return false;
      name = c;
    }
    ++nleaves_;
    if (!direct_) {
      // The general stores read such a name as an operator: the exact path
      // says what happens to it.
      if (context_operator(name, nlen)) return false;
      leaves_.push_back({name, static_cast<uint32_t>(nlen), val, static_cast<uint32_t>(vlen), raw});
      return true;
    }
    // A full result: the exact path says how the walker's value is cut.
    ln_fast_result_t *r = vm_->result;
    if (r->n_fields >= LN_FAST_MAX_FIELDS) return false;
    ln_push_text(r, name, nlen, ln_has_dot(name, nlen), val, vlen, raw);
    return true;
  }

  bool object(int depth) {
    if (depth >= kMaxDepth) return false;
    ++i_; // '{'
    ws();
    if (i_ >= len_) return false;
    if (s_[i_] == '}') {
      ++i_;
      // An empty object is a value of its own: raw "{}" (at the root only
      // for a named field).
      if (depth == 0 && (root_ || tab_)) return true;
      return leaf("{}", 2, true, 1);
    }
    const size_t first_key = keys_.size();
    const size_t saved = path_len_;
    for (;;) {
      if (i_ >= len_ || s_[i_] != '"') return false;
      const size_t key_at = i_;
      const char *key;
      size_t klen;
      if (!string(&key, &klen) || key != s_ + key_at + 1) return false; // escaped keys: exact path
      const std::string_view k(key, klen);
      for (size_t j = first_key; j < keys_.size(); ++j)
        if (keys_[j] == k) return false;
      keys_.push_back(k);
      const size_t comps = comps_;
      comps_ += 1;
      if (memchr(key, '.', klen)) {
        dotted_ = true;
        comps_ += name_components(key, klen) - 1;
      }
      if (depth == 0 && root_ && !tab_ && operator_name(k)) return false;
      // The rewrite merge joins a path to an empty prefix without a dot.
      if ((tab_ ? path_len_ != 0 : depth > 0 || !root_) && !append(".", 1)) return false;
      if (!append(key, klen)) return false;
      ws();
      if (i_ >= len_ || s_[i_] != ':') return false;
      ++i_;
      ws();
      if (i_ >= len_) return false;
      const char c = s_[i_];
      bool ok;
      if (c == '"') {
        const char *v;
        size_t vlen;
        ok = string(&v, &vlen) && leaf(v, vlen, false, 0);
      } else if (c == '{') {
        ok = object(depth + 1);
      } else if (c == 't') {
        ok = literal("true", 4) && leaf(s_ + i_ - 4, 4, true, 0);
      } else if (c == 'f') {
        ok = literal("false", 5) && leaf(s_ + i_ - 5, 5, true, 0);
      } else if (c == 'n') {
        ok = literal("null", 4) && leaf(s_ + i_ - 4, 4, true, 0);
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        const size_t at = i_;
        ok = integer() && leaf(s_ + at, i_ - at, true, 0);
      } else {
        ok = false;
      }
      if (!ok) return false;
      path_len_ = saved;
      comps_ = comps;
      ws();
      if (i_ >= len_) return false;
      if (s_[i_] == '}') {
        ++i_;
        break;
      }
      if (s_[i_] != ',') return false;
      ++i_;
      ws();
    }
    // A lone ".." member of a named field's value stands for the value.
    if (depth == 0 && !root_ && !tab_ && keys_.size() - first_key == 1 && keys_[first_key] == "..")
      return false;
    keys_.resize(first_key);
    return true;
  }

  // With dotted keys or a rewrite table two leaves may share a name ("a.b"
  // beside "a":{"b"}); the exact path knows which one the walker keeps.
  bool distinct_names() const {
    if (direct_) return !members_share_a_name(vm_->result, start_);
    for (size_t a = 0; a < leaves_.size(); ++a)
      for (size_t b = a + 1; b < leaves_.size(); ++b)
        if (leaves_[a].nlen == leaves_[b].nlen && memcmp(leaves_[a].name, leaves_[b].name, leaves_[a].nlen) == 0)
          return false;
    return true;
  }

  ln_vm_t *vm_;
  const char *s_;
  size_t len_, i_ = 0;
  std::vector<Leaf> &leaves_;
  char path_[4096];     // the dotted path of the value being read
  size_t path_len_ = 0;
  std::vector<std::string_view> &keys_;
  const ln_rw_tab *tab_;
  bool root_;
  bool collect_; // false: only match, store nothing
  bool direct_;
  bool dotted_ = false;
  size_t comps_;        // name components of path_
  int start_;           // the result's fields before a direct scan
  uint32_t names_at_;   // and the VM's name buffer
  size_t nleaves_ = 0;
};
} // namespace


// Reads a json or cee-syslog payload natively.
ln_vms run_json(ln_vm_t *vm, ln_parser_t *prs, size_t offs, size_t *parsed) {
  const char *s = vm->input;
  const size_t len = static_cast<size_t>(vm->input_end - vm->input);
  const bool cee = prs->prsid == PRS_CEE_SYSLOG;
  size_t start = offs;
  if (cee) {
    npb_t npb{};
    npb.str = s;
    npb.strLen = len;
    if (ln_cee_object_start(&npb, offs, &start) != 0) return ln_vms::fail;
  } else {
    if (offs >= len || (s[offs] != '{' && s[offs] != '[')) return ln_vms::fail;
    if (s[offs] != '{') return ln_vms::exact;
    const auto *cfg = static_cast<const data_JSON *>(prs->parser_data);
    if (cfg && cfg->skipempty) return ln_vms::exact;
  }
  const bool want = vm->result && prs->name;
  const bool root = want && prs->name[0] == '.' && prs->name[1] == '\0';
  const ln_rw_tab *tab =
      root && !cee ? ln_program_rw_tab(vm->prog, vm->prog->code[vm->pc].aux) : nullptr;
  thread_local std::vector<Leaf> leaves;
  thread_local std::vector<std::string_view> keys;
  leaves.clear();
  keys.clear();
  const char *path = want && !root ? prs->name : "";
  const size_t plen = strlen(path);
  if (plen >= 4096) return ln_vms::exact;
  // Leaves go straight into the result unless a store could need more than
  // a plain field: a field context, failOnDuplicate, or a prefix the VM
  // reads as a name operator.
  const bool direct =
      want && !vm->field_ctx_sp && !vm->fail_on_dup && (root || !operator_name(std::string_view(path, plen)));
  JsonScan scan(vm, s, len, leaves, path, plen, keys, tab, root, want, direct,
                plen ? name_components(path, plen) : 0);
  size_t end = 0;
  if (!scan.object_at(start, &end)) {
    scan.undo();
    return ln_vms::exact;
  }
  // What follows the object: the tokener eats whitespace and reads "/" as
  // the start of a comment.
  size_t k = end;
  while (k < len && c_space(s[k])) ++k;
  if ((k < len && s[k] == '/') || (cee && k != len)) {
    scan.undo();
    return k < len && s[k] == '/' ? ln_vms::exact : ln_vms::fail;
  }
  *parsed = (cee ? len : end) - offs;
  if (!want || direct) return ln_vms::next;
  ln_vm_text_store items[LN_FAST_MAX_FIELDS]; // the scan keeps at most that many
  size_t nitems = 0;
  for (const Leaf &l : leaves) {
    if (nitems == LN_FAST_MAX_FIELDS) return ln_vms::exact;
    items[nitems++] = ln_vm_text_store{l.name, l.nlen, l.val, l.vlen, static_cast<uint8_t>(l.raw ? 1 : 0)};
  }
  return store_rc(ln_vm_store_members(vm, items, nitems, -1));
}

} // namespace ln_vm_impl
