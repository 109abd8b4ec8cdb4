// The program index of VaderAD: for every instruction its start set (the
// bytes at which it may succeed), its resolved name, static value and tag
// hash, and for long FORK chains a jump table by next byte.
#include "vaderad/turbo_index.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "vaderad/turbo_vm_internal.h"
#include "vaderad/turbo_vm_store.h"

using namespace ln_vm_impl;

namespace {

// ------------------------------------------------------------ start sets

struct StartSet {
  ln_vm_start_set_t s;
  void add(unsigned char c) { s.bits[c >> 6] |= 1ull << (c & 63); }
  void add_range(unsigned a, unsigned b) {
    for (unsigned c = a; c <= b; ++c) add(static_cast<unsigned char>(c));
  }
  void del(unsigned char c) { s.bits[c >> 6] &= ~(1ull << (c & 63)); }
  static StartSet none() { return StartSet{}; }
  static StartSet all(bool at_end) {
    StartSet r{};
    for (uint64_t &w : r.s.bits) w = ~0ull;
    r.s.at_end = at_end;
    return r;
  }
  static StartSet one(unsigned char c) {
    StartSet r{};
    r.add(c);
    return r;
  }
};

// The start set of instruction i, from the sets of the instructions after it
// (jumps and forks lead forward in compiled code; any other target makes the
// set "anywhere").
StartSet start_set_of(const ln_program_t *prog, const ln_vm_start_set_t *sets, uint32_t i) {
  const ln_instr_t &in = prog->code[i];
  const uint32_t n = prog->code_len;
  const char *pool = prog->strpool;
  const uint32_t plen = prog->strpool_len;
  auto forward = [&](uint32_t *t) {
    const int64_t target = static_cast<int64_t>(i) + in.data.jump.offset;
    if (target <= i || target >= n) return false;
    *t = static_cast<uint32_t>(target);
    return true;
  };
  StartSet r;
  switch (in.op) {
  case OP_HALT:
  case OP_FAIL:
  case OP_CHARSET:
  case OP_FIELD_REGEX: return StartSet::none();
  case OP_ASSERT_END: r = StartSet::none(); r.s.at_end = 1; return r;
  case OP_LITERAL:
    if (in.aux < 1 || in.aux > LN_LITERAL_MAX) return StartSet::all(true);
    return StartSet::one(static_cast<unsigned char>(in.data.str[0]));
  case OP_LITERAL_EXT: {
    const uint32_t off = in.data.lit_pool.off, len = in.data.lit_pool.len;
    if (len == 0 || !pool || !ln_strpool_span_ok(pool, plen, off, len)) return StartSet::all(true);
    if ((in.flags & LN_IF_STORE) && !ln_strpool_cstr(pool, plen, in.data.lit_pool.name_off))
      return StartSet::all(true);
    return StartSet::one(static_cast<unsigned char>(pool[off]));
  }
  case OP_CHAR:
  case OP_ASSERT_CHAR: return StartSet::one(static_cast<unsigned char>(in.data.str[0]));
  case OP_FIELD_INT:
  case OP_FIELD_UINT:
  case OP_FIELD_IPV4: r = StartSet::none(); r.add_range('0', '9'); return r;
  case OP_FIELD_HEX: return StartSet::one('0');
  case OP_FIELD_FLOAT:
    r = StartSet::none();
    r.add_range('0', '9');
    r.add('-');
    r.add('.');
    return r;
  case OP_FIELD_WORD:
    r = StartSet::all(false);
    if (in.aux == 1) {
      r = StartSet::none();
      r.add_range('0', '9');
      r.add_range('a', 'f');
      r.add_range('A', 'F');
    } else if (in.aux == 2) {
      r = StartSet::none();
      r.add_range('a', 'z');
      r.add_range('A', 'Z');
    }
    return r;
  case OP_FIELD_CHAR_TO:
    if (in.flags & LN_IF_CHARSEP) return StartSet::all(true);
    r = StartSet::all(false);
    if (in.flags & LN_IF_CHARSET) {
      if (!pool || !ln_strpool_cstr(pool, plen, in.data.char_to.set_off) ||
          !ln_strpool_span_ok(pool, plen, in.data.char_to.set_off, in.aux))
        return StartSet::all(true);
      for (uint32_t k = 0; k < in.aux; ++k) r.del(static_cast<unsigned char>(pool[in.data.char_to.set_off + k]));
    } else {
      r.del(in.data.char_to.delim);
    }
    return r;
  case OP_FIELD_DATE:
    if (in.aux != 1 && (in.aux >> 8) != 1) { // RFC 3164: a month name
      r = StartSet::none();
      for (const char *p = "JFMASONDjfmasond"; *p; ++p) r.add(static_cast<unsigned char>(*p));
      return r;
    }
    return StartSet::all(true);
  // The structured types open with fixed text: "CEF:0|", "@cee:", and a
  // JSON value is an object or an array.
  case OP_CEF_HDR: return StartSet::one('C');
  case OP_CEE_SYSLOG: return StartSet::one('@');
  case OP_FIELD_JSON:
    r = StartSet::one('{');
    r.add('[');
    return r;
  case OP_FORK: {
    uint32_t t;
    if (i + 1 >= n || !forward(&t)) return StartSet::all(true);
    r.s = sets[i + 1];
    for (int w = 0; w < 4; ++w) r.s.bits[w] |= sets[t].bits[w];
    r.s.at_end |= sets[t].at_end;
    return r;
  }
  case OP_JUMP: {
    uint32_t t;
    if (!forward(&t)) return StartSet::all(true);
    r.s = sets[t];
    return r;
  }
  case OP_NOP:
    if (i + 1 >= n) return StartSet::all(true);
    r.s = sets[i + 1];
    return r;
  default: return StartSet::all(true);
  }
}

// The target of FORK i when it is a valid forward one with a fall-through.
bool fork_target(const ln_program_t *prog, uint32_t i, uint32_t *t) {
  const ln_instr_t &in = prog->code[i];
  if (in.op != OP_FORK || i + 1 >= prog->code_len) return false;
  const int64_t target = static_cast<int64_t>(i) + in.data.jump.offset;
  if (target <= i || target >= prog->code_len) return false;
  *t = static_cast<uint32_t>(target);
  return true;
}

bool may_start(const ln_vm_start_set_t &s, size_t b) {
  return b == 256 ? s.at_end != 0 : ((s.bits[b >> 6] >> (b & 63)) & 1) != 0;
}

// Jump tables of the FORKs that head a chain of LN_VM_FORK_CHAIN_MIN or more
// (a FORK inside a chain heads the rest of it: a backtrack resumes there).
// The walk over a chain stops at a FORK with a bad target, which must be run.
void build_fork_jumps(ln_vm_index_t *ix, const ln_program_t *prog) {
  const uint32_t n = prog->code_len;
  std::vector<uint32_t> len(n, 0); // FORKs in the chain from i
  for (uint32_t i = n; i-- > 0;) {
    uint32_t t;
    if (fork_target(prog, i, &t)) len[i] = 1 + len[t];
  }
  size_t tables = 0;
  for (uint32_t i = 0; i < n; ++i)
    if (len[i] >= LN_VM_FORK_CHAIN_MIN) ++tables;
  if (tables == 0 || tables > LN_VM_FORK_TABLES_MAX / (257 * sizeof(ln_vm_fork_jump_t))) return;
  auto *jump_of = static_cast<uint32_t *>(calloc(n, sizeof(uint32_t)));
  auto *jumps = static_cast<ln_vm_fork_jump_t *>(calloc(tables * 257, sizeof(ln_vm_fork_jump_t)));
  if (!jump_of || !jumps) {
    free(jump_of);
    free(jumps);
    return;
  }
  uint32_t next = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (len[i] < LN_VM_FORK_CHAIN_MIN) continue;
    jump_of[i] = next + 1;
    for (size_t b = 0; b < 257; ++b) {
      uint32_t pc = i, hops = 0, t;
      // As op_fork walks: a dead fall-through leads to the target, and going
      // on from a FORK there counts one instruction.
      while (fork_target(prog, pc, &t) && !may_start(ix->sets[pc + 1], b)) {
        if (prog->code[t].op != OP_FORK) {
          pc = t;
          break;
        }
        pc = t;
        ++hops;
      }
      jumps[next + b] = ln_vm_fork_jump_t{pc, hops};
    }
    next += 257;
  }
  ix->jump_of = jump_of;
  ix->jumps = jumps;
  ix->n_jumps = next;
}

// A set of bytes as ranges: printable bytes as they are, others as \xNN.
void put_byte(FILE *fp, unsigned c) {
  if (c > ' ' && c < 0x7f && c != '\\')
    fputc(static_cast<int>(c), fp);
  else
    fprintf(fp, "\\x%02x", c);
}

void put_set(FILE *fp, const ln_vm_start_set_t &s) {
  unsigned n = 0;
  for (unsigned c = 0; c < 256;) {
    if (!may_start(s, c)) {
      ++c;
      continue;
    }
    unsigned e = c;
    while (e + 1 < 256 && may_start(s, e + 1)) ++e;
    fputc(n++ ? ' ' : '[', fp);
    put_byte(fp, c);
    if (e > c) {
      fputc('-', fp);
      put_byte(fp, e);
    }
    c = e + 1;
  }
  fputs(n ? "]" : "[]", fp);
  if (s.at_end) fputs(" end", fp);
}

} // namespace

namespace {

// The key and value of STATIC_FIELD in as op_static_field reads them, into c
// when they are valid and the key is not empty.
void static_value(const ln_program_t *prog, const ln_instr_t &in, ln_vm_name_t *c) {
  const char *key, *val;
  size_t klen, vlen;
  if (in.flags & LN_IF_POOLED_KV) {
    const char *pool = prog->strpool;
    klen = in.aux;
    vlen = in.data.kv_pool.val_len;
    if (!pool || !ln_strpool_span_ok(pool, prog->strpool_len, in.data.kv_pool.key_off, klen) ||
        !ln_strpool_span_ok(pool, prog->strpool_len, in.data.kv_pool.val_off, vlen))
      return;
    key = pool + in.data.kv_pool.key_off;
    val = pool + in.data.kv_pool.val_off;
  } else {
    key = in.data.kv.key;
    klen = strnlen(key, sizeof in.data.kv.key);
    val = in.data.kv.val;
    vlen = strnlen(val, sizeof in.data.kv.val);
  }
  if (klen == 0) return;
  *c = ln_vm_name_t{key, key, static_cast<uint32_t>(klen), 1, 0, 0, val, static_cast<uint32_t>(vlen), 0};
}

} // namespace

int ln_vm_index_build(ln_vm_index_t *ix, const ln_program_t *prog) {
  if (!ix) return -1;
  *ix = ln_vm_index_t{};
  if (!prog || !prog->code || prog->code_len == 0) return -1;
  auto *sets = static_cast<ln_vm_start_set_t *>(calloc(prog->code_len, sizeof(ln_vm_start_set_t)));
  auto *names = static_cast<ln_vm_name_t *>(calloc(prog->code_len, sizeof(ln_vm_name_t)));
  if (!sets || !names) {
    free(sets);
    free(names);
    return -1;
  }
  for (uint32_t i = prog->code_len; i-- > 0;) sets[i] = start_set_of(prog, sets, i).s;
  for (uint32_t i = 0; i < prog->code_len; ++i) {
    const ln_instr_t &in = prog->code[i];
    const ln_opcode_info *info = ln_opcode_info_of(in.op);
    if (!info) continue;
    const char *inl = nullptr;
    size_t width = 0;
    switch (info->layout) {
    case LN_LAYOUT_STR: inl = in.data.str; width = sizeof in.data.str; break;
    case LN_LAYOUT_CHAR_TO: inl = in.data.char_to.name; width = sizeof in.data.char_to.name; break;
    case LN_LAYOUT_STR_TO: inl = in.data.str_to.name; width = sizeof in.data.str_to.name; break;
    case LN_LAYOUT_KV:
      static_value(prog, in, &names[i]);
      continue;
    default: continue;
    }
    ln_vm_name_t &c = names[i];
    if (in.flags & LN_IF_POOLED_NAME) {
      const char *p = prog->strpool ? ln_strpool_cstr(prog->strpool, prog->strpool_len, in.data.name_pool.off)
                                    : nullptr;
      if (!p || strlen(p) > UINT32_MAX) continue; // resolved, and refused, at run time
      c = ln_vm_name_t{p, nullptr, static_cast<uint32_t>(strlen(p)), 1, 0, 0, nullptr, 0, 0};
    } else {
      c = ln_vm_name_t{inl, inl, static_cast<uint32_t>(strnlen(inl, width)), 1, 0, 0, nullptr, 0, 0};
    }
    c.tag_hash = tag_hash(c.name, c.len);
    const std::string_view n(c.name, c.len);
    c.plain = !n.empty() && n != "-" && n != ".." && n.substr(0, 3) != "..." && n.size() < 65536;
    c.dotted = n.find('.') != std::string_view::npos;
  }
  ix->code = prog->code;
  ix->code_len = prog->code_len;
  ix->sets = sets;
  ix->names = names;
  build_fork_jumps(ix, prog); // without tables FORK walks its chain
  return 0;
}

int ln_vm_index_validate(const ln_vm_index_t *ix, const ln_program_t *prog, char *why, size_t why_len) {
  const auto bad = [&](const char *msg, uint32_t pc) {
    if (why && why_len) snprintf(why, why_len, "program index: %s at pc=%u", msg, pc);
    return -1;
  };
  if (!ix || !prog || ix->code != prog->code || ix->code_len != prog->code_len)
    return bad("built for another program", 0);
  if (!ix->sets || !ix->names) return bad("no start sets", 0);
  for (uint32_t i = 0; i < ix->code_len; ++i) {
    const ln_vm_name_t &c = ix->names[i];
    if (c.ok && !c.name) return bad("resolved name without text", i);
    if (!ix->jump_of || !ix->jump_of[i]) continue;
    const uint32_t first = ix->jump_of[i] - 1;
    if (prog->code[i].op != OP_FORK) return bad("jump table of an instruction other than FORK", i);
    if (!ix->jumps || first > ix->n_jumps || ix->n_jumps - first < 257) return bad("jump table outside the tables", i);
    for (uint32_t b = 0; b < 257; ++b)
      if (ix->jumps[first + b].pc >= ix->code_len) return bad("jump outside the program", i);
  }
  return 0;
}

void ln_vm_index_disasm(const ln_vm_index_t *ix, FILE *fp) {
  if (!ix || !fp || !ix->code || !ix->sets) return;
  bool any = false;
  for (uint32_t i = 0; i + 1 < ix->code_len; ++i) {
    if (ix->code[i].op != OP_FORK) continue;
    if (!any) fputs("=== Start sets ===\n", fp);
    any = true;
    fprintf(fp, "[%4u] FORK falls through on ", i);
    put_set(fp, ix->sets[i + 1]);
    if (ix->jump_of && ix->jump_of[i]) fputs(", jump table", fp);
    fputc('\n', fp);
  }
  if (any) fputc('\n', fp);
}

void ln_vm_index_free(ln_vm_index_t *ix) {
  if (!ix) return;
  free(ix->sets);
  free(ix->names);
  free(ix->jump_of);
  free(ix->jumps);
  *ix = ln_vm_index_t{};
}
