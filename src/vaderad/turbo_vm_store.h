// Names and stores of the VaderAD VM: how an instruction's field name is
// resolved (inline, pooled, or built under an open field context) and how a
// value becomes a field of the flat result. Inline: the field opcodes and the
// structured readers call them once or more per field.
#pragma once

#include <cstring>

#include "base/bytes.h"
#include "vaderad/turbo_shape.h"
#include "vaderad/turbo_store.h"
#include "vaderad/turbo_vm_internal.h"

namespace ln_vm_impl {

// ------------------------------------------------------------------ names

// The hash TAG keeps with each tag (FNV-1a), for the test "stored before".
inline uint32_t tag_hash(const char *tag, size_t len) { return bytes::fnv1a32(tag, len); }

// The raw name an instruction carries: inline in the layout's name member, or
// pooled with flag 0x10. Null when a pooled name lies outside the pool.
inline const char *instr_name(const ln_vm_t *vm, const ln_instr_t *in, const char *inline_name,
                       size_t width, size_t *len) {
  if (vm->names) {
    const ln_vm_name_t &c = vm->names[in - vm->prog->code];
    if (c.ok && (!c.src || c.src == inline_name)) {
      *len = c.len;
      return c.name;
    }
  }
  if (in->flags & LN_IF_POOLED_NAME) {
    const char *s = vm->prog->strpool
                        ? ln_strpool_cstr(vm->prog->strpool, vm->prog->strpool_len,
                                          in->data.name_pool.off)
                        : nullptr;
    *len = s ? strlen(s) : 0;
    return s;
  }
  *len = strnlen(inline_name, width);
  return inline_name;
}

inline const char *str_name(const ln_vm_t *vm, const ln_instr_t *in, size_t *len) {
  return instr_name(vm, in, in->data.str, sizeof in->data.str, len);
}

enum NameRc { NAME_OK, NAME_NONE, NAME_ERROR };

// Full name of a field named n under the open field contexts.
// A field named ".." is a member of that name in the object of the
// user-defined type around it, and stands for the whole object when it is its
// only member: it takes the context's name, and the context's pop checks that
// nothing else was stored in it. Anywhere else the walker keeps a member named
// "..": the run ends. Other names of dots only ("...") are names like any
// other.
inline NameRc build_field_name(ln_vm_t *vm, const char *n, size_t nlen, const char **out, size_t *outlen) {
  if (!n || (nlen == 1 && n[0] == '-')) return NAME_NONE;
  ln_field_ctx_t *c = vm->field_ctx_sp ? &vm->field_ctx[vm->field_ctx_sp - 1] : nullptr;
  if (c && c->discard) return NAME_NONE;
  const bool ctx_named = c && c->name && c->name_len > 0 && !(c->name_len == 1 && c->name[0] == '.');
  if (nlen == 2 && n[0] == '.' && n[1] == '.') {
    if (!ctx_named) return run_error(vm, "a field named \"..\" outside a user-defined type"), NAME_ERROR;
    c->dotdot = 1;
    *out = c->name;
    *outlen = c->name_len;
    return NAME_OK;
  }
  if (!c || nlen == 0 || !c->name || c->name_len == 0 || (c->name_len == 1 && c->name[0] == '.')) {
    *out = n;
    *outlen = nlen;
  } else {
    const size_t total = c->name_len + 1 + nlen;
    if (total >= 65536) return run_error(vm, ln_vm_decline::name_too_long, "field name too long"), NAME_ERROR;
    char *p = static_cast<char *>(ln_arena_alloc(vm->arena, total));
    if (!p) return run_error(vm, ln_vm_decline::out_of_memory, "arena exhausted"), NAME_ERROR;
    memcpy(p, c->name, c->name_len);
    p[c->name_len] = '.';
    memcpy(p + c->name_len + 1, n, nlen);
    *out = p;
    *outlen = total;
  }
  if (*outlen >= 65536) return run_error(vm, ln_vm_decline::name_too_long, "field name too long"), NAME_ERROR;
  return NAME_OK;
}

// ------------------------------------------------------------------ stores

enum StoreRc { ST_OK, ST_DUP, ST_FULL, ST_ERROR };

inline bool same_name(const ln_fast_field_t &f, const char *name, size_t len) {
  return f.name_len == len && (f.name == name || ln_same_bytes(f.name, name, len));
}

inline int newest_named(const ln_fast_result_t *r, const char *name, size_t len) {
  for (int i = r->n_fields - 1; i >= 0; --i)
    if (same_name(r->fields[i], name, len)) return i;
  return -1;
}

// A slot for a new field, or null when the result is full (truncated).
// program: the name lies in the program (LN_FF_NAME_PROGRAM).
inline ln_fast_field_t *new_slot(ln_vm_t *vm, const char *name, size_t nlen, bool program = false) {
  ln_fast_result_t *r = vm->result;
  if (r->n_fields >= LN_FAST_MAX_FIELDS) {
    r->flags |= LN_RF_TRUNCATED;
    return nullptr;
  }
  ln_fast_field_t *f = &r->fields[r->n_fields++];
  f->name = name;
  f->name_len = static_cast<uint16_t>(nlen);
  f->flags = static_cast<uint8_t>(LN_FF_NAME_STATIC | (ln_has_dot(name, nlen) ? LN_FF_DOTTED : 0) |
                                  (program ? LN_FF_NAME_PROGRAM : 0));
  f->inl_len = 0;
  return f;
}

// The slot of a store by instruction in under its own cached name, or null
// when the store takes the general path: a field context is active (names are
// prefixed or discarded), the name is an operator, failOnDuplicate is on, the
// result is full, or the name is not cached. inline_name is the member the
// instruction's layout keeps an inline name in.
inline ln_fast_field_t *plain_slot(ln_vm_t *vm, const ln_instr_t *in, const char *inline_name) {
  ln_fast_result_t *r = vm->result;
  if (!r || !vm->names || vm->field_ctx_sp || vm->fail_on_dup || r->n_fields >= LN_FAST_MAX_FIELDS)
    return nullptr;
  const ln_vm_name_t &c = vm->names[in - vm->prog->code];
  if (!c.ok || !c.plain || (c.src && c.src != inline_name)) return nullptr;
  ln_fast_field_t *f = &r->fields[r->n_fields++];
  f->name = c.name;
  f->name_len = static_cast<uint16_t>(c.len);
  f->flags = LN_FF_NAME_STATIC | LN_FF_NAME_PROGRAM | (c.dotted ? LN_FF_DOTTED : 0);
  f->inl_len = 0;
  return f;
}

// Text store of instruction in (name in its inline member inline_name, or
// pooled): the plain slot when there is one, else the general path.
inline StoreRc store_text(ln_vm_t *vm, const char *n, size_t nlen, const char *v, size_t vlen, bool raw);
// Out of line (turbo_vm_ops.cpp).
StoreRc store_instr_text_named(ln_vm_t *vm, const ln_instr_t *in, const char *inline_name, size_t width,
                               const char *v, size_t vlen);
// The plain slot inline (no call, no saved registers), the rest out of line.
__attribute__((always_inline)) inline StoreRc store_instr_text(ln_vm_t *vm, const ln_instr_t *in,
                                                               const char *inline_name, size_t width,
                                                               const char *v, size_t vlen) {
  if (vlen <= UINT32_MAX) {
    if (ln_fast_field_t *f = plain_slot(vm, in, inline_name)) {
      ln_set_text(f, v, vlen, false);
      return ST_OK;
    }
  }
  return store_instr_text_named(vm, in, inline_name, width, v, vlen);
}


// Resolves the full name; ST_OK with *name null when the field is not kept.
inline StoreRc store_name(ln_vm_t *vm, const char *n, size_t nlen, const char **name, size_t *len) {
  *name = nullptr;
  NameRc nr = build_field_name(vm, n, nlen, name, len);
  if (nr == NAME_ERROR) return ST_ERROR;
  if (nr == NAME_NONE) *name = nullptr;
  return ST_OK;
}

inline StoreRc check_dup(ln_vm_t *vm, const char *name, size_t len) {
  if (vm->fail_on_dup && newest_named(vm->result, name, len) >= 0) return ST_DUP;
  return ST_OK;
}

// Text (raw = false) or raw JSON text store of the value under raw name n.
inline StoreRc store_text(ln_vm_t *vm, const char *n, size_t nlen, const char *v, size_t vlen, bool raw) {
  if (!vm->result) return ST_OK;
  const char *name;
  size_t len;
  StoreRc rc = store_name(vm, n, nlen, &name, &len);
  if (rc != ST_OK || !name) return rc;
  if (vlen > UINT32_MAX) return run_error(vm, ln_vm_decline::value_too_long, "value too long"), ST_ERROR;
  if (!raw && (rc = check_dup(vm, name, len)) != ST_OK) return rc;
  ln_fast_field_t *f = new_slot(vm, name, len);
  if (!f) return ST_FULL;
  ln_set_text(f, v, vlen, raw);
  return ST_OK;
}

inline StoreRc store_int(ln_vm_t *vm, const char *n, size_t nlen, int64_t v) {
  if (!vm->result) return ST_OK;
  const char *name;
  size_t len;
  StoreRc rc = store_name(vm, n, nlen, &name, &len);
  if (rc != ST_OK || !name) return rc;
  if ((rc = check_dup(vm, name, len)) != ST_OK) return rc;
  ln_fast_field_t *f = new_slot(vm, name, len);
  if (!f) return ST_FULL;
  f->type = LN_FTYPE_INT;
  f->v.i = v;
  return ST_OK;
}

// Replace store for the full name `name`: a field of that name stored after
// the newest alternative is replaced in place (backtracking drops it anyway);
// one stored before it must survive a backtrack, so the new value is appended
// and marked to supersede it when the run matches.
inline StoreRc store_replace(ln_vm_t *vm, const char *name, size_t len, const char *v, size_t vlen,
                      bool program = false) {
  ln_fast_result_t *r = vm->result;
  const int old = newest_named(r, name, len);
  // A dotted name the program did not give names a path into a member's
  // value (a user-defined type's object, a structured payload): the walker
  // adds the annotation as a member of its own beside that member.
  if (old >= 0 && (r->fields[old].flags & (LN_FF_DOTTED | LN_FF_NAME_PROGRAM)) == LN_FF_DOTTED)
    return run_error(vm, ln_vm_decline::names_clash, "an annotation names a path inside a field's value"), ST_ERROR;
  const int floor = vm->fork_sp ? vm->forks[vm->fork_sp - 1].n_fields : 0;
  if (old >= 0 && old >= floor) {
    ln_set_text(&r->fields[old], v, vlen, false);
    return ST_OK;
  }
  ln_fast_field_t *f = new_slot(vm, name, len, program);
  if (!f) return ST_FULL;
  ln_set_text(f, v, vlen, false);
  if (old >= 0) {
    f->flags |= LN_FF_SUPERSEDES;
    r->flags |= LN_RF_SUPERSEDES;
  }
  return ST_OK;
}

// Text stores of the field opcodes: a duplicate refused under fail_on_dup
// fails the path, a full result only marks it truncated.
inline HandlerResult after_store(ln_vm_t *vm, StoreRc rc) {
  if (rc == ST_ERROR) return H_ERROR;
  if (rc == ST_DUP) return H_FAIL;
  return H_NEXT;
}

inline HandlerResult field_text(ln_vm_t *vm, const ln_instr_t *in, const char *v, size_t vlen,
                         size_t consumed) {
  if (in->flags & LN_IF_STORE) {
    HandlerResult h =
        after_store(vm, store_instr_text(vm, in, in->data.str, sizeof in->data.str, v, vlen));
    if (h != H_NEXT) return h;
  }
  vm->ip += consumed;
  return H_NEXT;
}



// Outside a field context a name that is not "-", ".." or "..." names the
// field as it is: the structured handlers store most members this way.
inline bool plain_member_name(const char *n, size_t nlen) {
  return n && nlen > 0 && nlen < 65536 && !(nlen == 1 && n[0] == '-') &&
         !(nlen >= 2 && n[0] == '.' && n[1] == '.');
}

// The store of such a name into r (dotted: 1 or 0 when known, -1 to look).
__attribute__((always_inline)) inline void store_plain(ln_fast_result_t *r, const char *n, size_t nlen,
                                                       int dotted, const char *v, size_t vlen, bool raw) {
  if (r->n_fields >= LN_FAST_MAX_FIELDS) {
    r->flags |= LN_RF_TRUNCATED;
    return;
  }
  ln_fast_field_t *f = &r->fields[r->n_fields++];
  f->name = n;
  f->name_len = static_cast<uint16_t>(nlen);
  f->flags = static_cast<uint8_t>(LN_FF_NAME_STATIC |
                                  ((dotted < 0 ? ln_has_dot(n, nlen) : dotted != 0) ? LN_FF_DOTTED : 0));
  f->inl_len = 0;
  ln_set_text(f, v, vlen, raw);
}


// Records a member of the walker's object (see ln_vm_member_t); index of
// the entry, or -1 when none is kept (the run then checks nothing of it).
inline int add_member(ln_vm_t *vm, const char *name, size_t len, bool merge, int from) {
  if (vm->n_members >= LN_VM_MAX_MEMBERS) {
    vm->members_overflow = 1;
    return -1;
  }
  ln_vm_member_t &m = vm->members[vm->n_members];
  m = ln_vm_member_t{name, static_cast<uint16_t>(len), static_cast<uint8_t>(merge),
                     static_cast<uint8_t>(from), static_cast<uint8_t>(from)};
  return vm->n_members++;
}

} // namespace ln_vm_impl
