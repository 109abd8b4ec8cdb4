// The Sigma front end behind `veldra sigma match` and `veldra sigma
// correlate`: loads a compiled database, runs every event of an events file
// through the evaluator (and, for correlate, the correlation engine) and
// renders one JSON text. Every entry point answers with an allocated JSON
// text, errors included ({"ok":false,"error":"..."}); free it with
// sg_str_free (declared in sigma/compile.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/sb.h"
#include "sigma/compile.h"
#include "sigma/classify_corr.h"
#include "sigma/corr_check.h"
#include "sigma/corr_format.h"
#include "sigma/sigma_format.h"
#include "sigma/sigma_match.h"

struct sg_engine {
  sigma_db_t db;
  uint8_t *owned; // the image; the database owns it once loaded
  sigma_eval_t *ev;
  sigma_eval_t *explain_ev; // made on the first explanation (null until then)
  uint32_t image_crc; // the image's checksum: which database this is
};

// Copies and loads an image. Errors (allocated, in *err when given): "empty
// .sigmac", "out of memory", "not a valid .sigmac database: CAUSE" (the
// cause in words: "truncated (100 of 412 bytes)", "bad checksum ...",
// "index out of range ..."), "eval create failed".
sg_engine *sg_load_mem(const uint8_t *buf, size_t len, char **err);
// Reads the file as bytes and loads it. Every error names the path and the
// cause: "PATH: cannot open: No such file or directory", "PATH: cannot read:
// is a directory", "PATH: not a valid .sigmac database: bad checksum ...".
sg_engine *sg_load_file(const char *path, char **err);
void sg_free(sg_engine *engine);
uint32_t sg_n_rules(const sg_engine *engine);
uint32_t sg_n_re_skipped(const sg_engine *engine);

// Options of sg_match_json.
enum { SG_MATCH_EXPLAIN = 1 }; // every hit names the selections and predicates that fired

// Match report over every event of the text (JSON array or JSON Lines).
char *sg_match_json(sg_engine *engine, const char *events_text, const char *techno,
                    const char *product, unsigned flags = 0);
// Explanation of one rule (by rule id) for the first event of event_json.
char *sg_explain_json(sg_engine *engine, const char *event_json, uint32_t rule_id,
                      const char *techno, const char *product);
// Correlation report: the events through the evaluator and the correlation
// rules of corr_json. The artifact is read strictly ("corr json rejected: "
// and what is wrong, naming the correlation and the member): every base
// rule id must name a rule of the database, every rule must be one the
// engine runs, and an artifact that names its database ("sigmac_crc32c")
// must name this one. One that names none (written by an older compiler) is
// taken with a warning: in the report's "warning" member, and in *warning
// when given (allocated, free with sg_str_free). The time of an event is its
// "@timestamp" or "_ts" (sg_parse_time); an event without a readable time
// feeds no correlation and is counted in "events_without_time" (also in
// *events_without_time when given, so the caller can warn).
char *sg_correlate_json(sg_engine *engine, const char *corr_json, const char *events_text,
                        const char *techno, const char *product, char **warning = nullptr,
                        uint64_t *events_without_time = nullptr);

// Results as JSON Lines, one event at a time, for a stream of any length:
// `match` writes one object per hit, `correlate` (SG_STREAM_CORRELATE) one
// per fire, each as soon as its event is read; the statistics come last as
// one {"kpi":...} line. Memory does not grow with the number of events.
enum {
  SG_STREAM_CORRELATE = 1,  // fires of the correlation rules of corr_json
  SG_STREAM_WITH_EVENT = 2, // each object carries the event as "fields"
  SG_STREAM_DETECT = 4,     // hits written with the fires; each says "line" instead of "event"
};
struct sg_stream;
// Null with the reason in *err ("no engine", "out of memory", or why the
// correlation file cannot be run, as sg_correlate_json says it).
sg_stream *sg_stream_open(sg_engine *engine, const char *corr_json, const char *techno,
                          const char *product, unsigned flags, std::string *err);
// One event: text[0, len) is one JSON object. Appends its lines to out; 0,
// or -1 with the reason in *err when it is not one JSON object.
int sg_stream_event(sg_stream *s, const char *text, size_t len, vdr_sb *out, std::string *err);
// For a caller that evaluates its events itself (on an evaluator of the
// same database, on any thread) and hands the hits over in input order:
// writes them as sg_stream_event does, under `at`, and feeds them to the
// correlation engine with the event time (null: the event has none and
// feeds no correlation) and the event's fields through lookup. Events and
// events without time are the caller's to count. 0, or -1 with the reason.
int sg_stream_hits(sg_stream *s, uint64_t at, const sigma_hit_t *hits, uint32_t fired,
                   corr_field_fn lookup, void *ctx, const double *ts, const char *event,
                   size_t event_len, vdr_sb *out, std::string *err);
// Appends the fires of what the correlation engine still holds, under `at`.
void sg_stream_flush(sg_stream *s, uint64_t at, vdr_sb *out);
struct sg_stream_counts {
  uint64_t hits = 0, alert = 0, benign = 0, escalate = 0, fires = 0, hits_truncated = 0;
};
sg_stream_counts sg_stream_get_counts(const sg_stream *s);
// Hits an event may have (more are counted as truncated).
constexpr uint32_t SG_STREAM_MAX_HITS = 64;
// Appends what the correlation engine still holds and the {"kpi":...} line.
void sg_stream_close(sg_stream *s, vdr_sb *out);
uint64_t sg_stream_events_without_time(const sg_stream *s);
// What sg_correlate_json puts in *warning about the correlation file; empty
// when nothing.
const std::string &sg_stream_warning(const sg_stream *s);
void sg_stream_free(sg_stream *s);

// A match stream read and evaluated on several threads (not for correlate):
// each line of a batch is evaluated by sg_stream_eval on some worker, each
// worker used by one thread at a time, and then given to sg_stream_emit
// line by line in input order, which writes what sg_stream_event would.
struct sg_stream_line {
  const char *text = nullptr; // one line, as for sg_stream_event
  size_t len = 0;
  // Set by sg_stream_eval:
  int rc = 0;
  std::string err;
  bool has_ts = false;
  bool partial = false; // the event could be read only in part
  unsigned worker = 0;
  uint32_t fired = 0, first_hit = 0, n_hits = 0;
};
// Makes the stream's workers n (the stream's own is worker 0); false when
// memory runs out.
bool sg_stream_set_workers(sg_stream *s, unsigned n);
// Forgets the hits the worker keeps for the lines it evaluated last: call it
// before a batch, once the lines of the one before are emitted.
void sg_stream_batch_begin(sg_stream *s, unsigned worker);
void sg_stream_eval(sg_stream *s, unsigned worker, sg_stream_line *line);
// 0, or -1 with the line's reason in *err.
int sg_stream_emit(sg_stream *s, const sg_stream_line *line, vdr_sb *out, std::string *err);
