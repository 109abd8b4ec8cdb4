// The rulebase as the comparison run loads it: the version test, the text
// prepared for the loader (the basic-types include expanded, the header
// turned into a comment) and the loaders' messages sorted by kind and place.
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/engine_load.h"
#include "core/veldra.h"
#include "normalizer/samp.h"

// A text declares version 2 when its first line that is neither blank nor a
// comment (after leading spaces and tabs) is "version=2" followed only by
// spaces, tabs or carriage returns. The loader applies the same test, so the
// front end and the loader give one answer.
int vdr_rulebase_is_v2(const char *text) {
  if (!text) return 0;
  return ln_sampVersion(text, strlen(text), nullptr, nullptr) == 2 ? 1 : 0;
}

namespace {

const char k_basic_types_prelude[] = "type=@IPaddr:%net_src_ip4:ipv4%\n"
                                     "type=@IPaddr:%net_src_ip6:ipv6%\n"
                                     "type=@ip:%..:ipv4%\n"
                                     "type=@ip:%..:ipv6%\n";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// An include line whose path (trailing blanks and carriage returns dropped)
// ends in "basic_types.rb" and is at least that long.
bool is_basic_types_include(const char *s, const char *eol) {
  while (s < eol && is_blank(*s))
    ++s;
  if (eol - s < 8 || memcmp(s, "include=", 8) != 0) return false;
  s += 8;
  while (s < eol && is_blank(*s))
    ++s;
  const char *e = eol;
  while (e > s && (is_blank(e[-1]) || e[-1] == '\r'))
    --e;
  static const char tail[] = "basic_types.rb";
  const size_t tl = sizeof tail - 1;
  return static_cast<size_t>(e - s) >= tl && memcmp(e - tl, tail, tl) == 0;
}

// Copies the rulebase text line by line, expands the basic-types include into
// the fixed prelude and (unless keep_header) turns the version header into a
// comment. Null when out of memory.
char *prepare_text(const char *text, bool keep_header = false) {
  vdr_sb sb;
  vdr_sb_init(&sb);
  bool header_done = false;
  const char *p = text;
  while (*p) {
    const char *eol = strchr(p, '\n');
    if (!eol) eol = p + strlen(p);
    const char *s = p;
    while (s < eol && is_blank(*s))
      ++s;
    const size_t start = sb.len;
    if (is_basic_types_include(p, eol)) {
      vdr_sb_puts(&sb, k_basic_types_prelude);
    } else {
      vdr_sb_putn(&sb, p, static_cast<size_t>(eol - p));
      vdr_sb_putc(&sb, '\n');
      if (!keep_header && !header_done && s < eol && *s != '#') {
        // The first line that is neither blank nor a comment is the header
        // (the caller checked it reads version=2): blank it out as a comment.
        header_done = true;
        if (!sb.oom) {
          memset(sb.buf + start, ' ', static_cast<size_t>(eol - p));
          sb.buf[start] = '#';
        }
      }
    }
    p = *eol ? eol + 1 : eol;
  }
  return vdr_sb_release(&sb);
}

// The kind of a loader message, as a stable id: the first row whose text
// occurs in the message.
const char *load_error_kind(const char *msg) {
  static const struct {
    const char *text;
    const char *kind;
  } rows[] = {
      {"invalid record type", "load-record-type"},
      {"record has no type", "load-record-type"},
      {"unmatched %", "load-unmatched-percent"},
      {"missing %", "load-unmatched-percent"},
      {"invalid field type", "load-field-type"},
      {"unknown user-defined type", "load-field-type"},
      {"parser type missing", "load-field-type"},
      {"user-defined type", "load-type-definition"},
      {"invalid param", "load-field-parameter"},
      {"param '", "load-field-parameter"},
      {"needs '", "load-field-parameter"},
      {"should be boolean", "load-field-parameter"},
      {"should only be", "load-field-parameter"},
      {"invalid value for", "load-field-parameter"},
      {"invalid quoting", "load-field-parameter"},
      {"invalid matching", "load-field-parameter"},
      {"invalid flag", "load-field-parameter"},
      {"invalid character class", "load-field-parameter"},
      {"matching.permitted", "load-field-parameter"},
      {"field name", "load-field-name"},
      {"field definition", "load-field-name"},
      {"invalid json", "load-field-descriptor"},
      {"rewrite", "load-rewrite"},
      {"annotat", "load-annotate"},
      {"include", "load-include"},
      {"cannot open rulebase", "load-include"},
      {"line is too long", "load-line-too-long"},
  };
  for (const auto &r : rows)
    if (strstr(msg, r.text)) return r.kind;
  return "load-error";
}

// Splits "rulebase file F[N]: TEXT" into file and line; leaves them empty
// for a message in another form.
void load_error_place(vdr_load_error &e) {
  static const char pre[] = "rulebase file ";
  const char *m = e.message;
  if (strncmp(m, pre, sizeof pre - 1) != 0) return;
  const char *name = m + sizeof pre - 1;
  const char *close = strstr(name, "]: ");
  if (!close) return;
  const char *open = close;
  while (open > name && open[-1] >= '0' && open[-1] <= '9') --open;
  if (open == close || open == name || open[-1] != '[') return;
  e.line = static_cast<uint32_t>(strtoul(open, nullptr, 10));
  e.file = strndup(name, static_cast<size_t>(open - 1 - name));
}

} // namespace

// Rulebase text as the loader gets it from vdr_run_new. Exposed for tests.
char *vdr_prepare_rulebase_text(const char *text) {
  if (!text) return nullptr;
  try {
    return prepare_text(text);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

char *vdr_expand_basic_types(const char *text) {
  if (!text) return nullptr;
  try {
    return prepare_text(text, true);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void vdr_load_error_classify(vdr_load_error *e) {
  e->kind = load_error_kind(e->message);
  load_error_place(*e);
}

// The message of a failed load: one part per engine that failed, each with
// that engine's collected messages. Exposed for tests.
char *vdr_load_failure_message(bool legacy_failed, bool turbo_failed, const char *diag_legacy,
                               const char *diag_turbo) {
  vdr_sb m;
  vdr_sb_init(&m);
  if (legacy_failed) {
    vdr_sb_puts(&m, "rulebase failed to load on the legacy walker:\n");
    vdr_sb_puts(&m, diag_legacy);
  }
  if (turbo_failed) {
    vdr_sb_puts(&m, "rulebase failed to load on VaderAD:\n");
    vdr_sb_puts(&m, diag_turbo);
  }
  return vdr_sb_release(&m);
}
