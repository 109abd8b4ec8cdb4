// The comparison run: one rulebase in two normalizer contexts, every sample
// through both, canonicalized, diffed and classified.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <algorithm>
#include <functional>
#include <string_view>
#include <atomic>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/canon_view.h"
#include "core/engine_load.h"
#include "core/veldra.h"
#include "core/explain.h"
#include "core/worker_pool.h"
#include "engines/facade.h"
#include "normalizer/rules.h"
#include "normalizer/samp.h"
#include "normalizer/walker.h"
#include "vaderad/turbo.h"
#include "vaderad/turbo_json.h"

struct vdr_run {
  ln_ctx ctx_legacy;
  ln_ctx ctx_turbo;
  vdr_sb diag_legacy;
  vdr_sb diag_turbo;
  vdr_result *results;
  size_t n_results;
  size_t cap_results;
  size_t tally[VDR_STATUS__COUNT];
  size_t n_samples;  // samples run, records kept or not
  size_t kinds[5];   // diffs per vdr_diff_kind over every sample
  vdr_config cfg;
  int turbo_available;
  fjson_tokener *tok; // reused for every result text; created on first use
  struct vdr_views *views; // the first lane's read results; created on first use
  struct vdr_lane *lanes; // contexts of the threads after the first (cfg.jobs - 1)
  vdr_worker_pool *pool;  // runs lane k on worker k; made by the first window that needs it
  size_t n_lanes;
  vdr_load_error *load_errors; // both loaders' messages, each once
  size_t n_load_errors;
  struct vdr_expectations *expect; // null unless vdr_run_expect was called
  size_t expect_counts[3];         // met, differ, missing
};

// Expected walker results by sample line, and the lines in their order.
struct vdr_expectations {
  std::unordered_map<std::string, vdr_canon> by_line;
  std::string samples;
  ~vdr_expectations() {
    for (auto &e : by_line) vdr_canon_free(&e.second);
  }
};

// Both sides of a sample read in place, kept from sample to sample so that
// their buffers are allocated once per lane.
struct vdr_views {
  vdr_canon_view legacy, turbo;
};

// One thread's share of a run: its own pair of contexts, tokener and views.
struct vdr_lane {
  ln_ctx legacy;
  ln_ctx turbo;
  fjson_tokener *tok;
  vdr_views *views;
};

namespace {

const int vdr_json_max_depth = 20050;

const char k_not_v2[] =
    "not a version=2 rulebase: the first non-comment line must be 'version=2'. v1 rulebases "
    "are out of scope for veldra and must be migrated first.";

void collect_message(void *cookie, const char *msg, size_t len) {
  auto *sb = static_cast<vdr_sb *>(cookie);
  vdr_sb_putn(sb, msg ? msg : "", msg ? len : 0);
  vdr_sb_putc(sb, '\n');
}

void set_err(char **errmsg, char *msg) {
  if (errmsg)
    *errmsg = msg;
  else
    free(msg);
}

// Gathers each loader message once: the walker's, then those only VaderAD
// reported. -1 when out of memory.
int gather_load_errors(vdr_run *run) {
  std::vector<std::string> seen;
  for (const vdr_sb *sb : {&run->diag_legacy, &run->diag_turbo}) {
    const char *text = sb->buf && !sb->oom ? sb->buf : "";
    for (const char *p = text; *p;) {
      const char *eol = strchr(p, '\n');
      const size_t n = eol ? static_cast<size_t>(eol - p) : strlen(p);
      std::string msg(p, n);
      p += n + (eol ? 1 : 0);
      if (msg.empty() || std::find(seen.begin(), seen.end(), msg) != seen.end()) continue;
      seen.push_back(std::move(msg));
    }
  }
  if (seen.empty()) return 0;
  run->load_errors = static_cast<vdr_load_error *>(calloc(seen.size(), sizeof(vdr_load_error)));
  if (!run->load_errors) return -1;
  for (const std::string &m : seen) {
    vdr_load_error &e = run->load_errors[run->n_load_errors];
    e.message = strdup(m.c_str());
    if (!e.message) return -1;
    ++run->n_load_errors;
    vdr_load_error_classify(&e);
  }
  return 0;
}

// Creates both contexts and loads the rulebase into each: by path; or text
// read from the file `name`, loaded as that file's content; or, with neither
// path nor name, prepared text.
vdr_run *run_create(const char *path, const char *text, const vdr_config *cfg, char **errmsg,
                    const char *name = nullptr) {
  auto *run = static_cast<vdr_run *>(calloc(1, sizeof(vdr_run)));
  if (!run) return nullptr;
  if (cfg) run->cfg = *cfg;
  vdr_sb_init(&run->diag_legacy);
  vdr_sb_init(&run->diag_turbo);

  run->ctx_legacy = ln_initCtx();
  if (run->ctx_legacy) {
    ln_setErrMsgCB(run->ctx_legacy, collect_message, &run->diag_legacy);
    ln_setCtxOpts(run->ctx_legacy, run->cfg.ctx_flags);
  }
  run->ctx_turbo = ln_initCtx();
  if (run->ctx_turbo) {
    ln_setErrMsgCB(run->ctx_turbo, collect_message, &run->diag_turbo);
    ln_setCtxOpts(run->ctx_turbo, run->cfg.ctx_flags | LN_CTXOPT_TURBO | LN_CTXOPT_TURBO_STRICT);
  }
  if (!run->ctx_legacy || !run->ctx_turbo) {
    vdr_run_free(run);
    return nullptr;
  }

  auto load = [&](ln_ctx ctx) {
    if (path) return ln_loadSamples(ctx, path);
    if (name) return ln_loadSamplesFromText(ctx, text, name);
    return ln_loadSamplesFromString(ctx, text);
  };
  int rc_l = load(run->ctx_legacy);
  int rc_t = load(run->ctx_turbo);
  if (rc_l == 0 && rc_t == 0) {
    // The other threads' contexts share the loaded rulebase of the first
    // pair: each holds only its own per-message state.
    if (run->cfg.jobs > 1)
      run->lanes = static_cast<vdr_lane *>(calloc(static_cast<size_t>(run->cfg.jobs) - 1,
                                                  sizeof(vdr_lane)));
    for (int k = 1; run->lanes && k < run->cfg.jobs; ++k) {
      vdr_lane ln{ln_initCtxSharing(run->ctx_legacy), ln_initCtxSharing(run->ctx_turbo), nullptr,
                  nullptr};
      const bool ok = ln.legacy && ln.turbo;
      if (!ok) { // out of memory: fewer threads
        if (ln.legacy) ln_exitCtx(ln.legacy);
        if (ln.turbo) ln_exitCtx(ln.turbo);
        break;
      }
      run->lanes[run->n_lanes++] = ln;
    }
    if (gather_load_errors(run) != 0) {
      vdr_run_free(run);
      return nullptr;
    }
    run->turbo_available = vdr_engine_vaderad_ready(run->ctx_turbo, nullptr) ? 1 : 0;
    if (!run->turbo_available) {
      // The compiler explains itself on the debug channel only; its reason
      // joins VaderAD's diagnostics so that both reports show it.
      const char *why = ln_turbo_compile_reason(run->ctx_turbo);
      vdr_sb_puts(&run->diag_turbo, "VaderAD did not compile this rulebase: ");
      vdr_sb_puts(&run->diag_turbo, *why ? why : "no reason given");
      vdr_sb_putc(&run->diag_turbo, '\n');
    }
    return run;
  }
  if (errmsg)
    *errmsg =
        vdr_load_failure_message(rc_l != 0, rc_t != 0, vdr_run_diagnostics(run, VDR_ENGINE_LEGACY),
                                 vdr_run_diagnostics(run, VDR_ENGINE_TURBO));
  vdr_run_free(run);
  return nullptr;
}

} // namespace

// Number of top-level members whose name appears again later in the object.
// For a name met k times that is k - 1. Exposed for tests.
int vdr_count_dup_names(fjson_object *ev) {
  if (!ev || fjson_object_get_type(ev) != fjson_type_object) return 0;
  const char *small[64];
  size_t n = 0;
  int dups = 0;
  fjson_object_iterator it = fjson_object_iter_begin(ev);
  fjson_object_iterator end = fjson_object_iter_end(ev);
  std::vector<const char *> big;
  for (; !fjson_object_iter_equal(&it, &end); fjson_object_iter_next(&it)) {
    const char *name = fjson_object_iter_peek_name(&it);
    if (n < 64)
      small[n++] = name;
    else
      big.push_back(name);
  }
  if (big.empty()) {
    for (size_t i = 0; i < n; ++i)
      for (size_t j = i + 1; j < n; ++j)
        if (strcmp(small[i], small[j]) == 0) {
          ++dups;
          break;
        }
    return dups;
  }
  std::unordered_map<std::string_view, int> seen;
  for (size_t i = 0; i < n; ++i)
    if (seen[small[i]]++) ++dups;
  for (const char *name : big)
    if (seen[name]++) ++dups;
  return dups;
}

// Status of one sample from what both sides produced (first rule that
// applies). Exposed for tests.
vdr_status vdr_classify(bool legacy_unparsed, bool turbo_unparsed, size_t n_diffs, uint32_t shape,
                        int dup_names) {
  if (legacy_unparsed && turbo_unparsed) return VDR_STATUS_UNPARSED_BOTH;
  // VaderAD declines a result that holds a name twice; the walker's result
  // then shows the cause, which is the finding to report.
  if (turbo_unparsed) return dup_names > 0 ? VDR_STATUS_DUP_FIELD : VDR_STATUS_COVERAGE_GAP;
  if (legacy_unparsed) return VDR_STATUS_TURBO_ONLY;
  // A name written twice is a finding even when both engines wrote it so.
  if (n_diffs == 0 && dup_names > 0) return VDR_STATUS_DUP_FIELD;
  if (n_diffs == 0) return shape ? VDR_STATUS_EQUIVALENT : VDR_STATUS_MATCH;
  if (dup_names > 0 && static_cast<size_t>(dup_names) >= n_diffs) return VDR_STATUS_DUP_FIELD;
  return VDR_STATUS_DIVERGENCE;
}

namespace {

void result_free(vdr_result *r) {
  free(r->line);
  vdr_diff_free(r->diffs, r->n_diffs);
  vdr_diff_free(r->expect_diffs, r->n_expect_diffs);
  for (size_t i = 0; i < r->n_dup_names; ++i) free(r->dup_names[i]);
  free(r->dup_names);
  free(r->legacy_json);
  free(r->turbo_json);
  free(r->near_text);
  free(r->near_json);
  *r = vdr_result{};
}

// Makes room for one more record (64 slots at first, then doubling); -1 when
// out of memory.
int reserve_result(vdr_run *run) {
  if (run->n_results < run->cap_results) return 0;
  size_t cap = run->cap_results ? run->cap_results * 2 : 64;
  auto *res = static_cast<vdr_result *>(realloc(run->results, cap * sizeof(vdr_result)));
  if (!res) return -1;
  run->results = res;
  run->cap_results = cap;
  return 0;
}

// Parses a whole JSON text with the run's tokener; null when the text is not
// one complete JSON value (or out of memory). A text nested deeper than the
// library's default of 32 levels is parsed again with a tokener deep enough
// for anything the walker can produce (its recursion stops at 20,000
// levels), so a deeply nested but matched result is not read as unparsed.
// That tokener is made only for such texts: its stack is large.
fjson_object *parse_json(vdr_lane &ln, const char *text, size_t len) {
  if (len > static_cast<size_t>(INT_MAX)) return nullptr;
  if (!ln.tok && !(ln.tok = fjson_tokener_new())) return nullptr;
  fjson_tokener_reset(ln.tok);
  fjson_object *o = fjson_tokener_parse_ex(ln.tok, text, static_cast<int>(len));
  const fjson_tokener_error err = fjson_tokener_get_error(ln.tok);
  if (err == fjson_tokener_success) return o;
  fjson_object_put(o);
  if (err != fjson_tokener_error_depth) return nullptr;
  fjson_tokener *deep = fjson_tokener_new_ex(vdr_json_max_depth);
  if (!deep) return nullptr;
  o = fjson_tokener_parse_ex(deep, text, static_cast<int>(len));
  if (fjson_tokener_get_error(deep) != fjson_tokener_success) {
    fjson_object_put(o);
    o = nullptr;
  }
  fjson_tokener_free(deep);
  return o;
}

// A copy of n bytes with a zero byte after them; null when out of memory.
char *copy_text(const char *s, size_t n) {
  auto *c = static_cast<char *>(malloc(n + 1));
  if (!c) return nullptr;
  memcpy(c, s, n);
  c[n] = '\0';
  return c;
}

// VaderAD's side of a line: its flat result, and its JSON text, written
// only when something needs it (it stays in the context's buffer until the
// next line there).
struct turbo_side {
  ln_ctx ctx;
  const ln_fast_result_t *res = nullptr; // null: VaderAD declined the line
  bool written = false;
  const char *text = nullptr;
  size_t len = 0;
  // The text; null when VaderAD declined the line or its result cannot be
  // written, which declines it as well.
  const char *json() {
    if (!written) {
      written = true;
      if (res && ln_turbo_result_json(ctx, &text, &len) != 0) text = nullptr;
    }
    return text;
  }
};

// The common case, decided without writing or parsing any text: both sides
// read in place (VaderAD's flat result as its text would read, or that text
// when the result holds something the direct reading does not take on) hold
// the same leaves and tags and no name twice, or neither engine parsed the
// line. 1 when the general way must decide, 0 when `r` is filled, -1 when
// out of memory.
int compare_in_place(const vdr_run *run, vdr_lane &ln, fjson_object *event, turbo_side &t,
                     vdr_result *r) {
  if (!event) return 1;
  if (!ln.views) ln.views = new vdr_views;
  vdr_canon_view &L = ln.views->legacy, &T = ln.views->turbo;
  if (!vdr_canon_view_object(event, &L)) return 1;
  const bool direct = t.res && vdr_canon_view_fields(t.res, &T);
  const bool tu = !direct && t.json() == nullptr;
  if ((L.unparsed != 0) != tu) return 1;
  if (tu) {
    r->legacy_rule = 0;
    r->status = VDR_STATUS_UNPARSED_BOTH;
  } else {
    if (!direct && !vdr_canon_view_text(t.text, t.len, &T)) return 1;
    if (!vdr_canon_view_same(&L, &T)) return 1;
    r->turbo_rule = ln_turbo_matched_rule(ln.turbo);
    uint32_t shape = 0;
    if (L.saw_flat_dotted && T.saw_nested_object) shape |= VDR_SHAPE_NESTED_DOTTED;
    if (L.tag_key == 0 && T.tag_key == 1) shape |= VDR_SHAPE_TAG_SPELLING;
    r->shape = shape;
    r->status = vdr_classify(false, false, 0, shape, 0);
  }
  if (run->cfg.keep_json) {
    const char *text = fjson_object_to_json_string_ext(event, 0);
    if (!text || !(r->legacy_json = vdr_strdup_checked(text))) return -1;
    if (!tu && (!t.json() || !(r->turbo_json = copy_text(t.text, t.len)))) return -1;
  }
  return 0;
}

// The general way: both results as JSON texts, parsed, canonicalized and
// diffed, names written twice found in the texts, and the expectation
// checked. `ttext` is VaderAD's text, null when it declined the line.
// Returns -1 when out of memory (then `r` is left for the caller to free).
int compare_texts(const vdr_run *run, vdr_lane &ln, const char *line, size_t len,
                  fjson_object *event, const char *ttext, size_t tlen, vdr_result *r) {
  struct canon_guard {
    vdr_canon c;
    canon_guard() {
      c = vdr_canon{};
      c.tag_key = -1;
    }
    ~canon_guard() { vdr_canon_free(&c); }
  } leg, tur;

  // Walker side: serialize the event and parse the text again, so that both
  // sides are compared as JSON documents.
  leg.c.unparsed = 1;
  std::vector<std::string> dup_paths; // names written twice, by either engine
  auto note_dup = [](const char *path, size_t n, void *user) {
    auto *v = static_cast<std::vector<std::string> *>(user);
    std::string p(path, n);
    if (std::find(v->begin(), v->end(), p) == v->end()) v->push_back(std::move(p));
  };
  long turbo_dups = 0;
  if (event) {
    const char *text = fjson_object_to_json_string_ext(event, 0);
    long dups = text ? vdr_json_repeated_names(text, strlen(text), nullptr, note_dup, &dup_paths) : 0;
    if (dups < 0) dups = 0;
    fjson_object *parsed = text ? parse_json(ln, text, strlen(text)) : nullptr;
    if (text && run->cfg.keep_json) {
      r->legacy_json = vdr_strdup_checked(text);
      if (!r->legacy_json) {
        fjson_object_put(parsed);
        return -1;
      }
    }
    if (parsed) {
      int rc = vdr_canon_build(parsed, &leg.c);
      fjson_object_put(parsed);
      if (rc != 0) return -1;
      leg.c.dup_field_names = static_cast<int>(dups);
    }
  }

  // VaderAD side, only when it served the line.
  tur.c.unparsed = 1;
  if (ttext) {
    r->turbo_rule = ln_turbo_matched_rule(ln.turbo);
    turbo_dups = vdr_json_repeated_names(ttext, tlen, nullptr, note_dup, &dup_paths);
    fjson_object *parsed = parse_json(ln, ttext, tlen);
    if (parsed) {
      int rc = vdr_canon_build(parsed, &tur.c);
      fjson_object_put(parsed);
      if (rc != 0) return -1;
      if (run->cfg.keep_json && !(r->turbo_json = copy_text(ttext, tlen))) return -1;
    }
  }

  const bool lu = leg.c.unparsed != 0, tu = tur.c.unparsed != 0;
  // A side read as unparsed went through no rule.
  if (lu) r->legacy_rule = 0;
  if (tu) r->turbo_rule = 0;
  if (!lu && !tu && vdr_diff_compute(&leg.c, &tur.c, &r->diffs, &r->n_diffs, &r->shape) != 0)
    return -1;
  const int dups = std::max(leg.c.dup_field_names, tu ? 0 : static_cast<int>(std::max(0L, turbo_dups)));
  r->status = vdr_classify(lu, tu, r->n_diffs, r->shape, dups);
  if (r->status == VDR_STATUS_DUP_FIELD && !dup_paths.empty()) {
    r->dup_names = static_cast<char **>(calloc(dup_paths.size(), sizeof(char *)));
    if (!r->dup_names) return -1;
    for (const std::string &p : dup_paths) {
      if (!(r->dup_names[r->n_dup_names] = strdup(p.c_str()))) return -1;
      ++r->n_dup_names;
    }
  }

  // The walker's result against the sample's expectation.
  if (run->expect) {
    auto it = run->expect->by_line.find(std::string(line, len));
    if (it == run->expect->by_line.end()) {
      r->expect_status = VDR_EXPECT_MISSING;
    } else {
      uint32_t shape = 0;
      if (vdr_diff_compute(&it->second, &leg.c, &r->expect_diffs, &r->n_expect_diffs, &shape) != 0)
        return -1;
      // Unparsed on one side only is a difference even when the members agree.
      if (r->n_expect_diffs == 0 && (it->second.unparsed != 0) != lu) {
        r->expect_diffs = static_cast<vdr_diff *>(calloc(1, sizeof(vdr_diff)));
        if (!r->expect_diffs) return -1;
        r->n_expect_diffs = 1;
        vdr_diff &d = r->expect_diffs[0];
        d.path = strdup("unparsed-data");
        d.kind = lu ? VDR_DIFF_MISSING_IN_LEGACY : VDR_DIFF_MISSING_IN_TURBO;
        (lu ? d.turbo : d.legacy) = strdup("(unparsed)");
        d.legacy_type = lu ? "absent" : "string";
        d.turbo_type = lu ? "string" : "absent";
      }
      r->expect_status = r->n_expect_diffs ? VDR_EXPECT_DIFFERS : VDR_EXPECT_MET;
    }
  }
  return 0;
}

// Runs one line through both engines and fills `r`. Returns -1 when out of
// memory (then `r` is left for the caller to free).
int process_line(const vdr_run *run, vdr_lane &ln, const char *line, size_t len, vdr_result *r) {
  struct event_guard {
    fjson_object *o = nullptr;
    ~event_guard() {
      if (o) fjson_object_put(o);
    }
  } event;
  vdr_engine_out walked;
  vdr_engine_walk(ln.legacy, line, len, &walked);
  event.o = walked.walker;
  r->legacy_rule = walked.rule;
  // VaderAD's flat result stays valid until its context's next line.
  turbo_side t{ln.turbo};
  if (run->turbo_available) {
    vdr_engine_out ran;
    if (vdr_engine_run(ln.turbo, line, len, &ran) == vdr_served::vaderad) t.res = ran.flat;
  }
  if (!run->expect) {
    const int rc = compare_in_place(run, ln, event.o, t, r);
    if (rc != 1) return rc;
  }
  t.json();
  return compare_texts(run, ln, line, len, event.o, t.text, t.len, r);
}

// A line of a window and what its lane made of it. The lane finishes the
// record itself: a record the run keeps gets its own copy of the line, any
// other is freed on the thread that allocated it, so the collecting thread
// neither copies every line nor frees memory of another thread's arena.
struct window_item {
  const char *src; // the line in the samples text (not NUL-terminated)
  size_t len;
  vdr_result r;
  size_t kinds[5]; // diffs per kind, counted before the record is freed
  int rc;
  bool keep;
};

// The next stretch of a window for a lane: a share of what is left (an
// eighth of it on two lanes), so that lanes start on long runs of adjacent
// lines and the window ends in short stretches that leave no lane waiting
// long for the last one. False when nothing is left.
bool claim(std::atomic<size_t> *next, size_t n, size_t lanes, size_t *from, size_t *to) {
  constexpr size_t k_least = 8;
  size_t f = next->load(std::memory_order_relaxed);
  for (;;) {
    if (f >= n) return false;
    const size_t take = std::min(n - f, std::max(k_least, (n - f) / (4 * lanes)));
    if (next->compare_exchange_weak(f, f + take, std::memory_order_relaxed)) {
      *from = f;
      *to = f + take;
      return true;
    }
  }
}

void run_chunks(const vdr_run *run, vdr_lane &ln, window_item *items, size_t n, size_t lanes,
                std::atomic<size_t> *next) {
  size_t from, to;
  while (claim(next, n, lanes, &from, &to)) {
    for (size_t i = from; i < to; ++i) {
      window_item &it = items[i];
      vdr_result &r = it.r;
      try {
        it.rc = process_line(run, ln, it.src, it.len, &r);
      } catch (const std::bad_alloc &) {
        it.rc = -1;
      }
      if (it.rc != 0) continue;
      for (size_t d = 0; d < r.n_diffs; ++d)
        if (r.diffs[d].kind >= 0 && r.diffs[d].kind < 5) it.kinds[r.diffs[d].kind]++;
      const bool attention = vdr_result_needs_attention(r);
      it.keep = run->cfg.keep == VDR_KEEP_ALL || (run->cfg.keep == VDR_KEEP_ATTENTION && attention);
      if (!it.keep) {
        // Only the statuses go on to the tally.
        const vdr_status status = r.status;
        const int expect = r.expect_status;
        result_free(&r);
        r.status = status;
        r.expect_status = expect;
        continue;
      }
      r.line = static_cast<char *>(malloc(it.len + 1));
      if (!r.line) {
        it.rc = -1;
        continue;
      }
      memcpy(r.line, it.src, it.len);
      r.line[it.len] = '\0';
    }
  }
}

// The samples text cut into windows of lines, in input order.
struct line_cutter {
  const char *p, *end;
  size_t line_no = 0; // lines read, empty ones included
  size_t taken = 0;   // samples handed out in windows
  size_t max = 0;     // no limit
  bool stop = false;  // the sample limit is reached

  // Fills `items` with the next window of non-empty lines, up to the sample
  // limit; empty when the input is done.
  void fill(std::vector<window_item> &items, size_t window) {
    items.clear();
    while (!stop && p < end && items.size() < window) {
      const char *eol = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
      if (!eol) eol = end;
      const char *line = p;
      size_t len = static_cast<size_t>(eol - p);
      if (len && line[len - 1] == '\r') --len;
      if (len == 0) {
        p = eol < end ? eol + 1 : end;
        ++line_no;
        continue;
      }
      if (max > 0 && taken >= max) {
        stop = true;
        break;
      }
      p = eol < end ? eol + 1 : end;
      ++line_no;
      window_item it{};
      it.src = line;
      it.len = len;
      it.r.line_no = line_no;
      items.push_back(it);
      ++taken;
    }
  }
};

// One window of lines and the lanes at work on it.
struct window {
  std::vector<window_item> items;
  std::atomic<size_t> next{0};
  std::vector<uint64_t> tickets; // the pool's jobs on this window
};

// Samples go through in windows of lines: the lanes normalize a window's
// lines, then its records are taken in input order (tally, kept records,
// progress), so the outcome does not depend on the number of lanes. With
// more than one lane, two windows alternate: the calling thread cuts the next
// window while the workers finish the current one, and takes the records of
// the current one while the workers start on the next, so neither step
// leaves a worker waiting.
size_t run_samples(vdr_run *run, const char *samples, vdr_progress_cb cb, void *user) {
  const size_t size = strlen(samples);
  const char *const endp = samples + size;
  const size_t max = run->cfg.max_samples > 0 ? static_cast<size_t>(run->cfg.max_samples) : 0;
  // The total counts the samples the run will take: lines that are empty
  // (or a lone carriage return) are no samples.
  size_t total = 0;
  for (const char *q = samples; cb && q < endp;) {
    const char *eol = static_cast<const char *>(memchr(q, '\n', static_cast<size_t>(endp - q)));
    if (!eol) eol = endp;
    const size_t len = static_cast<size_t>(eol - q);
    if (len > 1 || (len == 1 && *q != '\r')) ++total;
    q = eol + 1;
  }
  if (max > 0 && total > max) total = max;

  vdr_lane first{run->ctx_legacy, run->ctx_turbo, run->tok, run->views};
  const size_t n_lanes = 1 + run->n_lanes;
  const size_t window_size = 2048 * n_lanes;
  if (n_lanes > 1 && !run->pool) run->pool = new vdr_worker_pool(n_lanes - 1);
  line_cutter cut{samples, endp, 0, 0, max};
  window win[2];
  // Hands the window to the workers; the calling thread joins in later.
  auto start = [&](window &w) {
    w.next.store(0, std::memory_order_relaxed);
    w.tickets.clear();
    for (size_t k = 1; k < n_lanes && k - 1 < w.items.size(); ++k)
      w.tickets.push_back(run->pool->submit([run, &w, n_lanes](size_t worker) {
        run_chunks(run, run->lanes[worker], w.items.data(), w.items.size(), n_lanes, &w.next);
      }));
  };
  auto finish = [&](window &w) {
    for (const uint64_t t : w.tickets) run->pool->wait(t);
    w.tickets.clear();
  };

  size_t processed = 0;
  bool failed = false;
  size_t cur = 0;
  cut.fill(win[cur].items, window_size);
  start(win[cur]);
  while (!win[cur].items.empty()) {
    window &w = win[cur], &nw = win[cur ^ 1];
    run_chunks(run, first, w.items.data(), w.items.size(), n_lanes, &w.next);
    cut.fill(nw.items, window_size);
    finish(w);
    start(nw);
    // The counts are summed apart and added once: the workers read the run's
    // settings beside them for every line.
    size_t tally[VDR_STATUS__COUNT] = {}, kinds[5] = {}, expect_counts[3] = {};
    size_t n_samples = run->n_samples;
    for (window_item &it : w.items) {
      vdr_result &r = it.r;
      if (failed || it.rc != 0 || (it.keep && reserve_result(run) != 0)) {
        // Out of memory: the run ends before this sample, as if the input did.
        failed = true;
        result_free(&r);
        continue;
      }
      r.index = n_samples++;
      tally[r.status]++;
      if (r.expect_status != VDR_EXPECT_NONE) expect_counts[r.expect_status - 1]++;
      for (size_t k = 0; k < 5; ++k) kinds[k] += it.kinds[k];
      if (it.keep) run->results[run->n_results++] = r;
      ++processed;
      if (cb && processed % 500 == 0) cb(processed, total, user);
    }
    run->n_samples = n_samples;
    for (size_t k = 0; k < VDR_STATUS__COUNT; ++k) run->tally[k] += tally[k];
    for (size_t k = 0; k < 5; ++k) run->kinds[k] += kinds[k];
    for (size_t k = 0; k < 3; ++k) run->expect_counts[k] += expect_counts[k];
    w.items.clear();
    if (failed) {
      // The next window is already out: let it run out and drop it.
      run_chunks(run, first, nw.items.data(), nw.items.size(), n_lanes, &nw.next);
      finish(nw);
      for (window_item &it : nw.items) result_free(&it.r);
      break;
    }
    cur ^= 1;
  }
  run->tok = first.tok;
  run->views = first.views;
  if (cb) cb(processed, total, user);
  return processed;
}

} // namespace

vdr_run *vdr_run_new(const char *text, const vdr_config *cfg, char **errmsg) {
  if (errmsg) *errmsg = nullptr;
  if (!vdr_rulebase_is_v2(text)) {
    set_err(errmsg, vdr_strdup_checked(k_not_v2));
    return nullptr;
  }
  try {
    char *prepared = vdr_prepare_rulebase_text(text);
    if (!prepared) return nullptr;
    vdr_run *run = run_create(nullptr, prepared, cfg, errmsg);
    free(prepared);
    return run;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

vdr_run *vdr_run_new_from_text(const char *text, const char *name, int expand_basic_types,
                               const vdr_config *cfg, char **errmsg) {
  if (errmsg) *errmsg = nullptr;
  if (!text || !name) return nullptr;
  try {
    if (!expand_basic_types) return run_create(nullptr, text, cfg, errmsg, name);
    char *prepared = vdr_expand_basic_types(text);
    if (!prepared) return nullptr;
    vdr_run *run = run_create(nullptr, prepared, cfg, errmsg, name);
    free(prepared);
    return run;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

vdr_run *vdr_run_new_from_file(const char *path, const vdr_config *cfg, char **errmsg) {
  if (errmsg) *errmsg = nullptr;
  if (!path) return nullptr;
  try {
    return run_create(path, nullptr, cfg, errmsg);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

const char *vdr_run_diagnostics(const vdr_run *run, vdr_engine engine) {
  if (!run) return "";
  const vdr_sb &sb = engine == VDR_ENGINE_TURBO ? run->diag_turbo : run->diag_legacy;
  return sb.buf && !sb.oom ? sb.buf : "";
}

int vdr_run_turbo_available(const vdr_run *run) { return run ? run->turbo_available : 0; }

const vdr_load_error *vdr_run_load_errors(const vdr_run *run, size_t *count) {
  if (count) *count = run ? run->n_load_errors : 0;
  return run ? run->load_errors : nullptr;
}

int vdr_run_expect(vdr_run *run, const char *jsonl, char **errmsg) {
  if (errmsg) *errmsg = nullptr;
  if (!run || !jsonl) return -1;
  try {
    auto *ex = new vdr_expectations;
    size_t line_no = 0;
    auto fail = [&](const std::string &why) {
      set_err(errmsg, vdr_strdup_checked(("line " + std::to_string(line_no) + ": " + why).c_str()));
      delete ex;
      return -1;
    };
    for (const char *p = jsonl; *p;) {
      const char *eol = strchr(p, '\n');
      const size_t n = eol ? static_cast<size_t>(eol - p) : strlen(p);
      std::string text(p, n);
      p += n + (eol ? 1 : 0);
      ++line_no;
      if (!text.empty() && text.back() == '\r') text.pop_back();
      if (text.find_first_not_of(" \t") == std::string::npos) continue;
      fjson_object *o = fjson_tokener_parse(text.c_str());
      fjson_object *fields = nullptr, *sample = nullptr;
      if (!o || !fjson_object_is_type(o, fjson_type_object) ||
          !fjson_object_object_get_ex(o, "line", &sample) ||
          !fjson_object_is_type(sample, fjson_type_string) ||
          !fjson_object_object_get_ex(o, "fields", &fields)) {
        fjson_object_put(o);
        return fail("not an object with \"fields\" and \"line\" (as extract --keep-line writes)");
      }
      std::string key(fjson_object_get_string(sample),
                      static_cast<size_t>(fjson_object_get_string_len(sample)));
      if (key.empty() || key.find('\n') != std::string::npos) {
        fjson_object_put(o);
        return fail("\"line\" must be one non-empty line");
      }
      if (!ex->by_line.count(key)) {
        vdr_canon c{};
        c.tag_key = -1;
        const int rc = vdr_canon_build(fields, &c);
        if (rc != 0) {
          vdr_canon_free(&c);
          fjson_object_put(o);
          delete ex;
          return -1;
        }
        ex->samples += key;
        ex->samples += '\n';
        ex->by_line.emplace(std::move(key), c);
      }
      fjson_object_put(o);
    }
    delete run->expect;
    run->expect = ex;
    return 0;
  } catch (const std::bad_alloc &) {
    return -1;
  }
}

int vdr_run_expecting(const vdr_run *run) { return run && run->expect ? 1 : 0; }

const char *vdr_run_expect_samples(const vdr_run *run) {
  return run && run->expect ? run->expect->samples.c_str() : "";
}

void vdr_run_expect_counts(const vdr_run *run, size_t *met, size_t *differ, size_t *missing) {
  static const size_t zero[3] = {};
  const size_t *c = run ? run->expect_counts : zero;
  if (met) *met = c[0];
  if (differ) *differ = c[1];
  if (missing) *missing = c[2];
}

const char *vdr_run_turbo_reason(const vdr_run *run) {
  if (!run || run->turbo_available) return "";
  return ln_turbo_compile_reason(run->ctx_turbo);
}

// A second call appends to the records and the tally of the first.
size_t vdr_run_samples(vdr_run *run, const char *samples, vdr_progress_cb cb, void *user) {
  if (!run || !samples) return 0;
  return run_samples(run, samples, cb, user);
}

// Appends a record built elsewhere (ownership passes to the run) and counts
// its status; sets the VaderAD flag. Lets tests render reports for findings
// that need both engines. Returns -1 when out of memory (nothing is taken).
int vdr_run_push_for_test(vdr_run *run, vdr_result *r, int turbo_available) {
  if (!run || !r || r->status < 0 || r->status >= VDR_STATUS__COUNT) return -1;
  if (reserve_result(run) != 0) return -1;
  r->index = run->n_samples++;
  for (size_t d = 0; d < r->n_diffs; ++d)
    if (r->diffs[d].kind >= 0 && r->diffs[d].kind < 5) run->kinds[r->diffs[d].kind]++;
  run->results[run->n_results++] = *r;
  run->tally[r->status]++;
  run->turbo_available = turbo_available;
  *r = vdr_result{};
  return 0;
}

// Drops every record and zeroes the tally, keeping both loaded engines, so
// that one run can serve sample after sample with flat memory. Exposed for
// the fuzz drivers.
void vdr_run_clear_results(vdr_run *run) {
  if (!run) return;
  for (size_t i = 0; i < run->n_results; ++i)
    result_free(&run->results[i]);
  run->n_results = 0;
  run->n_samples = 0;
  for (size_t &t : run->tally) t = 0;
  for (size_t &k : run->kinds) k = 0;
  for (size_t &c : run->expect_counts) c = 0;
}

uint32_t vdr_run_rule_count(const vdr_run *run) { return run ? ln_ruleCount(run->ctx_legacy) : 0; }

const ln_rule_info *vdr_run_rule(const vdr_run *run, uint32_t idx) {
  return run ? ln_ruleGet(run->ctx_legacy, idx) : nullptr;
}

const vdr_result *vdr_run_results(const vdr_run *run, size_t *count) {
  if (count) *count = run ? run->n_results : 0;
  return run ? run->results : nullptr;
}

void vdr_run_explain_unparsed(vdr_run *run) {
  if (!run || !run->ctx_legacy) return;
  try {
    vdr_explainer ex(run->ctx_legacy);
    for (size_t i = 0; i < run->n_results; ++i) {
      vdr_result &r = run->results[i];
      if (r.status != VDR_STATUS_UNPARSED_BOTH || r.near_json || !r.line) continue;
      vdr_explain_nearest(ex, r.line, strlen(r.line), &r.near_rule, &r.near_stop, &r.near_text,
                          &r.near_json);
    }
  } catch (const std::bad_alloc &) {
    // the records stay without an explanation
  }
}

size_t vdr_run_sample_count(const vdr_run *run) { return run ? run->n_samples : 0; }

const size_t *vdr_run_diff_kinds(const vdr_run *run) {
  static const size_t zero[5] = {};
  return run ? run->kinds : zero;
}

const size_t *vdr_run_tally(const vdr_run *run) {
  static const size_t zero[VDR_STATUS__COUNT] = {};
  return run ? run->tally : zero;
}

void vdr_run_free(vdr_run *run) {
  if (!run) return;
  for (size_t i = 0; i < run->n_load_errors; ++i) {
    free(run->load_errors[i].message);
    free(run->load_errors[i].file);
  }
  free(run->load_errors);
  delete run->expect;
  for (size_t i = 0; i < run->n_results; ++i)
    result_free(&run->results[i]);
  free(run->results);
  delete run->pool; // no window is running: its workers are idle
  // The lanes share the first pair's rulebase: they go first.
  for (size_t k = 0; k < run->n_lanes; ++k) {
    ln_exitCtx(run->lanes[k].legacy);
    ln_exitCtx(run->lanes[k].turbo);
    if (run->lanes[k].tok) fjson_tokener_free(run->lanes[k].tok);
    delete run->lanes[k].views;
  }
  free(run->lanes);
  if (run->ctx_legacy) ln_exitCtx(run->ctx_legacy);
  if (run->ctx_turbo) ln_exitCtx(run->ctx_turbo);
  vdr_sb_free(&run->diag_legacy);
  vdr_sb_free(&run->diag_turbo);
  if (run->tok) fjson_tokener_free(run->tok);
  delete run->views;
  free(run);
}
