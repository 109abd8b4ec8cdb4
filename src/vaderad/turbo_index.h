// The program index of VaderAD: what is worked out once per program so that a
// run neither measures names nor tries alternatives that cannot start with
// the next byte.
#pragma once

#include <cstdint>
#include <cstdio>

#include "vaderad/turbo_format.h"

// Start sets of a program, built once per program: for every instruction,
// the bytes at which it may succeed and whether it may succeed at the end of
// the input. A FORK, JUMP or NOP inherits the sets of the code it leads to, so
// FORK skips, with one lookup, an alternative whose whole subtree cannot start
// with the next byte. The sets only ever hold too much: an instruction whose
// outcome the first byte does not decide, or that could end the run with an
// error, may start anywhere.
struct ln_vm_start_set_t {
  uint64_t bits[4];
  uint8_t at_end;
};

// The resolved name of an instruction (inline or pooled), so that a store
// neither measures nor looks it up again.
struct ln_vm_name_t {
  const char *name;
  const char *src; // the inline member it was measured in; null for a pooled name
  uint32_t len;
  uint16_t ok;     // 0: no cached name, resolve it as usual
  uint8_t plain;   // 1: outside a field context the field is named exactly this
                   // (not empty, "-", ".." or "...", shorter than 65536 bytes)
  uint8_t dotted;  // 1: the name holds a '.'
  const char *value; // STATIC_FIELD: its value (the name is its key), or null
  uint32_t value_len;
  uint32_t tag_hash; // TAG: the tag's hash (see op_tag), when ok
};

// Where a chain of FORKs (each the target of the one before) leads for one
// next byte: the first FORK of the chain whose fall-through may start with the
// byte, or the chain's last target when none may; hops is the number of
// FORKs passed that count as instructions.
struct ln_vm_fork_jump_t {
  uint32_t pc;
  uint32_t hops;
};

// Chains of at least this many FORKs get a jump table (257 entries: one per
// byte and one for the end of the input), within LN_VM_FORK_TABLES_MAX bytes
// a program.
#define LN_VM_FORK_CHAIN_MIN 3
#define LN_VM_FORK_TABLES_MAX (8u << 20)

struct ln_vm_index_t {
  const ln_instr_t *code; // the program the sets were built for
  uint32_t code_len;
  ln_vm_start_set_t *sets; // code_len entries; null when there are none
  ln_vm_name_t *names;     // code_len entries
  uint32_t *jump_of;       // code_len entries: 0, or 1 + the first entry of the FORK's table
  ln_vm_fork_jump_t *jumps;
  uint32_t n_jumps;        // entries of jumps (257 a table)
};

// Builds the start sets of prog into ix (which must be empty or freed): 0, or
// -1 when memory is short (ix stays empty; the VM then runs without it).
int ln_vm_index_build(ln_vm_index_t *ix, const ln_program_t *prog);
void ln_vm_index_free(ln_vm_index_t *ix);
// Checks that ix belongs to prog and that every table entry stays inside it:
// 0, or -1 with the reason in why.
int ln_vm_index_validate(const ln_vm_index_t *ix, const ln_program_t *prog, char *why, size_t why_len);
// Lists the index after the program's instructions: for every FORK the bytes
// its fall-through may start with and whether a jump table serves its chain.
// Nothing when the program has no FORK.
void ln_vm_index_disasm(const ln_vm_index_t *ix, FILE *fp);

