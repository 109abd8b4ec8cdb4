// `veldra explain`: for each line, the rule it matches (fields, byte spans,
// the engine that serves it) or, when none does, the nearest rules and what
// each expected where it stopped.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/files.h"
#include "cli/options.h"
#include "core/explain.h"
#include "core/normalize.h"
#include "engines/facade.h"
#include "normalizer/rules.h"

namespace {

// These values index both kOptions and the value array v of cmd_explain, and OPT_COUNT sizes both,
// so a new option needs an entry here and in the table at the same position.
enum { OPT_RULEBASE, OPT_SAMPLES, OPT_LINE, OPT_FORMAT, OPT_OUT, OPT_COUNT };

const cli_option kOptions[OPT_COUNT] = {
    {"-r", "--rulebase", true}, {"-s", "--samples", true}, {nullptr, "--line", true},
    {"-f", "--format", true},   {"-o", "--out", true},
};

// Lines longer than this are not walked (the same bound as normalize's).
constexpr size_t kMaxLine = 1024 * 1024;

// Ends the loaded context on every return from cmd_explain once the load has succeeded, including
// the returns on a failed write.
struct ctx_guard {
  ln_ctx ctx = nullptr;
  ~ctx_guard() {
    if (ctx) ln_exitCtx(ctx);
  }
};

// Loads the rulebase text as the file it came from, in its own directory;
// with the basic-types include expanded when the text as read fails. Any
// message of the loader refuses the rulebase: an explanation against part
// of it would mislead. Null after the messages.
ln_ctx load(const char *rulebase, const char *text) {
  vdr_sb diag;
  vdr_sb_init(&diag);
  ln_ctx ctx = norm_ctx_from_rulebase_text(rulebase, text, VDR_NORM_AUTO, &diag);
  // When the diagnostics buffer ran out of memory or was never written, the message text is empty;
  // only a null context then refuses the rulebase.
  const char *msgs = diag.buf && !diag.oom ? diag.buf : "";
  if (!ctx || *msgs) {
    fputs("veldra: the rulebase has load errors; nothing explained:\n", stderr);
    // Prints each newline-separated message on its own prefixed line. The last message may lack a
    // newline, so its length comes from strlen and the loop stops at the terminator. For example,
    // "a\nb" prints "veldra: a" and then "veldra: b".
    for (const char *p = msgs; *p;) {
      const char *eol = strchr(p, '\n');
      const size_t n = eol ? static_cast<size_t>(eol - p) : strlen(p);
      fprintf(stderr, "veldra: %.*s\n", static_cast<int>(n), p);
      p += n + (eol ? 1 : 0);
    }
    // A context that did load is ended here, because the caller sees only null and cannot end it.
    if (ctx) ln_exitCtx(ctx);
    ctx = nullptr;
  }
  vdr_sb_free(&diag);
  return ctx;
}

// The whole input, zero bytes included; false after a message.
bool read_all(const char *path, std::string &out) {
  // "-" reads standard input, which is left open afterwards.
  FILE *f = strcmp(path, "-") == 0 ? stdin : fopen(path, "rb");
  if (!f) {
    fprintf(stderr, "veldra: cannot open %s: %s\n", path, strerror(errno));
    return false;
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // fread returns 0 both at end of file and on error, so the two are told apart only here, after
  // the loop.
  const bool bad = ferror(f);
  if (f != stdin) fclose(f);
  if (bad) fprintf(stderr, "veldra: read failed on %s\n", path);
  return !bad;
}

struct rule_loc {
  const char *file;
  uint32_t line;
};
rule_loc where(ln_ctx ctx, uint32_t rule) {
  const ln_rule_info *ri = ln_ruleGet(ctx, rule);
  return ri ? rule_loc{ri->file ? ri->file : "?", ri->line} : rule_loc{"?", 0};
}

// The first byte of the line that does not begin a UTF-8 character, or npos.
size_t bad_utf8_at(const std::string &s) {
  for (size_t i = 0; i < s.size();) {
    // vdr_utf8_len gives the byte length of the character at i, or 0 where no character starts
    // there. The scan advances by whole characters, so continuation bytes are never tested on
    // their own.
    const size_t k = vdr_utf8_len(s.data() + i, s.size() - i);
    if (k == 0) return i;
    i += k;
  }
  return std::string::npos;
}

// The line for a terminal: control bytes and bytes outside UTF-8 as '?', so
// that the caret below lands under the stop (one column per character).
void put_shown(vdr_sb *sb, const std::string &s, size_t stop, size_t *caret) {
  size_t col = 0;
  for (size_t i = 0; i < s.size();) {
    // Columns count shown characters, not bytes. For example, in "é!" with stop 2, byte 2 is
    // reached at column 1, so the caret goes there.
    if (i == stop) *caret = col;
    size_t k = vdr_utf8_len(s.data() + i, s.size() - i);
    // An invalid byte, or a single-byte control character below 0x20, is shown as one '?'. An
    // invalid byte advances exactly one byte, so the scan resumes at the next byte.
    if (k == 0 || (k == 1 && static_cast<unsigned char>(s[i]) < 0x20)) {
      vdr_sb_putc(sb, '?');
      k = 1;
    } else {
      vdr_sb_putn(sb, s.data() + i, k);
    }
    i += k;
    ++col;
  }
  // A stop at or past the end puts the caret one column after the last character shown.
  if (stop >= s.size()) *caret = col;
}

// Writes the text form of one explained line. On a match, it gives the rule's location, its tags,
// the serving engine and each field's byte span with its value. Otherwise it gives the line, a
// caret under the stop and the nearest rules with what each expected.
void write_text(ln_ctx ctx, size_t no, const std::string &line, const vdr_explanation &x,
                const vdr_engine_choice *ec, vdr_sb *sb) {
  if (x.matched) {
    const rule_loc loc = where(ctx, x.rule);
    vdr_sb_printf(sb, "line %zu: matches rule %s:%u", no, loc.file, loc.line);
    const ln_rule_info *ri = ln_ruleGet(ctx, x.rule);
    // Tags are written, comma-separated without spaces, only when the rule has a non-empty tags
    // array.
    if (ri && ri->tags && fjson_object_array_length(ri->tags) > 0) {
      vdr_sb_puts(sb, ", tags ");
      for (int i = 0; i < fjson_object_array_length(ri->tags); ++i) {
        if (i) vdr_sb_putc(sb, ',');
        vdr_sb_puts(sb, fjson_object_get_string(fjson_object_array_get_idx(ri->tags, i)));
      }
    }
    vdr_sb_printf(sb, "; served by %s", ec->engine);
    // When the engine choice carries a key, its why text follows the engine name in parentheses.
    if (ec->key) vdr_sb_printf(sb, " (%s)", ec->why.c_str());
    vdr_sb_putc(sb, '\n');
    for (const vdr_field_span &f : x.fields) {
      vdr_sb_printf(sb, "  %s (%s) bytes %zu-%zu: ", f.name.c_str(), f.type.c_str(), f.from, f.to);
      // Values are sliced from the line as bytes from up to but not including to; a field with
      // from 4 and to 9 writes 5 bytes.
      vdr_sb_json_stringn(sb, line.data() + f.from, f.to - f.from);
      vdr_sb_putc(sb, '\n');
    }
    return;
  }
  vdr_sb_printf(sb, "line %zu: no rule matches\n  ", no);
  size_t caret = 0;
  put_shown(sb, line, x.stop, &caret);
  vdr_sb_puts(sb, "\n  ");
  // The caret line starts with the two spaces already written and then adds one space per shown
  // column, matching the column count from put_shown.
  for (size_t i = 0; i < caret; ++i) vdr_sb_putc(sb, ' ');
  vdr_sb_printf(sb, "^ offset %zu\n", x.stop);
  // An empty nearest list is reported as a sentence of its own rather than as no output.
  if (x.nearest.empty()) vdr_sb_puts(sb, "  no rule got anywhere\n");
  for (const vdr_near_rule &n : x.nearest) {
    const rule_loc loc = where(ctx, n.rule);
    vdr_sb_printf(sb, "  rule %s:%u stops at %zu, expected ", loc.file, loc.line, n.stop);
    for (size_t i = 0; i < n.expected.size(); ++i) {
      if (i) vdr_sb_puts(sb, " or ");
      // The alternatives a rule could have accepted at its stop are joined with " or ".
      vdr_explain_expect_text(n.expected[i], sb);
    }
    vdr_sb_putc(sb, '\n');
  }
}

// Writes a rule's location as {"file":...,"line":N}; a rule without info gives "?" and 0.
void put_rule_json(vdr_sb *sb, ln_ctx ctx, uint32_t rule) {
  const rule_loc loc = where(ctx, rule);
  vdr_sb_puts(sb, "{\"file\":");
  vdr_sb_json_string(sb, loc.file);
  vdr_sb_printf(sb, ",\"line\":%u}", loc.line);
}

// Writes the JSON form of one line. It always has line, text and matched, then either rule, tags,
// fields and engine, or stop and nearest. Each record ends with a newline, so the output is JSON
// Lines.
void write_json(ln_ctx ctx, size_t no, const std::string &line, const vdr_explanation &x,
                const vdr_engine_choice *ec, vdr_sb *sb) {
  vdr_sb_printf(sb, "{\"line\":%zu,\"text\":", no);
  vdr_sb_json_stringn(sb, line.data(), line.size());
  vdr_sb_printf(sb, ",\"matched\":%s", x.matched ? "true" : "false");
  if (x.matched) {
    vdr_sb_puts(sb, ",\"rule\":");
    put_rule_json(sb, ctx, x.rule);
    vdr_sb_puts(sb, ",\"tags\":");
    const ln_rule_info *ri = ln_ruleGet(ctx, x.rule);
    if (ri && ri->tags) {
      // The tags are embedded as JSON text rather than quoted as a string, so they stay a JSON
      // array in the record.
      const char *t = fjson_object_to_json_string_ext(ri->tags, FJSON_TO_STRING_PLAIN);
      vdr_sb_json_text(sb, t, strlen(t));
    } else {
      vdr_sb_puts(sb, "[]");
    }
    vdr_sb_puts(sb, ",\"fields\":[");
    for (size_t i = 0; i < x.fields.size(); ++i) {
      const vdr_field_span &f = x.fields[i];
      if (i) vdr_sb_putc(sb, ',');
      vdr_sb_puts(sb, "{\"name\":");
      vdr_sb_json_string(sb, f.name.c_str());
      vdr_sb_puts(sb, ",\"type\":");
      vdr_sb_json_string(sb, f.type.c_str());
      vdr_sb_printf(sb, ",\"from\":%zu,\"to\":%zu,\"value\":", f.from, f.to);
      vdr_sb_json_stringn(sb, line.data() + f.from, f.to - f.from);
      vdr_sb_putc(sb, '}');
    }
    vdr_sb_puts(sb, "],\"engine\":");
    vdr_sb_json_string(sb, ec->engine);
    // The decline and decline_reason members appear only when the engine choice carries a key, so
    // a reader must treat both as optional.
    if (ec->key) {
      vdr_sb_puts(sb, ",\"decline\":");
      vdr_sb_json_string(sb, ec->why.c_str());
      vdr_sb_puts(sb, ",\"decline_reason\":");
      vdr_sb_json_string(sb, ec->key);
    }
    vdr_sb_puts(sb, "}\n");
    return;
  }
  vdr_sb_printf(sb, ",\"stop\":%zu,\"nearest\":[", x.stop);
  for (size_t i = 0; i < x.nearest.size(); ++i) {
    const vdr_near_rule &n = x.nearest[i];
    if (i) vdr_sb_putc(sb, ',');
    vdr_sb_puts(sb, "{\"rule\":");
    put_rule_json(sb, ctx, n.rule);
    vdr_sb_printf(sb, ",\"stop\":%zu,\"at\":", n.stop);
    // The stop is clamped to the line length before slicing, so a stop past the end gives the at
    // text from the end of the line.
    const size_t at = std::min(n.stop, line.size());
    vdr_sb_json_stringn(sb, line.data() + at, vdr_explain_at_len(line.data(), line.size(), at));
    vdr_sb_puts(sb, ",\"expected\":[");
    for (size_t k = 0; k < n.expected.size(); ++k) {
      if (k) vdr_sb_putc(sb, ',');
      vdr_explain_expect_json(n.expected[k], sb);
    }
    vdr_sb_puts(sb, "]}");
  }
  vdr_sb_puts(sb, "]}\n");
}

// A line that is not explained: why, in the chosen format.
void write_refused(size_t no, const std::string &why, bool json, vdr_sb *sb) {
  if (json) {
    vdr_sb_printf(sb, "{\"line\":%zu,\"error\":", no);
    vdr_sb_json_string(sb, why.c_str());
    vdr_sb_puts(sb, "}\n");
  } else {
    vdr_sb_printf(sb, "line %zu: %s\n", no, why.c_str());
  }
}

} // namespace

// Parses options, checks and loads the rulebase, gathers lines from --line values and the samples,
// then explains each line and writes it to the sink as soon as it is done. The sink is committed
// only after every line was written.
int cmd_explain(int argc, char **argv) {
  const char *v[OPT_COUNT] = {};
  // each receives every option occurrence in order as (option index, value), so --line can be
  // given many times; v holds one value per option.
  std::vector<std::pair<size_t, const char *>> each;
  option_syntax syn;
  syn.every = &each;
  parse_result pr = parse_args(argc, argv, kOptions, OPT_COUNT, v, syn);
  if (pr != parse_result::ok) return parse_exit(pr);
  if (!v[OPT_RULEBASE]) {
    fputs("veldra: explain needs --rulebase\n", stderr);
    return 3;
  }
  // Without --format the output is text; any value other than text or json is refused.
  const bool json = v[OPT_FORMAT] && strcmp(v[OPT_FORMAT], "json") == 0;
  if (v[OPT_FORMAT] && !json && strcmp(v[OPT_FORMAT], "text") != 0) {
    fprintf(stderr, "veldra: unknown format '%s' (text or json)\n", v[OPT_FORMAT]);
    return 3;
  }
  std::vector<std::string> lines;
  for (const auto &e : each)
    if (e.first == OPT_LINE) lines.emplace_back(e.second);
  // Samples are read when --samples is given or when no --line was given, and they default to
  // standard input. Lines read from the samples come after the --line values.
  const bool lines_from_input = v[OPT_SAMPLES] || lines.empty();
  const char *samples = v[OPT_SAMPLES] ? v[OPT_SAMPLES] : "-";
  // Standard input can feed only one of the two inputs; this check applies only when samples are
  // actually read.
  if (lines_from_input && strcmp(samples, "-") == 0 && strcmp(v[OPT_RULEBASE], "-") == 0) {
    fputs("veldra: the rulebase and the samples cannot both come from standard input\n", stderr);
    return 3;
  }
  // Checked before any input is read or the output is opened.
  if (refuse_output_over_inputs(v[OPT_OUT], {v[OPT_RULEBASE], samples}) != 0) return 3;

  char *rb = read_lines_file(v[OPT_RULEBASE]);
  if (!rb) return 3;
  if (!vdr_rulebase_is_v2(rb)) {
    free(rb);
    fputs("veldra: not a version=2 rulebase\n", stderr);
    return 5;
  }
  // From here the guard owns the context, so every later return ends it.
  ctx_guard g;
  g.ctx = load(v[OPT_RULEBASE], rb);
  // The rulebase text is freed once the load returns; only the context is used from here on.
  free(rb);
  if (!g.ctx) return 3;

  std::string input;
  if (lines_from_input) {
    if (!read_all(samples, input)) return 3;
    // Splits on line feeds. A final line without a line feed is kept, a trailing line feed adds no
    // empty line, and empty lines in between are kept and numbered. For example, "a\r\n\nb" gives
    // "a", "" and "b".
    for (size_t p = 0; p < input.size();) {
      size_t e = input.find('\n', p);
      if (e == std::string::npos) e = input.size();
      const size_t end = e > p && input[e - 1] == '\r' ? e - 1 : e; // CR before LF dropped
      lines.emplace_back(input, p, end - p);
      p = e + 1;
    }
  }

  output_sink out;
  if (out.open(v[OPT_OUT]) != 0) return 3;
  // One explainer and one explanation are created once and reused for every line.
  vdr_explainer ex(g.ctx);
  vdr_explanation x;
  // Lines are numbered from 1 in the order gathered, with the --line values first.
  size_t no = 0;
  for (const std::string &line : lines) {
    ++no;
    vdr_sb sb;
    vdr_sb_init(&sb);
    // Each line gets its own buffer and exactly one record, so a refused line keeps the numbering
    // aligned with the input.
    const size_t zero = line.find('\0');
    // An over-long line is refused by its length even if it also holds a zero byte. Both kinds of
    // line are refused before the explainer sees them.
    if (line.size() > kMaxLine) {
      write_refused(no, "longer than " + std::to_string(kMaxLine) + " bytes; not explained",
                    json, &sb);
    } else if (zero != std::string::npos) {
      write_refused(no, "holds a zero byte at offset " + std::to_string(zero) +
                            "; not explained", json, &sb);
    } else if (ex.explain(line.data(), line.size(), x) != 0) {
      write_refused(no, "out of memory; not explained", json, &sb);
    } else {
      // The engine is asked only for a matched line. An unmatched line gets an empty choice, which
      // the writers read only on a match.
      const vdr_engine_choice ec =
          x.matched ? vdr_explain_engine(g.ctx, line.data(), line.size()) : vdr_engine_choice{};
      if (json)
        write_json(g.ctx, no, line, x, &ec, &sb);
      else
        write_text(g.ctx, no, line, x, &ec, &sb);
      // The non-UTF-8 note is added only in text form, where put_shown replaced those bytes; JSON
      // carries the line as a JSON string.
      const size_t bad = bad_utf8_at(line);
      if (bad != std::string::npos && !json)
        vdr_sb_printf(&sb, "  (byte %zu on is not UTF-8; such bytes are shown as '?')\n", bad);
    }
    // A buffer that ran out of memory stops the whole command rather than writing a truncated
    // record.
    if (sb.oom) {
      vdr_sb_free(&sb);
      fputs("veldra: out of memory\n", stderr);
      return 3;
    }
    const int rc = out.write(sb.buf ? sb.buf : "", sb.len);
    vdr_sb_free(&sb);
    if (rc != 0) return 3;
  }
  // Every line has been written by this point; the exit status depends on the commit alone.
  return out.commit() == 0 ? 0 : 3;
}
