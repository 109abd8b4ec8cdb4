// One line through both engines of a context, compared as `veldra check`
// compares them: the walker (ln_normalize) against VaderAD
// (ln_turbo_normalize_to_str), both canonicalised, diffed and classified by
// the comparison run's own steps. A match, an equivalent result, a line
// neither engine parsed and a VaderAD decline (a coverage gap: the walker
// serves the line) pass; anything else is reported and the fuzzer stops
// (abort), so that libFuzzer keeps the input.
#pragma once

#include <libfastjson/json.h>
#include <libfastjson/json_tokener.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/veldra.h"
#include "normalizer/context.h"
#include "normalizer/walker.h"
#include "vaderad/turbo_json.h"

// The comparison run's own steps (src/core/engine.cpp).
int vdr_count_dup_names(fjson_object *ev);
vdr_status vdr_classify(bool legacy_unparsed, bool turbo_unparsed, size_t n_diffs, uint32_t shape,
                        int dup_names);

namespace engines_fuzz {

inline fjson_object *parse(fjson_tokener *tok, const char *text, size_t len) {
  fjson_tokener_reset(tok);
  fjson_object *o = fjson_tokener_parse_ex(tok, text, static_cast<int>(len));
  if (fjson_tokener_get_error(tok) != fjson_tokener_success) {
    if (o) fjson_object_put(o);
    return nullptr;
  }
  return o;
}

// Printed before the engines' texts when a line fails (the rulebase of a
// generated input, say); empty for none.
inline std::string &context_note() {
  static std::string note;
  return note;
}

[[noreturn]] inline void report(const char *what, const std::string &line, const char *legacy,
                                const char *turbo) {
  if (!context_note().empty()) fprintf(stderr, "%s\n", context_note().c_str());
  fprintf(stderr, "engines differ: %s\nline: ", what);
  fwrite(line.data(), 1, line.size(), stderr);
  fprintf(stderr, "\nwalker:  %s\nVaderAD: %s\n", legacy ? legacy : "(none)", turbo ? turbo : "(none)");
  abort();
}

// Compares one line on `ctx` (VaderAD compiled, strict); returns the status.
inline vdr_status check_line(ln_ctx ctx, fjson_tokener *tok, const std::string &line) {
  vdr_canon leg{}, tur{};
  leg.tag_key = tur.tag_key = -1;
  leg.unparsed = tur.unparsed = 1;
  std::string legacy_text;
  fjson_object *event = nullptr;
  ln_normalize(ctx, line.data(), line.size(), &event);
  if (event) {
    const int dups = vdr_count_dup_names(event);
    const char *t = fjson_object_to_json_string_ext(event, 0);
    legacy_text = t ? t : "";
    fjson_object *p = parse(tok, legacy_text.data(), legacy_text.size());
    fjson_object_put(event);
    if (p) {
      vdr_canon_build(p, &leg);
      fjson_object_put(p);
      leg.dup_field_names = dups;
    }
  }
  char *text = nullptr;
  size_t tlen = 0;
  if (ln_turbo_normalize_to_str(ctx, line.data(), line.size(), &text, &tlen) == 0 && text) {
    if (strlen(text) != tlen) report("VaderAD JSON length is wrong", line, legacy_text.c_str(), text);
    fjson_object *p = parse(tok, text, tlen);
    if (!p) report("VaderAD JSON does not parse", line, legacy_text.c_str(), text);
    vdr_canon_build(p, &tur);
    fjson_object_put(p);
  }
  const bool lu = leg.unparsed != 0, tu = tur.unparsed != 0;
  vdr_diff *diffs = nullptr;
  size_t nd = 0;
  uint32_t shape = 0;
  if (!lu && !tu) vdr_diff_compute(&leg, &tur, &diffs, &nd, &shape);
  const vdr_status st = vdr_classify(lu, tu, nd, shape, leg.dup_field_names);
  if (st == VDR_STATUS_TURBO_ONLY) report("only VaderAD matched", line, legacy_text.c_str(), text);
  // A name held twice is a finding when VaderAD served the line; its decline
  // of such a line is what it must do.
  if (st == VDR_STATUS_DIVERGENCE || (st == VDR_STATUS_DUP_FIELD && !tu)) {
    std::string what = vdr_status_name(st);
    for (size_t i = 0; i < nd; ++i)
      what += std::string(" [") + vdr_diff_kind_name(diffs[i].kind) + " " + diffs[i].path + "]";
    report(what.c_str(), line, legacy_text.c_str(), text);
  }
  vdr_diff_free(diffs, nd);
  vdr_canon_free(&leg);
  vdr_canon_free(&tur);
  free(text);
  return st;
}

} // namespace engines_fuzz
