// Hand-written VaderAD programs for the VM and JSON tests: a growing
// instruction array plus its string pool, and a VM with a private arena.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vaderad/turbo_arena.h"
#include "vaderad/turbo_format.h"
#include "vaderad/turbo_vm.h"

// Builds a program by appending instructions one at a time; every helper returns the index of the
// instruction it added, so that later jumps can target it or patch it.
struct Prog {
  std::vector<ln_instr_t> code;
  std::string pool;

  uint32_t add(uint8_t op, uint8_t flags = 0, uint16_t aux = 0) {
    ln_instr_t in;
    // Zeroing first leaves every unused data byte at zero. So str below, which copies at most 59
    // bytes, leaves the bytes after shorter text zero.
    memset(&in, 0, sizeof in);
    in.op = op;
    in.flags = flags;
    in.aux = aux;
    code.push_back(in);
    return static_cast<uint32_t>(code.size() - 1);
  }
  ln_instr_t &at(uint32_t i) { return code[i]; }
  // Opcode with a name or text in data.str.
  uint32_t str(uint8_t op, const std::string &s, uint8_t flags = 0, uint16_t aux = 0) {
    uint32_t i = add(op, flags, aux);
    memcpy(code[i].data.str, s.data(), std::min<size_t>(s.size(), 59));
    return i;
  }
  uint32_t field(uint8_t op, const std::string &name, uint16_t aux = 0, uint8_t extra = 0) {
    return str(op, name, LN_IF_STORE | extra, aux);
  }
  uint32_t literal(const std::string &s) { return str(OP_LITERAL, s, 0, static_cast<uint16_t>(s.size())); }
  uint32_t jump(uint8_t op, uint32_t target) {
    uint32_t i = add(op);
    // The offset is relative to the jump's own index. A jump at index 3 to target 1 stores -2, and
    // a jump at index 0 to target 0 stores 0, a self-loop.
    code[i].data.jump.offset = static_cast<int32_t>(target) - static_cast<int32_t>(i);
    return i;
  }
  // Forward targets are not known when the jump is emitted: emit with target 0, then patch once
  // here() gives the target index.
  void patch(uint32_t i, uint32_t target) {
    code[i].data.jump.offset = static_cast<int32_t>(target) - static_cast<int32_t>(i);
  }
  uint32_t intern(const std::string &s) {
    // Returns the entry's start offset in the pool; the appended NUL separates consecutive
    // entries.
    uint32_t off = static_cast<uint32_t>(pool.size());
    pool.append(s);
    pool.push_back('\0');
    return off;
  }
  uint32_t kv(const std::string &key, const std::string &val, uint8_t flags = 0) {
    // aux carries the key length only; the value's length is not recorded here.
    uint32_t i = add(OP_STATIC_FIELD, flags, static_cast<uint16_t>(key.size()));
    memcpy(code[i].data.kv.key, key.data(), key.size());
    memcpy(code[i].data.kv.val, val.data(), val.size());
    return i;
  }
  uint32_t char_to(const std::string &name, char delim, uint8_t extra = 0) {
    uint32_t i = add(OP_FIELD_CHAR_TO, LN_IF_STORE | extra);
    memcpy(code[i].data.char_to.name, name.data(), name.size());
    code[i].data.char_to.delim = static_cast<uint8_t>(delim);
    return i;
  }
  uint32_t match(const std::string &rule = "r") { return str(OP_MATCH, rule); }
  // The index the next added instruction will receive.
  uint32_t here() const { return static_cast<uint32_t>(code.size()); }
  // The view points into code and pool, so any later add or intern may move the vectors' storage
  // and leave it dangling.
  ln_program_t view() const {
    ln_program_t v{};
    v.code = code.data();
    v.code_len = static_cast<uint32_t>(code.size());
    v.name = "test";
    // An empty pool is passed as nullptr rather than a pointer to empty storage.
    v.strpool = pool.empty() ? nullptr : pool.data();
    v.strpool_len = static_cast<uint32_t>(pool.size());
    return v;
  }
};

struct Vm {
  ln_arena_t arena{};
  ln_vm_t *vm = nullptr;
  ln_fast_result_t res{};
  ln_program_t view{};
  explicit Vm(size_t arena_size = 16384) {
    EXPECT_EQ(ln_arena_init_sized(&arena, arena_size), 0);
    vm = ln_vm_new(&arena);
    EXPECT_NE(vm, nullptr);
  }
  // The VM is created from the arena, so it is freed before the arena is destroyed.
  ~Vm() {
    ln_vm_free(vm);
    ln_arena_destroy(&arena);
  }
  // Copies would free the same VM and arena twice.
  Vm(const Vm &) = delete;
  Vm &operator=(const Vm &) = delete;
  int run(const Prog &p, const std::string &input) {
    // Each run clears the result and resets the arena, so strings from a previous run's fields no
    // longer stay valid.
    ln_fast_result_clear(&res);
    res.arena = &arena;
    ln_arena_reset(&arena);
    view = p.view();
    return ln_vm_exec(vm, &view, input.data(), input.size(), &res);
  }
  // A null error message becomes an empty string.
  std::string error() const { return ln_vm_error(vm) ? ln_vm_error(vm) : ""; }
  // "name=value" of every field in storing order, values as text or integer.
  std::string fields() const {
    std::string out;
    for (int i = 0; i < res.n_fields; ++i) {
      const ln_fast_field_t &f = res.fields[i];
      if (!out.empty()) out += ' ';
      out.append(f.name, f.name_len);
      out += '=';
      // Fields of any other type print as "name=" with no value.
      if (f.type == LN_FTYPE_INT)
        out += std::to_string(f.v.i);
      else if (f.type == LN_FTYPE_STRING)
        out.append(f.v.str.ptr, f.v.str.len);
      else if (f.type == LN_FTYPE_STRING_INLINE)
        out.append(f.v.inl, f.inl_len);
    }
    return out;
  }
};
