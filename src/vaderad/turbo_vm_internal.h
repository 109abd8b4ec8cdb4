// The state of a VaderAD VM, for the VM's own files (turbo_vm*.cpp,
// turbo_index.cpp, turbo_vm_struct.cpp) and the context that embeds one
// (turbo_state.h). Everyone else uses the calls of turbo_vm.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <locale.h>

#include "vaderad/turbo_index.h"
#include "vaderad/turbo_vm.h"

struct ln_fork_t {
  uint32_t pc;
  uint8_t n_members; // ln_vm_t::n_members when pushed (fits the padding)
  const char *ip;
  uint8_t n_fields;
  uint8_t n_tags;
  uint8_t call_sp;
  uint8_t field_ctx_sp;
  uint32_t unserved_pc; // the path's first unserved field, UINT32_MAX for none
};

struct ln_field_ctx_t {
  const char *name; // full name, may be null
  uint16_t name_len;
  uint8_t is_nested;
  uint8_t discard;  // fields stored while this context is open are dropped
  uint8_t dotdot;   // a field named ".." took this context's name
  uint8_t member;   // 1 + the ln_vm_t::members entry of this context, or 0
  uint32_t n_fields_at_push;
};

// One member of the walker's object whose value the VM stored as fields of
// its own (a user-defined type's object, a structured payload), or the
// members merged from a "." payload (merge: each field's first component
// below the base name is a member). Two such members of one name are two
// members in the walker's object (or the later replaces the earlier), which
// the VM's flat fields, merged under one name by the writer, cannot give.
struct ln_vm_member_t {
  const char *name; // the member's full name, or the base of a merge
  uint16_t len;
  uint8_t merge;
  uint8_t from, to; // the fields it stored: [from, to)
};
#define LN_VM_MAX_MEMBERS 16

struct ln_vm_t {
  const ln_program_t *prog;
  const char *input;
  const char *input_end;
  uint32_t pc;
  const char *ip;
  ln_fork_t forks[LN_VM_MAX_FORKS];
  uint32_t fork_sp;
  uint32_t calls[LN_VM_MAX_CALLS];
  uint32_t call_sp;
  ln_field_ctx_t field_ctx[LN_VM_MAX_FIELD_CTX];
  uint32_t field_ctx_sp;
  ln_vm_member_t members[LN_VM_MAX_MEMBERS]; // on the current path
  uint8_t n_members;
  uint8_t members_overflow; // more than LN_VM_MAX_MEMBERS in this run
  ln_fast_result_t *result; // null: stores are skipped and succeed
  ln_arena_t *arena;
  locale_t c_locale;
  uint64_t instr_count;
  uint64_t backtrack_count;
  uint64_t instr_limit; // instructions per run; 0 = LN_VM_INSTR_LIMIT
  const char *matched_rule;
  const char *error; // static text or error_buf; null when none
  ln_vm_decline decline; // set with error by the sites that know why
  char error_buf[64];
  uint8_t fail_on_dup;
  // Index of the first field on the current path whose value the VM cannot
  // produce yet (a structured payload the walker's parser accepted there),
  // UINT32_MAX for none. A MATCH on such a path ends the run with an error.
  uint32_t unserved_pc;
  // Start sets of the program (kept by ln_vm_reset); used only when built for
  // the code being run. Null: FORK looks at the first instruction only.
  const ln_vm_index_t *index;
  // The index's tables when it was built for the program of this run (set by
  // ln_vm_exec), else null.
  const ln_vm_start_set_t *sets;
  const ln_vm_name_t *names;
  const uint32_t *jump_of;
  const ln_vm_fork_jump_t *jumps;
  // The result shapes met with the program (turbo_shape.h), made on first
  // use, freed by ln_vm_destroy and ln_vm_forget_shapes.
  struct ln_shape_cache *shapes;
  // Names the structured readers build, one after the other and each ended
  // by a zero byte (the shape caches compare such a run as one span):
  // LN_VM_NAME_BUF bytes allocated on first use, emptied by ln_vm_reset,
  // freed by ln_vm_destroy. Like the arena, it holds a result's names until
  // the next run.
  char *name_buf;
  uint32_t name_buf_used;
  // The entry of the result's shape, found or made at MATCH (null: none, or
  // the names changed since); cleared by ln_vm_reset.
  struct ln_shape_entry *shape;
};

// An embedded VM (in a VaderAD context): 0, or -2 when an argument is null or
// the "C" locale cannot be created. ln_vm_destroy frees what it holds.
int ln_vm_init(ln_vm_t *vm, ln_arena_t *arena);
void ln_vm_destroy(ln_vm_t *vm);

namespace ln_vm_impl {

// What an opcode handler tells the dispatch loop.
enum HandlerResult { H_NEXT, H_JUMPED, H_FAIL, H_MATCH, H_ERROR, H_LIMIT };

using Handler = HandlerResult (*)(ln_vm_t *, const ln_instr_t *);

inline size_t rem(const ln_vm_t *vm) { return static_cast<size_t>(vm->input_end - vm->ip); }

inline HandlerResult run_error(ln_vm_t *vm, const char *msg) {
  vm->error = msg;
  return H_ERROR;
}

inline HandlerResult run_error(ln_vm_t *vm, ln_vm_decline why, const char *msg) {
  vm->decline = why;
  vm->error = msg;
  return H_ERROR;
}

// The error of an opcode the VM cannot run at pc (turbo_vm.cpp).
HandlerResult unsupported_error(ln_vm_t *vm, uint32_t pc);

// Field and result opcodes (turbo_vm_ops.cpp).
HandlerResult op_literal(ln_vm_t *, const ln_instr_t *);
HandlerResult op_literal_ext(ln_vm_t *, const ln_instr_t *);
HandlerResult op_literal_ci(ln_vm_t *, const ln_instr_t *);
HandlerResult op_char(ln_vm_t *, const ln_instr_t *);
HandlerResult op_any(ln_vm_t *, const ln_instr_t *);
HandlerResult op_skip_space(ln_vm_t *, const ln_instr_t *);
HandlerResult op_skip_n(ln_vm_t *, const ln_instr_t *);
HandlerResult op_skip_to(ln_vm_t *, const ln_instr_t *);
HandlerResult op_skip_line(ln_vm_t *, const ln_instr_t *);
HandlerResult op_assert_char(ln_vm_t *, const ln_instr_t *);
HandlerResult op_assert_end(ln_vm_t *, const ln_instr_t *);
HandlerResult op_assert_start(ln_vm_t *, const ln_instr_t *);
HandlerResult op_field_word(ln_vm_t *, const ln_instr_t *);
HandlerResult op_field_int(ln_vm_t *, const ln_instr_t *);
HandlerResult op_field_float(ln_vm_t *, const ln_instr_t *);
HandlerResult op_field_hex(ln_vm_t *, const ln_instr_t *);
HandlerResult op_field_quoted(ln_vm_t *, const ln_instr_t *);
HandlerResult op_field_char_to(ln_vm_t *, const ln_instr_t *);
HandlerResult op_field_str_to(ln_vm_t *, const ln_instr_t *);
HandlerResult op_field_rest(ln_vm_t *, const ln_instr_t *);
HandlerResult op_field_ipv4(ln_vm_t *, const ln_instr_t *);
HandlerResult op_field_ipv6(ln_vm_t *, const ln_instr_t *);
HandlerResult op_field_mac(ln_vm_t *, const ln_instr_t *);
HandlerResult op_field_kernel_ts(ln_vm_t *, const ln_instr_t *);
HandlerResult op_field_time(ln_vm_t *, const ln_instr_t *);
HandlerResult op_field_date(ln_vm_t *, const ln_instr_t *);
HandlerResult op_syslog_pri(ln_vm_t *, const ln_instr_t *);
HandlerResult op_syslog_ts(ln_vm_t *, const ln_instr_t *);
HandlerResult op_tag(ln_vm_t *, const ln_instr_t *);
HandlerResult op_rule_id(ln_vm_t *, const ln_instr_t *);
HandlerResult op_static_field(ln_vm_t *, const ln_instr_t *);
HandlerResult op_ctx_push(ln_vm_t *, const ln_instr_t *);
HandlerResult op_ctx_pop(ln_vm_t *, const ln_instr_t *);

} // namespace ln_vm_impl
