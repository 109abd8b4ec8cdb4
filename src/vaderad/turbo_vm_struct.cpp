// Structured field opcodes. name-value-list, cef, checkpoint-lea and
// v2-iptables run the walker's own parse core (normalizer/parser_members.h)
// with a sink that stores the members straight into the flat result; json
// and cee-syslog payloads of the common shape (objects of strings, plain
// integers, booleans and null) are read by a native scanner held to what the
// walker's JSON parser accepts. Everything else, and every payload the native
// readers are not sure to read as the walker does, takes the exact path: the
// walker's parser of the edge builds its value, which is then flattened into
// the result. A "." field contributes its members as fields, any other name
// one field; strings become text fields, everything else (objects, arrays,
// numbers, booleans, null) a raw JSON text, so the result reads the same as
// the walker's object once both are canonicalised.
#include "vaderad/turbo_vm_struct.h"

#include <libfastjson/json.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "normalizer/parser.h"
#include "normalizer/parser_members.h"
#include "normalizer/rewrite.h"
#include "normalizer/walker.h"
#include "vaderad/turbo_arena.h"
#include "vaderad/turbo_shape.h"
#include "vaderad/turbo_store.h"
#include "vaderad/turbo_vm_payload.h"
#include "vaderad/turbo_vm_store.h"

using namespace ln_vm_impl;

namespace {

struct JsonPut {
  void operator()(fjson_object *o) const {
    if (o) fjson_object_put(o);
  }
};
using Json = std::unique_ptr<fjson_object, JsonPut>;




ln_vms store_members(ln_vm_t *vm, const char *prefix, size_t plen, fjson_object *obj);


// Nesting depth of a value (0 for a scalar), counted up to kMaxNesting + 1.
size_t json_depth(fjson_object *v, size_t level = 0) {
  if (!v || level > kMaxNesting) return 0;
  size_t deepest = 0;
  if (fjson_object_is_type(v, fjson_type_array)) {
    const int n = fjson_object_array_length(v);
    for (int k = 0; k < n; ++k)
      deepest = std::max(deepest, json_depth(fjson_object_array_get_idx(v, k), level + 1));
    return 1 + deepest;
  }
  if (fjson_object_is_type(v, fjson_type_object)) {
    struct fjson_object_iterator it = fjson_object_iter_begin(v);
    struct fjson_object_iterator end = fjson_object_iter_end(v);
    for (; !fjson_object_iter_equal(&it, &end); fjson_object_iter_next(&it))
      deepest = std::max(deepest, json_depth(fjson_object_iter_peek_value(&it), level + 1));
    return 1 + deepest;
  }
  return 0;
}

// "prefix.key", or key alone without a prefix, in the arena.
const char *arena_name(ln_vm_t *vm, const char *prefix, size_t plen, const char *key, size_t klen,
                       size_t *out) {
  const size_t total = prefix ? plen + 1 + klen : klen;
  if (total >= 65536) return decline(vm, ln_vm_decline::name_too_long, "field name too long"), nullptr;
  char *c = static_cast<char *>(ln_arena_alloc(vm->arena, total + 1));
  if (!c) return decline(vm, ln_vm_decline::out_of_memory, "arena exhausted"), nullptr;
  size_t k = 0;
  if (prefix) {
    memcpy(c, prefix, plen);
    c[plen] = '.';
    k = plen + 1;
  }
  memcpy(c + k, key, klen);
  c[total] = '\0';
  *out = total;
  return c;
}

// One field from a JSON value, named name (prefix "." name when a prefix is
// given). Names from the value are copied into the arena, since the value is
// freed afterwards. A non-empty object is flattened into dotted fields, so
// that its members nest beside fields of the same object stored elsewhere
// (an annotation's "event.category" beside a payload's "event.action").
ln_vms store_json(ln_vm_t *vm, const char *prefix, size_t plen, const char *name, size_t nlen,
               bool copy_name, fjson_object *v) {
  if (prefix || copy_name) {
    size_t total = 0;
    const char *c = arena_name(vm, prefix, plen, name, nlen, &total);
    if (!c) return ln_vms::decline;
    name = c;
    nlen = total;
    // A name made of payload keys that the VM's stores would read as the
    // context operator ("..", or one starting "...", as from a "." key at
    // the root holding a key that starts with '.') would lose the member:
    // the run ends instead and the walker serves the line.
    if (context_operator(name, nlen))
      return decline(vm, ln_vm_decline::name_operator, "structured member name is a name operator");
  }
  // The writer nests a dotted name one object per component, and a reader of
  // the text (libfastjson's tokener stops at 32 levels) must get it back.
  if (json_depth(v) + name_components(name, nlen) > kMaxNesting)
    return decline(vm, ln_vm_decline::nesting_too_deep, "structured value nests too deep");
  if (v && fjson_object_is_type(v, fjson_type_object) && fjson_object_object_length(v) > 0)
    return store_members(vm, name, nlen, v);
  if (v && fjson_object_is_type(v, fjson_type_string)) {
    // The walker's JSON text ends a string at its first zero byte; so does
    // the value here.
    const char *s = fjson_object_get_string(v);
    const size_t n = s ? strlen(s) : 0;
    char *c = ln_arena_strndup(vm->arena, s ? s : "", n);
    if (!c) return decline(vm, ln_vm_decline::out_of_memory, "arena exhausted");
    return store_rc(ln_vm_store_value(vm, name, nlen, c, n, 0));
  }
  const char *txt = v ? fjson_object_to_json_string_ext(v, FJSON_TO_STRING_PLAIN) : "null";
  if (!txt) return decline(vm, ln_vm_decline::out_of_memory, "out of memory writing a structured value");
  const size_t n = strlen(txt);
  char *c = ln_arena_strndup(vm->arena, txt, n);
  if (!c) return decline(vm, ln_vm_decline::out_of_memory, "arena exhausted");
  return store_rc(ln_vm_store_value(vm, name, nlen, c, n, 1));
}

// Every member of an object as a field of its own, under prefix when given.
// An object built with duplicate keys (the members of a "." repeat, added one
// item after the other) reads as its last member of each name, so only that
// one is stored. A top-level key the VM would read as a name operator ("-",
// "..", "") has no field name that means the same member: the run ends.
ln_vms store_members(ln_vm_t *vm, const char *prefix, size_t plen, fjson_object *obj) {
  std::vector<std::pair<std::string_view, fjson_object *>> members;
  struct fjson_object_iterator it = fjson_object_iter_begin(obj);
  struct fjson_object_iterator end = fjson_object_iter_end(obj);
  for (; !fjson_object_iter_equal(&it, &end); fjson_object_iter_next(&it))
    members.emplace_back(fjson_object_iter_peek_name(&it), fjson_object_iter_peek_value(&it));
  std::unordered_set<std::string_view> later;
  std::vector<bool> keep(members.size());
  for (size_t k = members.size(); k-- > 0;) keep[k] = later.insert(members[k].first).second;
  for (size_t k = 0; k < members.size(); ++k) {
    if (!keep[k]) continue;
    const std::string_view key = members[k].first;
    if (!prefix && operator_name(key))
      return decline(vm, ln_vm_decline::name_operator, "structured member name is a name operator");
    const ln_vms r = store_json(vm, prefix, plen, key.data(), key.size(), true, members[k].second);
    if (r != ln_vms::next) return r;
  }
  return ln_vms::next;
}

// Stores the value of edge prs as the walker's store of a matched edge does.
ln_vms store_edge_value(ln_vm_t *vm, const ln_parser_t *prs, fjson_object *value) {
  const char *name = prs->name;
  if (name[0] == '.' && name[1] == '\0') {
    if (prs->prsid == PRS_JSON) {
      if (const ln_rw_tab *tab = ln_program_rw_tab(vm->prog, vm->prog->code[vm->pc].aux)) {
        if (!fjson_object_is_type(value, fjson_type_object)) return ln_vms::next;
        Json merged(fjson_object_new_object());
        if (!merged) return decline(vm, ln_vm_decline::out_of_memory, "out of memory merging a structured value");
        if (ln_rewrite_merge(merged.get(), value, tab, 0) != 0) return ln_vms::fail;
        return store_members(vm, nullptr, 0, merged.get());
      }
    }
    if (fjson_object_is_type(value, fjson_type_object)) return store_members(vm, nullptr, 0, value);
    // The walker keeps a member named "." that no dotted path can express.
    return decline(vm, ln_vm_decline::not_an_object, "structured value under the name \".\" is not an object");
  }
  if (fjson_object_is_type(value, fjson_type_object) && fjson_object_object_length(value) == 1) {
    struct fjson_object_iterator it = fjson_object_iter_begin(value);
    if (!strcmp(fjson_object_iter_peek_name(&it), ".."))
      value = fjson_object_iter_peek_value(&it);
  }
  return store_json(vm, nullptr, 0, name, strlen(name), false, value);
}

} // namespace

namespace {

// The exact path: the walker's parser of the edge builds the value, which is
// flattened into the result.
ln_vms run_exact(ln_vm_t *vm, ln_parser_t *prs) {
  const ln_program_t *prog = vm->prog;
  npb_t npb{};
  if (prs->prsid == PRS_REPEAT) npb.ctx = prog->repeat_ctx; // its items are walks
  npb.rw_tab = ln_program_rw_tab(prog, prog->code[vm->pc].aux);
  npb.str = vm->input;
  npb.strLen = static_cast<size_t>(vm->input_end - vm->input);
  npb.prs = prs;
  size_t offs = static_cast<size_t>(vm->ip - vm->input), parsed = 0;
  fjson_object *raw = nullptr;
  const bool want = vm->result && prs->name;
  int rc;
  try {
    rc = parser_lookup_table[prs->prsid].parser(&npb, &offs, prs->parser_data, prs->name, &parsed,
                                                 want ? &raw : nullptr);
  } catch (...) {
    if (raw) fjson_object_put(raw);
    return decline(vm, ln_vm_decline::parser_failed, "structured parser failed");
  }
  Json value(raw);
  if (rc == LN_RC_NO_MATCH) return ln_vms::fail;
  if (rc != 0) return decline(vm, ln_vm_decline::parser_failed, "structured parser failed");
  if (offs > npb.strLen || parsed > npb.strLen - offs)
    return decline(vm, ln_vm_decline::parser_failed, "structured parser consumed past the message");
  if (want) {
    const int before = vm->result->n_fields;
    ln_vms r = store_edge_value(vm, prs, value.get());
    if (r == ln_vms::next && members_share_a_name(vm->result, before))
      r = decline(vm, ln_vm_decline::names_share, "two members of a structured value flatten to one name");
    if (r != ln_vms::next) return r;
  }
  vm->ip = vm->input + offs + parsed;
  return ln_vms::next;
}

} // namespace

namespace {



bool in_input(const ln_vm_t *vm, const char *p, size_t n) {
  return p >= vm->input && p <= vm->input_end && n <= static_cast<size_t>(vm->input_end - p);
}

// ------------------------------------------------- members of a parse core

// VaderAD's sink for the parse cores of flat payloads (name-value-list, cef,
// checkpoint-lea, v2-iptables), the one store of their members: each member
// becomes its field as the core hands it out. Its name ("prefix.key", or the
// key alone at the root; the rewrite table's name where one applies) is built
// in the VM's name buffer, so the names of a payload lie one after the other
// as the shape cache likes (in the arena once the buffer is full). A member
// named twice replaces the earlier value in place, as the walker's object
// does; names and values are cut at a zero byte where the payload holds one.
//
// Under a field context, with failOnDuplicate or under a prefix the stores
// read as a name operator, the fields are stored once more through the
// general stores when the payload has matched. A payload the result cannot
// hold as the walker's object (too many fields, a name too long, nesting too
// deep, a name operator at the root) is declined whole: the sink notes the
// first reason and stores nothing more, and the line goes to the walker if
// the payload matches (members reach the sink before the core knows).
class MemberSink final : public ln_member_sink {
public:
  // prefix: the edge's name, null at the root; base: its name components
  // (0 at the root). cef: the payload has an "Extensions" group. zero_free:
  // the message holds no zero byte from the payload on.
  MemberSink(ln_vm_t *vm, const ln_rw_tab *tab, int rw_group, const char *prefix, size_t plen, size_t base,
             bool cef, bool zero_free)
      : vm_(vm), r_(vm->result), tab_(tab), rw_group_(rw_group), prefix_(prefix), plen_(plen), base_(base),
        start_(vm->result->n_fields), cef_(cef), zero_free_(zero_free),
        general_(vm->field_ctx_sp || vm->fail_on_dup || (prefix && !plain_member_name(prefix, plen))),
        usual_(zero_free) {
    if (!vm->name_buf) vm->name_buf = new (std::nothrow) char[LN_VM_NAME_BUF];
    if (vm->name_buf) {
      buf_ = vm->name_buf + vm->name_buf_used;
      room_ = LN_VM_NAME_BUF - vm->name_buf_used;
    }
    if (cef && (prefix ? base + 2 : 2) > kMaxNesting)
      note(ln_vm_decline::nesting_too_deep, "structured value nests too deep");
    // "prefix." and "prefix.Extensions." (or nothing and "Extensions." at
    // the root): what each group's names start with.
    char *pre = pre_buf_;
    if (plen + 12 > sizeof pre_buf_ && !(pre = static_cast<char *>(ln_arena_alloc(vm->arena, plen + 12)))) {
      note(ln_vm_decline::out_of_memory, "arena exhausted");
      return;
    }
    size_t k = 0;
    if (prefix) {
      memcpy(pre, prefix, plen);
      pre[plen] = '.';
      k = plen + 1;
    }
    if (cef) memcpy(pre + k, "Extensions.", 11);
    pre_ = pre;
    pre_len_[0] = k;
    pre_len_[1] = k + 11;
    key_room_ = pre_len_[1] < 65535 ? std::min<size_t>(LN_VM_NAME_BUF, 65535 - pre_len_[1]) : 0;
  }

  int member(int group, std::string_view key, const char *val, size_t vlen) override {
    if (tab_ && group == rw_group_) return rewritten(group, key, val, vlen);
    if (__builtin_expect(!usual_, 0)) return unusual_member(group, key, val, vlen);
    if (val && !in_input(vm_, val, vlen)) {
      // The core's own buffer: a short value is copied into its field.
      vlen = cut_at_zero(val, vlen);
      if (vlen > LN_FAST_INLINE_MAX && !(val = copy_value(val, &vlen, false)))
        return note(ln_vm_decline::out_of_memory, "arena exhausted");
    }
    return add(group == LN_MEMBERS_CEF_EXT ? 1 : 0, key.data(), key.size(), val, vlen, false);
  }

  // After the core matched: the "Extensions" member of a cef value when it
  // got no member, the empty object of a named value without members, a lone
  // ".." member as the value itself; the names written are kept in the VM's
  // buffer.
  ln_vms finish() {
    if (why_ != ln_vm_decline::none) return decline(vm_, why_, msg_);
    if (dotdot_ >= 0) {
      ln_fast_field_t &f = r_->fields[dotdot_];
      if (count_[0] == 1) { // the value itself, under the prefix
        if (base_ > kMaxNesting) return decline(vm_, ln_vm_decline::nesting_too_deep, "structured value nests too deep");
        f.name = prefix_;
        f.name_len = static_cast<uint16_t>(plen_);
        f.flags = static_cast<uint8_t>((f.flags & ~LN_FF_DOTTED) | (ln_has_dot(prefix_, plen_) ? LN_FF_DOTTED : 0));
      } else if (base_ + 3 > kMaxNesting) { // "prefix..."
        return decline(vm_, ln_vm_decline::nesting_too_deep, "structured value nests too deep");
      }
    }
    if (cef_ && count_[1] == 0) {
      const size_t n = pre_len_[1] - 1; // "prefix.Extensions"
      if (r_->n_fields >= LN_FAST_MAX_FIELDS) return decline(vm_, ln_vm_decline::too_many_fields, "too many fields");
      const char *w = place(pre_, n, "", 0);
      if (!w) return decline(vm_, why_, msg_);
      ln_push_text(r_, w, n, prefix_ != nullptr, "{}", 2, true);
    }
    if (!cef_ && prefix_ && count_[0] == 0) {
      if (base_ + 1 > kMaxNesting) return decline(vm_, ln_vm_decline::nesting_too_deep, "structured value nests too deep");
      if (r_->n_fields >= LN_FAST_MAX_FIELDS) return decline(vm_, ln_vm_decline::too_many_fields, "too many fields");
      ln_push_text(r_, prefix_, plen_, ln_has_dot(prefix_, plen_), "{}", 2, true);
    }
    vm_->name_buf_used += static_cast<uint32_t>(used_);
    return general_ ? restore() : ln_vms::next;
  }

  // Takes back every field written.
  void undo() { r_->n_fields = static_cast<uint8_t>(start_); }

private:
  static void set_value(ln_fast_field_t *f, const char *val, size_t vlen) {
    if (val)
      ln_set_text(f, val, vlen, false);
    else
      ln_set_text(f, "null", 4, true);
  }

  // Lower-cases the inline text of f.
  static void lower_inline(ln_fast_field_t *f) {
    for (uint32_t k = 0; k < f->inl_len; ++k)
      if (f->v.inl[k] >= 'A' && f->v.inl[k] <= 'Z') f->v.inl[k] = static_cast<char>(f->v.inl[k] - 'A' + 'a');
  }

  // The first reason the payload cannot be stored; the sink stores nothing
  // more.
  __attribute__((noinline)) int note(ln_vm_decline why, const char *msg) {
    if (why_ == ln_vm_decline::none) {
      why_ = why;
      msg_ = msg;
      usual_ = false;
    }
    return 0;
  }

  // A value copied into the arena (lower-cased when asked); null when the
  // arena is out.
  __attribute__((noinline)) const char *copy_value(const char *val, size_t *vlen, bool lower) {
    const size_t n = cut_at_zero(val, *vlen);
    char *c = ln_arena_strndup(vm_->arena, val, n);
    if (!c) return nullptr;
    if (lower)
      for (size_t k = 0; k < n; ++k)
        if (c[k] >= 'A' && c[k] <= 'Z') c[k] = static_cast<char>(c[k] - 'A' + 'a');
    *vlen = n;
    return c;
  }

  // The name pre[0, plen) + name[0, nlen), zero-terminated, in the name
  // buffer or, once that is full, the arena; null (noted) when neither has
  // room.
  __attribute__((always_inline)) const char *place(const char *pre, size_t plen, const char *name, size_t nlen) {
    const size_t total = plen + nlen;
    char *w;
    if (__builtin_expect(total + 1 <= room_ - used_, 1)) {
      w = buf_ + used_;
      used_ += total + 1;
    } else if (!(w = static_cast<char *>(ln_arena_alloc_aligned(vm_->arena, total + 1, 1)))) {
      note(ln_vm_decline::out_of_memory, "arena exhausted");
      return nullptr;
    }
    ln_copy_text(w, pre, plen);
    ln_copy_text(w + plen, name, nlen);
    w[total] = '\0';
    return w;
  }

  // A member of the group the rewrite table renames: dropped unless the
  // table names it.
  __attribute__((noinline)) int rewritten(int group, std::string_view key, const char *val, size_t vlen) {
    if (why_ != ln_vm_decline::none) return 0;
    const ln_rw_ent *e = ln_rw_lookup(tab_, key.data(), key.size());
    if (!e) return 0;
    bool lower = e->lower && val;
    if (val) {
      // A short value is copied into its field, and lower-cased there; a
      // longer one needs a copy of its own when it is to be lower-cased or
      // lies in the core's buffer.
      const bool outside = !in_input(vm_, val, vlen);
      if (outside || !zero_free_) vlen = cut_at_zero(val, vlen);
      if ((lower || outside) && vlen > LN_FAST_INLINE_MAX) {
        if (!(val = copy_value(val, &vlen, lower))) return note(ln_vm_decline::out_of_memory, "arena exhausted");
        lower = false;
      }
    }
    return add(group == LN_MEMBERS_CEF_EXT ? 1 : 0, e->dst, cut_at_zero(e->dst, e->dlen), val, vlen, lower);
  }

  // A member once the payload is declined (dropped), or of a payload that
  // holds a zero byte (its name and value cut there).
  __attribute__((noinline)) int unusual_member(int group, std::string_view key, const char *val, size_t vlen) {
    if (why_ != ln_vm_decline::none) return 0;
    const size_t nlen = cut_at_zero(key.data(), key.size());
    if (val) {
      vlen = cut_at_zero(val, vlen);
      if (!in_input(vm_, val, vlen) && vlen > LN_FAST_INLINE_MAX && !(val = copy_value(val, &vlen, false)))
        return note(ln_vm_decline::out_of_memory, "arena exhausted");
    }
    return add(group == LN_MEMBERS_CEF_EXT ? 1 : 0, key.data(), nlen, val, vlen, false);
  }

  // The members that are not the usual case: a full result, a huge value, a
  // cef header after the extensions, a name operator at the root (all
  // declined), and a ".." member under a prefix, which is the value itself
  // when it is the only one (finish sees to it). 1 when the member is
  // stored on, 0 when it was declined.
  __attribute__((noinline)) int unusual(int g, const char *name, size_t nlen, size_t vlen) {
    if (r_->n_fields >= LN_FAST_MAX_FIELDS) return note(ln_vm_decline::too_many_fields, "too many fields");
    if (vlen > UINT32_MAX) return note(ln_vm_decline::value_too_long, "value too long");
    if (g == 0 && count_[1]) return note(ln_vm_decline::program_fault, "a cef header after its extensions");
    if (pre_len_[g] + nlen >= 65536) return note(ln_vm_decline::name_too_long, "field name too long");
    if (g == 0 && !prefix_ && operator_name(std::string_view(name, nlen)))
      return note(ln_vm_decline::name_operator, "structured member name is a name operator");
    if (g == 0 && !cef_ && nlen == 2 && name[0] == '.' && name[1] == '.') dotdot_ = r_->n_fields;
    return 1;
  }

  // The field of member name (of group g: 0 the value, 1 its Extensions).
  // lower: lower-case the value, which is short enough to lie in the field.
  __attribute__((always_inline)) int add(int g, const char *name, size_t nlen, const char *val, size_t vlen,
                                         bool lower) {
    const uint64_t head = ln_head_word(name, nlen);
    const uint64_t h = (head ^ nlen) * 0x9e3779b97f4a7c15ull;
    uint64_t &seen = seen_[g][h >> 62];
    const uint64_t bit = 1ull << ((h >> 56) & 63);
    const size_t plen = pre_len_[g];
    if (seen & bit) {
      // A name seen before in this group (or a filter collision): the
      // group's fields lie together, each under the group's prefix.
      for (int i = gstart_[g], end = gstart_[g] + count_[g]; i < end; ++i) {
        ln_fast_field_t &f = r_->fields[i];
        if (f.name_len == plen + nlen && ln_same_bytes(f.name + plen, name, nlen)) {
          set_value(&f, val, vlen);
          if (lower) lower_inline(&f);
          return 0;
        }
      }
    }
    seen |= bit;
    // A dot-dot member name stays under a prefix at any depth only when it
    // stands for the value; its nesting is judged once all members are in.
    bool dotdot = false;
    if (__builtin_expect(r_->n_fields >= LN_FAST_MAX_FIELDS || nlen - 1 >= key_room_ || vlen > UINT32_MAX ||
                             (g == 0 && (count_[1] || static_cast<uint16_t>(head) == 0x2e2e ||
                                         (nlen == 1 && head == '-'))),
                         0)) {
      if (!unusual(g, name, nlen, vlen)) return 0;
      dotdot = dotdot_ == r_->n_fields;
    }
    const size_t used = base_ + static_cast<size_t>(g);
    if (__builtin_expect(used + nlen + 1 > kMaxNesting, 0) && !dotdot &&
        used + name_components(name, nlen) > kMaxNesting)
      return note(ln_vm_decline::nesting_too_deep, "structured value nests too deep");
    const char *w = place(pre_, plen, name, nlen);
    if (!w) return 0;
    if (count_[g]++ == 0) gstart_[g] = r_->n_fields;
    const bool dotted = plen || ln_has_dot(name, nlen);
    if (!val) {
      ln_push_text(r_, w, plen + nlen, dotted, "null", 4, true);
      return 0;
    }
    ln_fast_field_t *f = ln_push_text(r_, w, plen + nlen, dotted, val, vlen, false);
    if (lower) lower_inline(f);
    return 0;
  }

  // Stores the fields written once more through the general stores (field
  // contexts, failOnDuplicate, operator-like prefixes), in order.
  __attribute__((noinline)) ln_vms restore() {
    ln_vm_text_store items[LN_FAST_MAX_FIELDS];
    size_t k = 0;
    for (int i = start_; i < r_->n_fields; ++i) {
      const ln_fast_field_t &f = r_->fields[i];
      const char *v = f.v.str.ptr;
      size_t n = f.v.str.len;
      if (f.type == LN_FTYPE_STRING_INLINE) {
        n = f.inl_len;
        if (!(v = ln_arena_strndup(vm_->arena, f.v.inl, n)))
          return decline(vm_, ln_vm_decline::out_of_memory, "arena exhausted");
      }
      items[k++] = ln_vm_text_store{f.name, f.name_len, v, static_cast<uint32_t>(n),
                                    static_cast<uint8_t>(f.flags & LN_FF_RAW_JSON ? 1 : 0)};
    }
    undo();
    return store_rc(ln_vm_store_members(vm_, items, k, -1));
  }

  ln_vm_t *vm_;
  ln_fast_result_t *r_;
  const ln_rw_tab *tab_;
  int rw_group_;
  const char *prefix_;
  size_t plen_;
  size_t base_;
  int start_;
  bool cef_, zero_free_, general_;
  bool usual_;           // no zero byte in the payload and no decline noted
  size_t key_room_ = 0;  // keys of 1 to key_room_ bytes need no length check
  ln_vm_decline why_ = ln_vm_decline::none;
  const char *msg_ = nullptr;
  int dotdot_ = -1; // the field of a ".." member under a prefix
  size_t used_ = 0;
  const char *pre_ = nullptr;
  size_t pre_len_[2] = {};
  int gstart_[2] = {};
  int count_[2] = {};
  uint64_t seen_[2][4] = {}; // a 256-bit filter of the names of each group
  char pre_buf_[256];
  char *buf_ = nullptr; // where this payload's names start in the VM's buffer
  size_t room_ = 0;      // and the bytes left there
};

// Runs the parse core of the edge's family with sink s.
int run_core(const ln_parser_t *prs, npb_t *npb, size_t *offs, size_t *parsed, ln_member_sink *s) {
  switch (prs->prsid) {
  case PRS_NAME_VALUE_LIST: {
    static const data_NameValue defaults{0, 0, 0};
    const auto *cfg = static_cast<const data_NameValue *>(prs->parser_data);
    return ln_members_NameValue(npb, offs, cfg ? *cfg : defaults, parsed, s);
  }
  case PRS_CEF: return ln_members_CEF(npb, offs, parsed, s);
  case PRS_CHECKPOINT_LEA: {
    const auto *cfg = static_cast<const data_CheckpointLEA *>(prs->parser_data);
    return ln_members_CheckpointLEA(npb, offs, cfg ? cfg->terminator : 0, parsed, s);
  }
  default: return ln_members_v2IPTables(npb, offs, parsed, s);
  }
}

// Runs the parse core of a flat payload family, its members stored by
// MemberSink.
ln_vms run_members(ln_vm_t *vm, ln_parser_t *prs, npb_t *npb, size_t *offs, size_t *parsed) {
  const bool want = vm->result && prs->name;
  if (!want) {
    const int rc = run_core(prs, npb, offs, parsed, nullptr);
    if (rc == 0) return ln_vms::next;
    if (rc == LN_RC_NO_MATCH) return ln_vms::fail;
    return decline(vm, ln_vm_decline::parser_failed, "structured parser failed");
  }
  const bool cef = prs->prsid == PRS_CEF;
  const ln_rw_tab *tab = nullptr;
  if (prs->prsid == PRS_NAME_VALUE_LIST || cef) tab = ln_program_rw_tab(vm->prog, vm->prog->code[vm->pc].aux);
  const bool zero_free = !memchr(npb->str + *offs, 0, npb->strLen - *offs);
  const char *name = prs->name;
  const size_t nlen = strlen(name);
  const bool root = nlen == 1 && name[0] == '.';
  MemberSink sink(vm, tab, cef ? LN_MEMBERS_CEF_EXT : LN_MEMBERS_TOP, root ? nullptr : name, root ? 0 : nlen,
                  root ? 0 : name_components(name, nlen), cef, zero_free);
  const size_t at = *offs;
  const int rc = run_core(prs, npb, offs, parsed, &sink);
  const ln_vms r = rc == 0 ? sink.finish() : rc == LN_RC_NO_MATCH ? ln_vms::fail
                                           : decline(vm, ln_vm_decline::parser_failed, "structured parser failed");
  if (r == ln_vms::next) return r;
  if (r == ln_vms::fail) {
    sink.undo();
    *offs = at;
    *parsed = 0;
  }
  return r;
}

} // namespace

ln_vms ln_vm_struct_run(ln_vm_t *vm, const ln_instr_t *) {
  const ln_program_t *prog = vm->prog;
  ln_parser_t *prs = prog->edges && vm->pc < prog->n_edges ? prog->edges[vm->pc] : nullptr;
  if (!prs || (prs->prsid == PRS_REPEAT && !prog->repeat_ctx)) return ln_vms::probe;
  if (prs->prsid >= LN_NPARSER_TYPES)
    return decline(vm, ln_vm_decline::program_fault, "structured edge of no parser type");
  size_t offs = static_cast<size_t>(vm->ip - vm->input), parsed = 0;
  ln_vms r = ln_vms::exact;
  ln_arena_mark_t mark;
  ln_arena_save(vm->arena, &mark);
  try {
    switch (prs->prsid) {
    case PRS_NAME_VALUE_LIST:
    case PRS_CEF:
    case PRS_CHECKPOINT_LEA:
    case PRS_V2_IPTABLES: {
      npb_t npb{};
      npb.rw_tab = ln_program_rw_tab(prog, prog->code[vm->pc].aux);
      npb.str = vm->input;
      npb.strLen = static_cast<size_t>(vm->input_end - vm->input);
      npb.prs = prs;
      r = run_members(vm, prs, &npb, &offs, &parsed);
      break;
    }
    case PRS_JSON:
    case PRS_CEE_SYSLOG: r = run_json(vm, prs, offs, &parsed); break;
    default: break;
    }
  } catch (const std::bad_alloc &) {
    return decline(vm, ln_vm_decline::out_of_memory, "out of memory reading a structured value");
  }
  if (r == ln_vms::exact) {
    ln_arena_restore(vm->arena, &mark);
    return run_exact(vm, prs);
  }
  if (r != ln_vms::next) return r;
  vm->ip = vm->input + offs + parsed;
  return ln_vms::next;
}

namespace {
// "tags" and "event.tags", or a name under them: the writer's root tags and
// the walker's tag member use these names.
bool tag_name(const char *n, size_t len) {
  if (len >= 4 && memcmp(n, "tags", 4) == 0 && (len == 4 || n[4] == '.')) return true;
  return len >= 10 && memcmp(n, "event.tags", 10) == 0 && (len == 10 || n[10] == '.');
}

} // namespace

bool ln_vm_names_clash(const ln_fast_result_t *r) {
  // Every name goes into a small hash table keyed by its length and first
  // word; then every prefix of a dotted name that ends before a '.' is looked
  // up there. A pair costs nothing unless the two share length and head.
  constexpr unsigned kSlots = 4 * LN_FAST_MAX_FIELDS; // a power of two
  uint64_t head[LN_FAST_MAX_FIELDS];
  uint8_t slot[kSlots] = {}; // field index + 1, 0 = empty
  const auto hash = [](size_t len, uint64_t h) {
    return static_cast<unsigned>(((h ^ len) * 0x9e3779b97f4a7c15ull) >> 40) & (kSlots - 1);
  };
  const int n = r->n_fields < LN_FAST_MAX_FIELDS ? r->n_fields : LN_FAST_MAX_FIELDS;
  for (int i = 0; i < n; ++i) {
    const ln_fast_field_t &f = r->fields[i];
    if (tag_name(f.name, f.name_len)) return true;
    head[i] = ln_head_word(f.name, f.name_len);
    unsigned s = hash(f.name_len, head[i]);
    for (; slot[s]; s = (s + 1) & (kSlots - 1)) {
      const int k = slot[s] - 1;
      const ln_fast_field_t &g = r->fields[k];
      if (g.name_len == f.name_len && head[k] == head[i] &&
          (f.name_len <= 8 || memcmp(g.name + 8, f.name + 8, f.name_len - 8) == 0))
        return true;
    }
    slot[s] = static_cast<uint8_t>(i + 1);
  }
  // The members of one payload are stored one after the other under one
  // parent ("iptables.fields."): a name whose parent is the one just looked
  // at has no prefix left to look up.
  const char *parent = nullptr;
  size_t parent_len = 0;
  for (int j = 0; j < n; ++j) {
    const ln_fast_field_t &b = r->fields[j];
    if (!(b.flags & LN_FF_DOTTED)) continue; // set by the VM's store of every field
    if (parent && b.name_len > parent_len && b.name[parent_len] == '.' &&
        memcmp(b.name, parent, parent_len) == 0) {
      size_t k = parent_len + 1;
      while (k < b.name_len && b.name[k] != '.') ++k;
      if (k == b.name_len) continue;
    }
    size_t last_dot = 0;
    // The dots of b, eight bytes at a time (names are short: no calls).
    for (size_t w = 0; w < b.name_len; w += 8) {
      const size_t k = b.name_len - w < 8 ? b.name_len - w : 8;
      for (uint64_t dots = ln_dot_bytes(ln_head_word(b.name + w, k)); dots; dots &= dots - 1) {
        const size_t al = w + static_cast<size_t>(__builtin_ctzll(dots) >> 3);
        last_dot = al;
        const uint64_t mask = al >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * al)) - 1;
        const uint64_t h = head[j] & mask;
        for (unsigned s = hash(al, h); slot[s]; s = (s + 1) & (kSlots - 1)) {
          const ln_fast_field_t &a = r->fields[slot[s] - 1];
          if (a.name_len == al && head[slot[s] - 1] == h &&
              (al <= 8 || memcmp(a.name + 8, b.name + 8, al - 8) == 0))
            return true;
        }
      }
    }
    parent = b.name;
    parent_len = last_dot;
  }
  return false;
}
