// Growable text and the JSON string writer: the one text builder every
// module writes its output with. Texts handed out (vdr_sb_release) are freed
// with vdr_free. Kept apart from core/veldra.h so that modules needing only
// a text builder (the Sigma compiler, explanations) do not pull in the
// comparison run and the normalizer's context.
#pragma once

#include <cstddef>

struct fjson_object;

// Growable text with a sticky out-of-memory latch: after the first failure
// every append is ignored and vdr_sb_release returns null.
struct vdr_sb {
  char *buf;
  size_t len;
  size_t cap;
  int oom;
};

void vdr_sb_init(vdr_sb *sb);
int vdr_sb_puts(vdr_sb *sb, const char *s);
int vdr_sb_putn(vdr_sb *sb, const char *s, size_t n);
int vdr_sb_putc(vdr_sb *sb, char c);
int vdr_sb_printf(vdr_sb *sb, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int vdr_sb_json_string(vdr_sb *sb, const char *s);
int vdr_sb_json_stringn(vdr_sb *sb, const char *s, size_t n);
// Length (1 to 4) of the well-formed UTF-8 sequence at the start of the n
// bytes at s, or 0 when they do not begin with one (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF).
size_t vdr_utf8_len(const char *s, size_t n);
// Appends JSON text (a whole document, such as a serialized result) with
// every byte that does not begin a well-formed UTF-8 sequence written as
// \u00XX: such bytes only occur inside string literals, so the text stays
// the same JSON and becomes valid UTF-8. The JSON string writer applies the
// same rule to the strings it writes.
int vdr_sb_json_text(vdr_sb *sb, const char *s, size_t n);
// Appends a JSON array of the texts, e.g. ["a","b"]; [] when n is 0.
int vdr_sb_json_string_array(vdr_sb *sb, char *const *items, size_t n);
// Appends the JSON text of a libfastjson value. Strings are written by their
// length, so a zero byte inside one is written as \u0000 (the library's own
// writer stops at it); members are written as the object holds them.
int vdr_sb_json_value(vdr_sb *sb, struct fjson_object *v);
char *vdr_sb_release(vdr_sb *sb);
void vdr_sb_free(vdr_sb *sb);
void vdr_free(void *p);
