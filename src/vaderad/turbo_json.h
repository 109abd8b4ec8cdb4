// VaderAD's face to the rest of the system: the normalize entry points that run
// the VM over one message, the accessors of the flat result, and the JSON
// writer that turns a result into text.
//
// A result returned by ln_turbo_normalize_raw points into the context's arena,
// program and input and stays valid until the next message on that context.
#pragma once

#include <cstddef>
#include <cstdint>

#include "normalizer/context.h"
#include "vaderad/turbo_state.h"
#include "vaderad/turbo_vm.h"

// 0 with a newly allocated NUL-terminated JSON text (caller frees) and its
// length; -1 with *json_str null when VaderAD does not serve the message.
int ln_turbo_normalize_to_str(ln_ctx ctx, const char *str, size_t len, char **json_str,
                              size_t *json_len);
// As above, parsed with libfastjson: 0 with the object, -1 with null.
int ln_turbo_normalize(ln_ctx ctx, const char *str, size_t len, struct fjson_object **json);
// 0 with a pointer to the context's result (no truncation check, no JSON);
// -1 with null.
int ln_turbo_normalize_raw(ln_ctx ctx, const char *str, size_t len, const ln_fast_result_t **result);

// Why VaderAD declined the latest message on the context, after
// ln_turbo_normalize_to_str returned -1 for it: the VM's reason, or the
// entry point's (the line too long, the result truncated or not writable).
// Worked out from what the run left behind, so serving a line costs nothing
// for it. none when the context has no program.
ln_vm_decline ln_turbo_decline_reason(ln_ctx ctx);

// The result of the latest message on the context (valid until the next
// one), for a caller that adjusts values or adds fields before writing it
// with ln_turbo_result_json; null when the context has no program.
ln_fast_result_t *ln_turbo_result(ln_ctx ctx);
// Whether p lies in memory the context keeps for that result until the next
// message (its arena or the VM's name buffer).
int ln_turbo_result_owns(ln_ctx ctx, const void *p);
// Appends a text field to that result; name and value must outlive the
// writing. 0, or -1 when the result is full or an argument is unusable.
int ln_turbo_result_add_text(ln_ctx ctx, const char *name, size_t nlen, const char *value,
                             size_t vlen);
// Writes that result as ln_turbo_normalize_to_str writes it: 0 with *json
// pointing into the context's buffer (valid until the next message) and its
// length; -1 when the result is truncated or cannot be written as JSON.
int ln_turbo_result_json(ln_ctx ctx, const char **json, size_t *len);

// Runtime members of the VaderAD state (VM, result, JSON buffer); called by
// ln_turbo_ctx_init and ln_turbo_ctx_free. Init returns 0 or -1.
int ln_turbo_runtime_init(ln_turbo_ctx_t *t);
void ln_turbo_runtime_free(ln_turbo_ctx_t *t);
// Forgets everything that knows the program's names by address: the
// VM's cache of result shapes (their clean flags and JSON layouts). Called
// when the program is discarded or replaced.
void ln_turbo_json_shapes_clear(ln_turbo_ctx_t *t);
// The JSON text of the context's result in t->json_buf: from the layout of
// its shape when one is cached, else by the full writer (and the layout is
// kept for next time). 0 with the length in *n, -1 when the result cannot be
// written.
int ln_turbo_result_to_json(ln_turbo_ctx_t *t, size_t *n);

// Accessors. Names and texts are returned with their lengths: a value may hold
// a zero byte and names are not NUL-terminated in general.
int ln_fast_result_field_count(const ln_fast_result_t *r);
int ln_fast_result_is_truncated(const ln_fast_result_t *r);
int ln_fast_result_get_field(const ln_fast_result_t *r, int idx, const char **name, size_t *nlen,
                             const char **value, size_t *vlen);
int ln_fast_result_get_field_typed(const ln_fast_result_t *r, int idx, const char **name,
                                   size_t *nlen, int *type, int *flags, const char **sval,
                                   size_t *slen, int64_t *ival, double *dval);
int ln_fast_result_get_string(const ln_fast_result_t *r, const char *name, const char **value,
                              size_t *vlen);
int ln_fast_result_get_int(const ln_fast_result_t *r, const char *name, int64_t *value);
int ln_fast_result_tag_count(const ln_fast_result_t *r);
const char *ln_fast_result_get_tag(const ln_fast_result_t *r, int idx);
int ln_fast_result_has_tag(const ln_fast_result_t *r, const char *tag);
const char *ln_fast_result_get_rule_id(const ln_fast_result_t *r);

// Upper bound of the JSON text size, terminating NUL included.
size_t ln_fast_json_estimate(const ln_fast_result_t *r);
// 0 with the JSON text in buf and its length (without the NUL) in *outlen;
// -1 when buflen <= 2, the text does not fit, or the result cannot be written
// as valid JSON (a non-finite number, invalid raw JSON, a name of more than 64
// dotted components).
int ln_fast_to_json(const ln_fast_result_t *r, char *buf, size_t buflen, size_t *outlen);
// As ln_fast_to_json into a new heap buffer the caller frees.
int ln_fast_to_json_alloc(const ln_fast_result_t *r, char **json_str, size_t *json_len);
// Writes fields (in storing order) and tags as ln_fast_to_json writes a
// result, without its capacities: any number of fields and tags. This is how
// results that do not come from the VM (the walker's) get the same shape.
// 0 with a new heap text (caller frees) and its length; -1 when a value
// cannot be written or memory is short.
int ln_fast_fields_to_json(const ln_fast_field_t *fields, size_t n_fields, const char *const *tags,
                           size_t n_tags, char **json_str, size_t *json_len);

// True when text[0, len) is exactly one JSON value (RFC 8259 grammar, nesting
// up to 256 levels), optionally surrounded by whitespace.
bool ln_json_text_valid(const char *text, size_t len);
