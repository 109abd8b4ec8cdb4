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

#include "sigma/compile.h"
#include "sigma/corr_format.h"
#include "sigma/sigma_format.h"
#include "sigma/sigma_match.h"

struct sg_engine {
  sigma_db_t db;
  uint8_t *owned; // the image; the database owns it once loaded
  sigma_eval_t *ev;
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
// when given (allocated, free with sg_str_free).
char *sg_correlate_json(sg_engine *engine, const char *corr_json, const char *events_text,
                        const char *techno, const char *product, char **warning = nullptr);

// Why sg_correlate_json cannot run the rules of an artifact (read strictly)
// over the database (null: rule ids are not checked): the first problem,
// naming the correlation ("correlation 2 (\"id\"): ..."), and its position
// in *at when given; empty when none.
std::string sg_corr_rules_problem(const corr_artifact_view &view, const sigma_db_t *db,
                                  size_t *at = nullptr);

// Caps of the correlation engine that sg_correlate_json runs.
constexpr uint32_t SG_CORR_MAX_GROUPS = 512;
constexpr uint32_t SG_CORR_MAX_DISTINCT = 1024;
constexpr uint32_t SG_CORR_MAX_EVENTS = 256;
