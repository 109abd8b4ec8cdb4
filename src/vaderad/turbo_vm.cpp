// The VaderAD virtual machine: dispatch loop, backtracking, calls, field
// contexts, the check of a result's names at MATCH, and the control opcodes.
// The stores are in turbo_vm_store.h, the field and result opcodes in
// turbo_vm_ops.cpp, structured payloads in turbo_vm_struct.cpp and the
// program index in turbo_index.cpp.
#include "vaderad/turbo_vm.h"

#include <libfastjson/json.h>
#include <libfastjson/json_tokener.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <ctime>
#include <iterator>
#include <vector>

#include "base/bytes.h"
#include "normalizer/parser.h"
#include "normalizer/walker.h"
#include "vaderad/turbo_shape.h"
#include "vaderad/turbo_simd.h"
#include "vaderad/turbo_store.h"
#include "vaderad/turbo_vm_internal.h"
#include "vaderad/turbo_vm_store.h"
#include "vaderad/turbo_vm_struct.h"


using namespace ln_vm_impl;
using bytes::is_digit;

int ln_vm_store_members(ln_vm_t *vm, const ln_vm_text_store *items, size_t n, int dotted) {
  ln_fast_result_t *r = vm->result;
  const bool plain = r && !vm->field_ctx_sp && !vm->fail_on_dup;
  for (size_t i = 0; i < n; ++i) {
    const ln_vm_text_store &it = items[i];
    if (plain && plain_member_name(it.name, it.nlen))
      store_plain(r, it.name, it.nlen, dotted, it.val, it.vlen, it.raw != 0);
    else if (const int rc = ln_vm_store_value(vm, it.name, it.nlen, it.val, it.vlen, it.raw))
      return rc;
  }
  return 0;
}

int ln_vm_store_value(ln_vm_t *vm, const char *n, size_t nlen, const char *v, size_t vlen, int raw) {
  if (vm->result && !vm->field_ctx_sp && !vm->fail_on_dup && vlen <= UINT32_MAX && plain_member_name(n, nlen)) {
    store_plain(vm->result, n, nlen, -1, v, vlen, raw != 0);
    return 0;
  }
  switch (store_text(vm, n, nlen, v, vlen, raw != 0)) {
  case ST_ERROR: return -1;
  case ST_DUP: return 1;
  default: return 0;
  }
}

namespace {

// ------------------------------------------------------------ control

HandlerResult op_fail(ln_vm_t *, const ln_instr_t *) { return H_FAIL; }

HandlerResult unsupported_error(ln_vm_t *vm, uint32_t pc) {
  snprintf(vm->error_buf, sizeof vm->error_buf, "unsupported opcode %s at pc=%u",
           ln_opcode_name(vm->prog->code[pc].op), pc);
  vm->decline = ln_vm_decline::unserved_field;
  vm->error = vm->error_buf;
  return H_ERROR;
}


void resolve_supersedes(ln_fast_result_t *r) {
  for (int i = 0; i < r->n_fields; ++i) {
    if (!(r->fields[i].flags & LN_FF_SUPERSEDES)) continue;
    r->fields[i].flags &= static_cast<uint8_t>(~LN_FF_SUPERSEDES);
    for (int j = i - 1; j >= 0; --j) {
      if (same_name(r->fields[j], r->fields[i].name, r->fields[i].name_len)) {
        memmove(&r->fields[j], &r->fields[j + 1], (r->n_fields - j - 1) * sizeof(ln_fast_field_t));
        --r->n_fields;
        --i;
        break;
      }
    }
  }
  r->flags &= static_cast<uint8_t>(~LN_RF_SUPERSEDES);
}

} // namespace

namespace {

// The VM's shape cache for the program being run: made on first use, and
// dropped when the program is another (names are known by address). Null
// when memory is short.
ln_shape_cache *shape_cache(ln_vm_t *vm) {
  ln_shape_cache *c = vm->shapes;
  if (c && c->code == vm->prog->code && c->code_len == vm->prog->code_len) return c;
  ln_vm_forget_shapes(vm);
  try {
    c = vm->shapes = new ln_shape_cache;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  c->code = vm->prog->code;
  c->code_len = vm->prog->code_len;
  return c;
}

// The check of a result's names at MATCH (ln_vm_names_clash), made once per
// shape: payloads of one kind repeat their names, and the check of every pair
// costs far more than recognising a shape seen before. The result's entry is
// kept in vm->shape for its writer.
bool names_clash(ln_vm_t *vm, const ln_fast_result_t *r, const char *rule) {
  ln_shape_cache *cache = shape_cache(vm);
  const size_t ri = ln_shape_cache::rule_slot(rule);
  if (cache) {
    ln_shape_entry *hint = cache->by_rule[0][ri];
    if (hint && hint->clean && hint->id.same(r)) {
      vm->shape = hint;
      return false;
    }
  }
  const uint64_t hash = ln_shape_hash(r);
  ln_shape_entry *e = cache ? cache->find(hash, r) : nullptr;
  if (!e || !e->clean) {
    if (ln_vm_names_clash(r)) return true;
    if (!e && cache) e = cache->take(hash, r);
    if (e) e->clean = true;
  }
  if (e) cache->by_rule[0][ri] = e;
  vm->shape = e;
  return false;
}

// The object members the result's fields came from (named, or the first
// component of a merged field that has more below it), one per entry and
// field: two of one name from different entries are two members of the
// walker's object where the writer would give one.
bool members_collide(const ln_vm_t *vm, const ln_fast_result_t *r) {
  struct Name {
    const char *p;
    size_t len;
    int entry;
  };
  Name names[LN_FAST_MAX_FIELDS + LN_VM_MAX_MEMBERS];
  size_t n = 0;
  for (int e = 0; e < vm->n_members; ++e) {
    const ln_vm_member_t &m = vm->members[e];
    if (!m.merge) {
      names[n++] = Name{m.name, m.len, e};
      continue;
    }
    const size_t base = m.len ? m.len + 1u : 0u; // "base." or the root
    for (int i = m.from; i < m.to && i < r->n_fields; ++i) {
      const ln_fast_field_t &f = r->fields[i];
      if (f.name_len <= base) continue;
      const void *dot = memchr(f.name + base, '.', f.name_len - base);
      if (dot) names[n++] = Name{f.name, static_cast<size_t>(static_cast<const char *>(dot) - f.name), e};
    }
  }
  for (size_t a = 0; a < n; ++a)
    for (size_t b = a + 1; b < n; ++b)
      if (names[a].entry != names[b].entry && names[a].len == names[b].len &&
          memcmp(names[a].p, names[b].p, names[a].len) == 0)
        return true;
  return false;
}

HandlerResult op_match(ln_vm_t *vm, const ln_instr_t *in) {
  if (vm->unserved_pc != UINT32_MAX) return unsupported_error(vm, vm->unserved_pc);
  size_t len;
  const char *rule = str_name(vm, in, &len); // NUL-terminated inline or in the pool
  if (!rule) return run_error(vm, "pooled rule id outside the string pool");
  vm->matched_rule = rule;
  if (ln_fast_result_t *r = vm->result) {
    if (r->flags & LN_RF_SUPERSEDES) resolve_supersedes(r);
    if (names_clash(vm, r, rule))
      return run_error(vm, ln_vm_decline::names_clash,
                       "a field name is stored twice, a dotted prefix of another or a tag name");
    if (vm->members_overflow || (vm->n_members > 1 && members_collide(vm, r)))
      return run_error(vm, ln_vm_decline::members_collide, "two members of one name hold objects");
    r->rule_id = rule;
    r->flags |= LN_RF_MATCHED;
  }
  return H_MATCH;
}

bool jump_target(ln_vm_t *vm, const ln_instr_t *in, uint32_t *t) {
  int64_t target = static_cast<int64_t>(vm->pc) + in->data.jump.offset;
  if (target < 0 || target >= vm->prog->code_len) {
    vm->error = "control-flow target out of bounds";
    return false;
  }
  *t = static_cast<uint32_t>(target);
  return true;
}

HandlerResult op_jump(ln_vm_t *vm, const ln_instr_t *in) {
  uint32_t t;
  if (!jump_target(vm, in, &t)) return H_ERROR;
  vm->pc = t;
  return H_JUMPED;
}

// True when the instruction is sure to fail at the current position, judged
// by its first byte alone (no side effects, no error cases).
bool cannot_start(const ln_vm_t *vm, const ln_instr_t *in) {
  const size_t r = rem(vm);
  const unsigned char c = r ? static_cast<unsigned char>(*vm->ip) : 0;
  switch (in->op) {
  case OP_LITERAL:
    return in->aux >= 1 && in->aux <= LN_LITERAL_MAX && (r < in->aux || vm->ip[0] != in->data.str[0]);
  case OP_LITERAL_EXT: {
    const uint32_t off = in->data.lit_pool.off, n = in->data.lit_pool.len;
    if (n == 0 || !vm->prog->strpool || !ln_strpool_span_ok(vm->prog->strpool, vm->prog->strpool_len, off, n))
      return false;
    return r < n || vm->ip[0] != vm->prog->strpool[off];
  }
  case OP_ASSERT_END: return r != 0;
  case OP_FIELD_INT:
  case OP_FIELD_UINT: return r == 0 || !is_digit(c);
  case OP_FIELD_IPV4: return r < 7 || !is_digit(c);
  default: return false;
  }
}

// True when instruction j cannot succeed at the current position: by the
// program's start sets when they were built for this code, else by the
// instruction's first byte alone.
inline bool cannot_enter(const ln_vm_t *vm, const ln_vm_start_set_t *sets, uint32_t j) {
  if (!sets) return cannot_start(vm, &vm->prog->code[j]);
  const ln_vm_start_set_t &s = sets[j];
  if (vm->ip == vm->input_end) return !s.at_end;
  const unsigned char c = static_cast<unsigned char>(*vm->ip);
  return !((s.bits[c >> 6] >> (c & 63)) & 1);
}

// FORK looks at the first instruction of both alternatives: one that fails on
// the next byte is not tried (its failure would only resume the other with the
// same state). When the fall-through alternative is dead and the other starts
// with a FORK again, the chain is followed here, so the long lists of
// alternatives after a shared prefix cost one check per rule instead of a
// dispatch, a push and a backtrack.
HandlerResult op_fork(ln_vm_t *vm, const ln_instr_t *) {
  const ln_program_t *prog = vm->prog;
  const uint64_t limit = vm->instr_limit ? vm->instr_limit : LN_VM_INSTR_LIMIT;
  const ln_vm_start_set_t *sets = vm->sets;
  if (vm->jump_of) {
    if (const uint32_t j = vm->jump_of[vm->pc]) {
      // One lookup passes the FORKs whose fall-through cannot start here.
      const size_t b = vm->ip == vm->input_end ? 256 : static_cast<unsigned char>(*vm->ip);
      const ln_vm_fork_jump_t &e = vm->jumps[j - 1 + b];
      if (e.pc != vm->pc) {
        vm->instr_count += e.hops;
        if (vm->instr_count > limit) {
          vm->decline = ln_vm_decline::instruction_limit;
          vm->error = "instruction limit exceeded";
          return H_LIMIT;
        }
        vm->pc = e.pc;
        if (prog->code[e.pc].op != OP_FORK) return H_JUMPED;
      }
    }
  }
  for (;;) {
    const ln_instr_t *in = &prog->code[vm->pc];
    uint32_t t;
    if (!jump_target(vm, in, &t)) return H_ERROR;
    if (vm->pc + 1 < prog->code_len && cannot_enter(vm, sets, vm->pc + 1)) {
      vm->pc = t;
      if (prog->code[t].op != OP_FORK) return H_JUMPED;
      if (++vm->instr_count > limit) { // a chain of FORKs counts like any code
        vm->decline = ln_vm_decline::instruction_limit;
        vm->error = "instruction limit exceeded";
        return H_LIMIT;
      }
      continue;
    }
    if (cannot_enter(vm, sets, t)) return H_NEXT;
    if (vm->fork_sp >= LN_VM_MAX_FORKS) return run_error(vm, "fork stack overflow");
    ln_fork_t &f = vm->forks[vm->fork_sp++];
    f.pc = t;
    f.ip = vm->ip;
    f.n_fields = vm->result ? vm->result->n_fields : 0;
    f.n_tags = vm->result ? vm->result->n_tags : 0;
    f.call_sp = static_cast<uint8_t>(vm->call_sp);
    f.field_ctx_sp = static_cast<uint8_t>(vm->field_ctx_sp);
    f.n_members = vm->n_members;
    f.unserved_pc = vm->unserved_pc;
    return H_NEXT;
  }
}

HandlerResult op_call(ln_vm_t *vm, const ln_instr_t *in) {
  uint32_t t;
  if (!jump_target(vm, in, &t)) return H_ERROR;
  if (vm->call_sp >= LN_VM_MAX_CALLS) return run_error(vm, "call stack overflow");
  vm->calls[vm->call_sp++] = vm->pc + 1;
  vm->pc = t;
  return H_JUMPED;
}

HandlerResult op_ret(ln_vm_t *vm, const ln_instr_t *) {
  if (vm->call_sp == 0) return run_error(vm, "call stack underflow");
  uint32_t to = vm->calls[--vm->call_sp];
  if (to >= vm->prog->code_len) return run_error(vm, "control-flow target out of bounds");
  // A called body commits to its first successful path.
  while (vm->fork_sp > 0 && vm->forks[vm->fork_sp - 1].call_sp > vm->call_sp) --vm->fork_sp;
  vm->pc = to;
  return H_JUMPED;
}

HandlerResult op_nop(ln_vm_t *, const ln_instr_t *) { return H_NEXT; }

// After a structured value was stored from field index `from` on.
HandlerResult note_struct_member(ln_vm_t *vm, const ln_instr_t *in, int from) {
  if (!vm->result) return H_NEXT;
  size_t nlen;
  const char *n = str_name(vm, in, &nlen);
  if (!n) return run_error(vm, "pooled field name outside the string pool");
  const ln_field_ctx_t *c = vm->field_ctx_sp ? &vm->field_ctx[vm->field_ctx_sp - 1] : nullptr;
  if ((c && c->discard) || nlen == 0 || (nlen == 1 && n[0] == '-')) return H_NEXT;
  const bool ctx_named = c && c->name && c->name_len > 0 && !(c->name_len == 1 && c->name[0] == '.');
  const char *name = nullptr;
  size_t len = 0;
  bool merge = false;
  if (nlen == 1 && n[0] == '.') {
    merge = true;
    if (ctx_named) {
      name = c->name;
      len = c->name_len;
    }
  } else if (nlen == 2 && n[0] == '.' && n[1] == '.') {
    // The member ".." of the type's object, or of the result.
    name = ctx_named ? c->name : n;
    len = ctx_named ? c->name_len : nlen;
  } else if (build_field_name(vm, n, nlen, &name, &len) != NAME_OK) {
    return vm->error ? H_ERROR : H_NEXT;
  }
  const int k = add_member(vm, name, len, merge, from);
  if (k >= 0) vm->members[k].to = static_cast<uint8_t>(vm->result->n_fields);
  return H_NEXT;
}

HandlerResult op_debug(ln_vm_t *vm, const ln_instr_t *) {
  fprintf(stderr, "[DEBUG] pc=%u ip=%zu ctx_sp=%u\n", vm->pc,
          static_cast<size_t>(vm->ip - vm->input), vm->field_ctx_sp);
  return H_NEXT;
}

// Structured payloads. A compiled program records the DAG edge of each
// structured instruction, and turbo_vm_struct runs that edge's parser and
// stores its value. A program without the edge (built by hand) only probes:
// the walker's parser of the same type says whether the field matches here:
// where it does not, the path fails as it does in the walker; where it does,
// the path goes on over the consumed bytes but is marked, and a MATCH on it
// ends the run with an error, so VaderAD declines exactly the messages whose
// matching rule needs the value.
HandlerResult op_unsupported(ln_vm_t *vm, const ln_instr_t *in) {
  const int from = vm->result ? vm->result->n_fields : 0;
  switch (ln_vm_struct_run(vm, in)) { // a compiled program serves the value
  case ln_vms::next: return note_struct_member(vm, in, from);
  case ln_vms::fail: return H_FAIL;
  case ln_vms::decline: return H_ERROR;
  case ln_vms::probe:
  case ln_vms::exact: break;
  }
  ln_parser_fn fn = nullptr;
  data_NameValue nv{};
  data_CheckpointLEA lea{};
  void *pdata = nullptr;
  switch (in->op) {
  case OP_FIELD_JSON: fn = ln_v2_parseJSON; break;
  case OP_CEE_SYSLOG: fn = ln_v2_parseCEESyslog; break;
  case OP_CEF_HDR: fn = ln_v2_parseCEF; break;
  case OP_V2_IPTABLES: fn = ln_v2_parsev2IPTables; break;
  case OP_CISCO_IFACE: fn = ln_v2_parseCiscoInterfaceSpec; break;
  case OP_FIELD_NAME_VALUE:
    nv.sep = static_cast<char>(in->data.char_to.delim);
    nv.ass = static_cast<char>(in->data.char_to.ass);
    nv.ignore_whitespaces = static_cast<char>(in->data.char_to.ignore_ws);
    pdata = &nv;
    fn = ln_v2_parseNameValue;
    break;
  case OP_CHECKPOINT_LEA:
    lea.terminator = static_cast<char>(in->data.char_to.delim);
    pdata = &lea;
    fn = ln_v2_parseCheckpointLEA;
    break;
  default: return unsupported_error(vm, vm->pc);
  }
  npb_t npb{};
  npb.str = vm->input;
  npb.strLen = static_cast<size_t>(vm->input_end - vm->input);
  size_t offs = static_cast<size_t>(vm->ip - vm->input), parsed = 0;
  int rc;
  try {
    rc = fn(&npb, &offs, pdata, nullptr, &parsed, nullptr);
  } catch (...) {
    return unsupported_error(vm, vm->pc);
  }
  if (rc == LN_RC_NO_MATCH) return H_FAIL;
  if (rc != 0 || offs + parsed > npb.strLen) return unsupported_error(vm, vm->pc);
  if (vm->unserved_pc == UINT32_MAX) vm->unserved_pc = vm->pc;
  vm->ip = vm->input + offs + parsed;
  return H_NEXT;
}

// ------------------------------------------------------------ dispatch table

HandlerResult op_unknown(ln_vm_t *vm, const ln_instr_t *in) {
  snprintf(vm->error_buf, sizeof vm->error_buf, "unknown opcode 0x%02x at pc=%u", in->op, vm->pc);
  vm->error = vm->error_buf;
  return H_ERROR;
}

struct HandlerTable {
  Handler h[256] = {};
  constexpr HandlerTable() {
    for (Handler &x : h) x = op_unknown; // every byte dispatches
    h[OP_HALT] = op_fail;
    h[OP_MATCH] = op_match;
    h[OP_JUMP] = op_jump;
    h[OP_FORK] = op_fork;
    h[OP_FAIL] = op_fail;
    h[OP_CALL] = op_call;
    h[OP_RET] = op_ret;
    h[OP_LITERAL] = op_literal;
    h[OP_LITERAL_EXT] = op_literal_ext;
    h[OP_LITERAL_CI] = op_literal_ci;
    h[OP_CHAR] = op_char;
    h[OP_ANY] = op_any;
    h[OP_CHARSET] = op_fail;
    h[OP_FIELD_WORD] = op_field_word;
    h[OP_FIELD_INT] = op_field_int;
    h[OP_FIELD_UINT] = op_field_int;
    h[OP_FIELD_FLOAT] = op_field_float;
    h[OP_FIELD_IPV4] = op_field_ipv4;
    h[OP_FIELD_IPV6] = op_field_ipv6;
    h[OP_FIELD_HEX] = op_field_hex;
    h[OP_FIELD_QUOTED] = op_field_quoted;
    h[OP_FIELD_CHAR_TO] = op_field_char_to;
    h[OP_FIELD_STR_TO] = op_field_str_to;
    h[OP_FIELD_REST] = op_field_rest;
    h[OP_FIELD_JSON] = op_unsupported;
    h[OP_FIELD_MAC] = op_field_mac;
    h[OP_FIELD_DATE] = op_field_date;
    h[OP_FIELD_REGEX] = op_fail;
    h[OP_FIELD_NAME_VALUE] = op_unsupported;
    h[OP_SKIP_SPACE] = op_skip_space;
    h[OP_SKIP_SPACE1] = op_skip_space;
    h[OP_SKIP_N] = op_skip_n;
    h[OP_SKIP_TO] = op_skip_to;
    h[OP_SKIP_PAST] = op_skip_to;
    h[OP_SKIP_LINE] = op_skip_line;
    h[OP_TAG] = op_tag;
    h[OP_RULE_ID] = op_rule_id;
    h[OP_STATIC_FIELD] = op_static_field;
    h[OP_CTX_PUSH] = op_ctx_push;
    h[OP_CTX_POP] = op_ctx_pop;
    h[OP_CTX_NEST] = op_ctx_push;
    h[OP_CTX_UNNEST] = op_ctx_pop;
    h[OP_ASSERT_CHAR] = op_assert_char;
    h[OP_ASSERT_END] = op_assert_end;
    h[OP_ASSERT_START] = op_assert_start;
    h[OP_SYSLOG_PRI] = op_syslog_pri;
    h[OP_SYSLOG_TS] = op_syslog_ts;
    h[OP_CEF_HDR] = op_unsupported;
    h[OP_V2_IPTABLES] = op_unsupported;
    h[OP_CEE_SYSLOG] = op_unsupported;
    h[OP_CHECKPOINT_LEA] = op_unsupported;
    h[OP_FIELD_TIME] = op_field_time;
    h[OP_FIELD_KERNEL_TS] = op_field_kernel_ts;
    h[OP_CISCO_IFACE] = op_unsupported;
    h[OP_REPEAT] = op_unsupported;
    h[OP_NOP] = op_nop;
    h[OP_DEBUG] = op_debug;
  }
};
constexpr HandlerTable kHandlers;

} // namespace

// ------------------------------------------------------------------ public

int ln_vm_init(ln_vm_t *vm, ln_arena_t *arena) {
  if (!vm || !arena) return LN_VM_ERROR;
  memset(vm, 0, sizeof *vm);
  vm->unserved_pc = UINT32_MAX;
  vm->arena = arena;
  vm->c_locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  return vm->c_locale ? 0 : LN_VM_ERROR;
}

void ln_vm_forget_shapes(ln_vm_t *vm) {
  if (!vm) return;
  delete vm->shapes;
  vm->shapes = nullptr;
  vm->shape = nullptr;
}

void ln_vm_shape_changed(ln_vm_t *vm) {
  if (vm) vm->shape = nullptr;
}

ln_shape_entry *ln_vm_result_shape(ln_vm_t *vm, const ln_fast_result_t *r) {
  if (!vm || !r) return nullptr;
  if (vm->shape) return vm->shape;
  // The cache the MATCH of this result found or made for the program: the
  // program itself may be gone (a caller's copy of its header), so the cache
  // is taken as it is.
  ln_shape_cache *cache = vm->shapes;
  if (!cache) return nullptr;
  const size_t ri = ln_shape_cache::rule_slot(r->rule_id);
  ln_shape_entry *e = cache->by_rule[1][ri];
  if (!e || !e->id.same(r)) {
    const uint64_t hash = ln_shape_hash(r);
    e = cache->find(hash, r);
    if (!e) e = cache->take(hash, r);
  }
  if (e) cache->by_rule[1][ri] = e;
  return vm->shape = e;
}

void ln_vm_destroy(ln_vm_t *vm) {
  if (!vm) return;
  ln_vm_forget_shapes(vm);
  delete[] vm->name_buf;
  vm->name_buf = nullptr;
  vm->name_buf_used = 0;
  if (vm->c_locale) freelocale(vm->c_locale);
  vm->c_locale = static_cast<locale_t>(0);
}

ln_vm_t *ln_vm_new(ln_arena_t *arena) {
  if (!arena) return nullptr;
  auto *vm = static_cast<ln_vm_t *>(malloc(sizeof(ln_vm_t)));
  if (!vm) return nullptr;
  if (ln_vm_init(vm, arena) != 0) {
    ln_vm_destroy(vm);
    free(vm);
    return nullptr;
  }
  return vm;
}

void ln_vm_free(ln_vm_t *vm) {
  if (!vm) return;
  ln_vm_destroy(vm);
  free(vm);
}

uint64_t ln_vm_instr_count(const ln_vm_t *vm) { return vm ? vm->instr_count : 0; }
uint64_t ln_vm_backtrack_count(const ln_vm_t *vm) { return vm ? vm->backtrack_count : 0; }
const char *ln_vm_error(const ln_vm_t *vm) { return vm ? vm->error : nullptr; }
ln_vm_decline ln_vm_decline_reason(const ln_vm_t *vm) {
  if (!vm || !vm->error) return ln_vm_decline::none;
  return vm->decline != ln_vm_decline::none ? vm->decline : ln_vm_decline::program_fault;
}

namespace {
struct DeclineName {
  const char *key, *text;
};
// In the order of ln_vm_decline.
constexpr DeclineName kDeclineNames[] = {
    {"none", "VaderAD serves the line"},
    {"too-many-fields", "the result would hold more than 128 fields"},
    {"name-too-long", "a field name is 64 KiB or longer"},
    {"nesting-too-deep", "a value would nest deeper than a JSON reader takes"},
    {"value-too-long", "a value is 4 GiB or longer"},
    {"name-operator", "a member name reads as a name operator (\"\", \"-\" or \"..\")"},
    {"names-share", "two members of a structured value flatten to one name"},
    {"names-clash", "a field name is stored twice, a dotted prefix of another or a tag name"},
    {"members-collide", "two members of one name hold objects"},
    {"not-an-object", "a \".\" field's value is not an object"},
    {"unserved-field", "the program cannot serve a field of the matching rule"},
    {"parser-failed", "a structured parser ended with an error"},
    {"out-of-memory", "memory ran out"},
    {"instruction-limit", "the run took more instructions than allowed"},
    {"program-fault", "the compiled program is not sound for this line"},
    {"line-too-long", "the line is too long for VaderAD's memory"},
    {"no-match", "the compiled program does not match the line"},
    {"unwritable", "the result cannot be written as JSON"},
};
static_assert(std::size(kDeclineNames) == static_cast<size_t>(ln_vm_decline::unwritable) + 1);
static_assert(LN_FAST_MAX_FIELDS == 128, "the text of too-many-fields");
} // namespace

const char *ln_vm_decline_key(ln_vm_decline d) {
  const size_t i = static_cast<size_t>(d);
  return i < std::size(kDeclineNames) ? kDeclineNames[i].key : "unknown";
}
const char *ln_vm_decline_text(ln_vm_decline d) {
  const size_t i = static_cast<size_t>(d);
  return i < std::size(kDeclineNames) ? kDeclineNames[i].text : "unknown";
}
size_t ln_vm_input_offset(const ln_vm_t *vm) {
  return vm && vm->ip && vm->input ? static_cast<size_t>(vm->ip - vm->input) : 0;
}
uint32_t ln_vm_open_contexts(const ln_vm_t *vm) { return vm ? vm->field_ctx_sp : 0; }
void ln_vm_set_instr_limit(ln_vm_t *vm, uint64_t limit) {
  if (vm) vm->instr_limit = limit;
}
void ln_vm_set_index(ln_vm_t *vm, const ln_vm_index_t *index) {
  if (vm) vm->index = index;
}
int ln_vm_holds_name(const ln_vm_t *vm, const void *p) {
  if (!vm || !vm->name_buf || !p) return 0;
  const char *c = static_cast<const char *>(p);
  return c >= vm->name_buf && c < vm->name_buf + LN_VM_NAME_BUF;
}

void ln_vm_reset(ln_vm_t *vm) {
  if (!vm) return;
  vm->prog = nullptr;
  vm->input = vm->input_end = vm->ip = nullptr;
  vm->pc = 0;
  vm->fork_sp = vm->call_sp = vm->field_ctx_sp = 0;
  vm->n_members = vm->members_overflow = 0;
  vm->result = nullptr;
  vm->name_buf_used = 0;
  vm->fail_on_dup = 0;
  vm->instr_count = vm->backtrack_count = 0;
  vm->matched_rule = nullptr;
  vm->error = nullptr;
  vm->decline = ln_vm_decline::none;
  vm->unserved_pc = UINT32_MAX;
  vm->sets = nullptr;
  vm->names = nullptr;
  vm->jump_of = nullptr;
  vm->jumps = nullptr;
  vm->shape = nullptr;
}

void ln_vm_set_trace(ln_vm_t *, int) {}

int ln_vm_exec(ln_vm_t *vm, const ln_program_t *prog, const char *input, size_t len,
               ln_fast_result_t *result) {
  if (!vm || !prog || !input || !prog->code) return LN_VM_ERROR;
  ln_vm_reset(vm);
  vm->prog = prog;
  vm->input = vm->ip = input;
  vm->input_end = input + len;
  vm->result = result;
  const ln_vm_index_t *ix = vm->index;
  if (ix && ix->sets && ix->names && ix->code == prog->code && ix->code_len == prog->code_len) {
    vm->sets = ix->sets;
    vm->names = ix->names;
    vm->jump_of = ix->jump_of;
    vm->jumps = ix->jumps;
  }
  return ln_vm_continue(vm);
}

int ln_vm_continue(ln_vm_t *vm) {
  if (!vm || !vm->prog || !vm->prog->code) return LN_VM_ERROR;
  const ln_program_t *prog = vm->prog;
  const uint64_t limit = vm->instr_limit ? vm->instr_limit : LN_VM_INSTR_LIMIT;
  // The program does not change during a run: its code and length stay in
  // registers, and the usual result (next instruction) is tested first.
  const ln_instr_t *const code = prog->code;
  const uint32_t code_len = prog->code_len;
  for (;;) {
    if (++vm->instr_count > limit) {
      vm->decline = ln_vm_decline::instruction_limit;
      vm->error = "instruction limit exceeded";
      return LN_VM_LIMIT;
    }
    if (vm->pc >= code_len) {
      vm->error = "PC out of bounds";
      return LN_VM_ERROR;
    }
    const ln_instr_t *in = &code[vm->pc];
    const HandlerResult h = kHandlers.h[in->op](vm, in);
    if (__builtin_expect(h == H_NEXT, 1)) {
      ++vm->pc;
      continue;
    }
    switch (h) {
    case H_NEXT:
    case H_JUMPED:
      continue;
    case H_MATCH:
      return LN_VM_MATCH;
    case H_ERROR:
      if (!vm->error) vm->error = "execution error";
      return LN_VM_ERROR;
    case H_LIMIT:
      return LN_VM_LIMIT;
    case H_FAIL:
      break;
    }
    if (vm->fork_sp == 0) return LN_VM_NOMATCH;
    ++vm->backtrack_count;
    const ln_fork_t &f = vm->forks[--vm->fork_sp];
    vm->pc = f.pc;
    vm->ip = f.ip;
    vm->call_sp = f.call_sp;
    vm->field_ctx_sp = f.field_ctx_sp;
    vm->n_members = f.n_members;
    vm->unserved_pc = f.unserved_pc;
    if (vm->result) {
      vm->result->n_fields = f.n_fields;
      vm->result->n_tags = f.n_tags;
    }
  }
}

void ln_fast_result_clear(ln_fast_result_t *r) {
  if (!r) return;
  r->n_fields = 0;
  r->rule_id = nullptr;
  r->flags = 0;
  r->original = nullptr;
  r->original_len = 0;
  memset(r->tag_hash, 0, sizeof r->tag_hash);
  r->n_tags = 0;
}

void ln_vm_dump(const ln_vm_t *vm, FILE *fp) {
  if (!vm || !fp) return;
  const char *pname = vm->prog ? (vm->prog->name ? vm->prog->name : "(unnamed)") : "(none)";
  const size_t ipoff = vm->ip && vm->input ? static_cast<size_t>(vm->ip - vm->input) : 0;
  const size_t left = vm->ip && vm->input_end ? static_cast<size_t>(vm->input_end - vm->ip) : 0;
  fprintf(fp, "=== VM State ===\n");
  fprintf(fp, "Program:    %s\n", pname);
  fprintf(fp, "PC:         %u\n", vm->pc);
  fprintf(fp, "IP offset:  %zu\n", ipoff);
  fprintf(fp, "Remaining:  %zu\n", left);
  fprintf(fp, "Fork SP:    %u\n", vm->fork_sp);
  fprintf(fp, "Call SP:    %u\n", vm->call_sp);
  fprintf(fp, "Field Ctx:  %u\n", vm->field_ctx_sp);
  fprintf(fp, "Instr cnt:  %lu\n", static_cast<unsigned long>(vm->instr_count));
  fprintf(fp, "Backtracks: %lu\n", static_cast<unsigned long>(vm->backtrack_count));
  fprintf(fp, "Matched:    %s\n", vm->matched_rule ? vm->matched_rule : "(none)");
  fprintf(fp, "Error:      %s\n", vm->error ? vm->error : "(none)");
  if (vm->field_ctx_sp) {
    fprintf(fp, "Field context stack:\n");
    for (uint32_t i = 0; i < vm->field_ctx_sp; ++i) {
      const ln_field_ctx_t &c = vm->field_ctx[i];
      if (c.name)
        fprintf(fp, "  [%u] \"%.*s\" (nested=%d)\n", i, static_cast<int>(c.name_len), c.name, c.is_nested);
      else
        fprintf(fp, "  [%u] \"(null)\" (nested=%d)\n", i, c.is_nested);
    }
  }
  if (left > 0)
    fprintf(fp, "At input:   \"%.*s%s\"\n", static_cast<int>(left > 40 ? 40 : left), vm->ip,
            left > 40 ? "..." : "");
  fprintf(fp, "\n");
}

struct fjson_object *ln_turbo_field_json(const ln_fast_field_t *f) {
  if (!f) return nullptr;
  switch (f->type) {
  case LN_FTYPE_STRING:
  case LN_FTYPE_STRING_INLINE: {
    const char *s = f->type == LN_FTYPE_STRING ? f->v.str.ptr : f->v.inl;
    const size_t n = f->type == LN_FTYPE_STRING ? f->v.str.len : f->inl_len;
    if (f->flags & LN_FF_RAW_JSON) {
      fjson_tokener *tok = fjson_tokener_new();
      if (tok) {
        fjson_object *o = fjson_tokener_parse_ex(tok, s, static_cast<int>(n));
        // A bare number is complete only once the tokener sees its end.
        if (!o && fjson_tokener_get_error(tok) == fjson_tokener_continue)
          o = fjson_tokener_parse_ex(tok, "", 1);
        bool ok = fjson_tokener_get_error(tok) == fjson_tokener_success;
        fjson_tokener_free(tok);
        if (ok) return o;
        fjson_object_put(o);
      }
    }
    return fjson_object_new_string_len(s, static_cast<int>(n));
  }
  case LN_FTYPE_INT:
    return fjson_object_new_int64(f->v.i);
  case LN_FTYPE_DOUBLE:
    return fjson_object_new_double(f->v.d);
  case LN_FTYPE_BOOL:
    return fjson_object_new_boolean(f->v.b);
  default:
    return nullptr;
  }
}
