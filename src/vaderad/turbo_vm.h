// VaderAD's virtual machine: a backtracking matcher that runs a compiled
// program (turbo_format.h) over one message and fills a flat result.
//
// FORK records an alternative; a failing instruction resumes the newest one
// and drops every field and tag stored after it; MATCH ends the run. Values are
// spans of the input, inline copies of short texts, or arena memory. The heap
// is used for what a VM keeps across runs, made on first use (the shape
// cache, the name buffer, the structured readers' member lists), and on the
// exact path of a structured payload, where the walker's parser builds a
// libfastjson value that is then flattened.
//
// This header is the contract: the result records and the calls. The VM's
// own state (ln_vm_t) is opaque here; turbo_vm_internal.h defines it for the
// VM's files.
//
// The field opcodes accept exactly the text the walker's parser of the same
// field type accepts and yield the same values: the walker is the reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "vaderad/turbo_arena.h"
#include "vaderad/turbo_format.h"
#include "vaderad/turbo_index.h"

struct fjson_object;

#define LN_VM_MAX_FORKS 64
#define LN_VM_MAX_CALLS 16
#define LN_VM_MAX_FIELD_CTX 16
#define LN_FAST_MAX_FIELDS 128
#define LN_FAST_MAX_TAGS 16
#define LN_VM_INSTR_LIMIT 100000000ull

// Run results of ln_vm_exec.
#define LN_VM_MATCH 0
#define LN_VM_NOMATCH (-1)
#define LN_VM_ERROR (-2)     // bad program, stack overflow, arena exhausted, unsupported opcode
#define LN_VM_LIMIT (-3)     // instruction limit exceeded

// Why a run ended without a result the walker would agree with, so that
// VaderAD declines the line and the walker serves it. The VM records one with
// every error; the entry points add their own (a result too large, one the
// writer cannot give as the walker's object).
enum class ln_vm_decline : uint8_t {
  none = 0,
  too_many_fields,  // more fields than a result holds
  name_too_long,    // a field name of 64 KiB or more
  nesting_too_deep, // a value would nest deeper than a JSON reader takes
  value_too_long,   // a value of 4 GiB or more
  name_operator,    // a member name the stores read as a name operator ("", "-", "..")
  names_share,      // two members of a structured value flatten to one name
  names_clash,      // a name stored twice, a dotted prefix of another, or a tag name
  members_collide,  // two members of one name hold objects
  not_an_object,    // a "." field whose value is not an object
  unserved_field,   // the program cannot serve a field on the matched path
  parser_failed,    // a structured parser ended with an error
  out_of_memory,    // the arena or the heap ran out
  instruction_limit, // the run took more instructions than allowed
  program_fault,    // the program is not sound here (stacks, bounds, pooled texts)
  line_too_long,    // the line does not fit the context's arena
  no_match,         // the program did not match the line
  unwritable,       // the result cannot be written as JSON
};

// A short key for a reason ("nesting-too-deep") and the reason in words.
const char *ln_vm_decline_key(ln_vm_decline d);
const char *ln_vm_decline_text(ln_vm_decline d);

enum ln_ftype_t : uint8_t {
  LN_FTYPE_NULL = 0,
  LN_FTYPE_STRING = 1,        // pointer and length
  LN_FTYPE_STRING_INLINE = 2, // copied into v.inl, NUL-terminated, length in inl_len
  LN_FTYPE_INT = 3,
  LN_FTYPE_DOUBLE = 4,
  LN_FTYPE_BOOL = 5,
};

// Field flags.
#define LN_FF_NAME_STATIC 0x01u // name storage belongs to the program or the arena
#define LN_FF_TEXT 0x02u        // text value
#define LN_FF_DOTTED 0x04u      // the name contains '.'
#define LN_FF_RAW_JSON 0x08u    // the text is a JSON value, written unquoted
#define LN_FF_NAME_PROGRAM 0x10u // the name lies in the program (code or string pool)
#define LN_FF_SUPERSEDES 0x80u  // replaces an earlier field of the same name at MATCH

// Result flags.
#define LN_RF_MATCHED 0x01u
#define LN_RF_TRUNCATED 0x08u   // a field or tag did not fit
#define LN_RF_SUPERSEDES 0x80u  // some field supersedes an earlier one

#define LN_FAST_INLINE_MAX 47   // longest text copied inline
#define LN_VM_NAME_BUF 16384    // bytes of a VM's name buffer

struct ln_fast_field_t {
  const char *name; // full field name (dotted path), not NUL-terminated in general
  uint16_t name_len;
  uint8_t type;     // ln_ftype_t
  uint8_t flags;    // LN_FF_*
  uint32_t inl_len; // length of an inline text (it may hold a zero byte)
  union {
    struct {
      const char *ptr;
      uint32_t len;
      uint32_t reserved;
    } str;
    char inl[48];
    int64_t i;
    double d;
    bool b;
  } v;
};
static_assert(sizeof(ln_fast_field_t) == 64);

struct ln_tag_entry_t {
  const char *tag; // NUL-terminated
  uint32_t hash;   // 32-bit FNV-1a of the tag text
};

struct ln_fast_result_t {
  ln_fast_field_t fields[LN_FAST_MAX_FIELDS];
  uint8_t n_fields;
  ln_tag_entry_t tags[LN_FAST_MAX_TAGS];
  uint8_t tag_hash[32]; // entry (hash mod 32) is 1 when some tag has that hash
  uint8_t n_tags;
  const char *rule_id;  // null when none
  uint8_t flags;        // LN_RF_*
  const char *original; // not recorded by the VM
  uint32_t original_len;
  ln_arena_t *arena;    // holds values of this result
};

struct ln_vm_t;

// A VM on its own (for hand-written programs and tests): null when arena is
// null or memory is short. The arena holds the values of the results.
ln_vm_t *ln_vm_new(ln_arena_t *arena);
void ln_vm_free(ln_vm_t *vm);
// Clears the run state; keeps arena, locale and instr_limit.
void ln_vm_reset(ln_vm_t *vm);
// Drops what the VM keeps about the names of a program (its shape cache,
// turbo_shape.h): call it when the program is replaced.
void ln_vm_forget_shapes(ln_vm_t *vm);
// The shape entry of result r of the VM's latest run: the one worked out at
// MATCH, or, when the caller changed the names since (and cleared it with
// ln_vm_shape_changed), the entry of r's names in the same cache, made when
// new. Null when memory is short or no run matched with a result.
struct ln_shape_entry *ln_vm_result_shape(ln_vm_t *vm, const ln_fast_result_t *r);
// The names of the latest result changed: its entry is looked up again.
void ln_vm_shape_changed(ln_vm_t *vm);
// Runs prog over input[0, len) filling result (may be null). Run result above.
int ln_vm_exec(ln_vm_t *vm, const ln_program_t *prog, const char *input, size_t len,
               ln_fast_result_t *result);
int ln_vm_continue(ln_vm_t *vm);
void ln_vm_dump(const ln_vm_t *vm, FILE *fp);
void ln_vm_set_trace(ln_vm_t *vm, int enable);

// What the last run did: instructions executed and alternatives resumed, the
// error text (null when none), how far into the input it stood and how many
// field contexts were left open.
uint64_t ln_vm_instr_count(const ln_vm_t *vm);
uint64_t ln_vm_backtrack_count(const ln_vm_t *vm);
const char *ln_vm_error(const ln_vm_t *vm);
// Why the last run declined (none when it matched or did not end in an error).
ln_vm_decline ln_vm_decline_reason(const ln_vm_t *vm);
size_t ln_vm_input_offset(const ln_vm_t *vm);
uint32_t ln_vm_open_contexts(const ln_vm_t *vm);
// Instructions a run may execute; 0 restores LN_VM_INSTR_LIMIT.
void ln_vm_set_instr_limit(ln_vm_t *vm, uint64_t limit);
// The program index the VM uses for programs whose code it was built for
// (null: none; FORK then judges each alternative by its first instruction).
// The index must outlive its use.
void ln_vm_set_index(ln_vm_t *vm, const ln_vm_index_t *index);
// Whether p lies in memory the VM keeps for the names of its latest result
// (the name buffer); values and other names lie in the arena or the program.
int ln_vm_holds_name(const ln_vm_t *vm, const void *p);

// Empties a result for the next message (keeps its arena link).
void ln_fast_result_clear(ln_fast_result_t *r);

// The libfastjson value of one field (raw JSON parsed; text on a parse
// failure); null for LN_FTYPE_NULL or out of memory.
struct fjson_object *ln_turbo_field_json(const ln_fast_field_t *field);

// Unix time of a timestamp the walker's date parser of that kind accepts
// (kind 0 = RFC 3164 with the current UTC year, 1 = RFC 5424); milliseconds
// when ms is non-zero. 0 with *ts and *parsed, -1 when the text is not one.
int ln_turbo_date2unix(int kind, const char *str, size_t len, int ms, size_t *parsed, int64_t *ts);
