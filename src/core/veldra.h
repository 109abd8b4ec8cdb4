// The tool's core: JSON text helpers, canonical results and diff, the comparison
// run, reports, ECS knowledge and the severity preview. Every text a vdr_
// function hands out is freed with vdr_free.
#pragma once

#include <cstddef>
#include <cstdint>

#include <libfastjson/json.h>

#include "core/sb.h"
#include "normalizer/context.h"

/* ---- JSON text helpers (the text builder is in core/sb.h) ---------------- */

// Called with the dotted path (not zero-terminated) of a member whose name
// occurred before in the same object.
typedef void (*vdr_name_cb)(const char *path, size_t len, void *user);
// Finds every member of the JSON text whose name is written a second time
// (or more) in its object, calls cb (when given) with its path, and returns
// how many there are; -1 when the text is not one JSON value (or out of
// memory). With out, the text is also appended to out without those
// members: each object keeps the first member of a name. In the results of
// both engines that is the value of the name's last binding in the line,
// the one a lookup by name (libfastjson's, and VaderAD's typed accessors,
// which take the newest field) returns.
long vdr_json_repeated_names(const char *text, size_t n, vdr_sb *out, vdr_name_cb cb, void *user);
char *vdr_strdup_checked(const char *s);
char *vdr_strjoin_path(const char *prefix, const char *key);
char *vdr_strjoin_index(const char *prefix, size_t i);
const char *vdr_type_name(int t);

// One JSON value making up the whole text (blanks around it aside), read with
// the tokener's rules but in time linear in the text: objects of many members
// cost no more per member than small ones. Null when the text is not one
// JSON value, or is JSON null. Throws std::bad_alloc.
struct fjson_object *vdr_json_parse_doc(const char *text, size_t len);

/* ---- canonical results and diff ----------------------------------------- */

struct vdr_field {
  char *path;
  int type; // fjson_type number
  char *value;
};

struct vdr_canon {
  vdr_field *fields;
  size_t n;
  size_t cap;
  char **tags;
  size_t n_tags;
  int tag_key; // -1 none, 0 "event.tags", 1 "tags"
  int unparsed;
  int saw_flat_dotted;
  int saw_nested_object;
  int dup_field_names;
};

typedef enum {
  VDR_DIFF_MISSING_IN_LEGACY = 0,
  VDR_DIFF_MISSING_IN_TURBO = 1,
  VDR_DIFF_VALUE = 2,
  VDR_DIFF_TYPE = 3,
  VDR_DIFF_TAGS = 4
} vdr_diff_kind;

struct vdr_diff {
  char *path;
  vdr_diff_kind kind;
  char *legacy;
  char *turbo;
  const char *legacy_type;
  const char *turbo_type;
};

typedef enum {
  VDR_STATUS_MATCH = 0,
  VDR_STATUS_EQUIVALENT = 1,
  VDR_STATUS_UNPARSED_BOTH = 2,
  VDR_STATUS_COVERAGE_GAP = 3,
  VDR_STATUS_TURBO_ONLY = 4,
  VDR_STATUS_DIVERGENCE = 5,
  VDR_STATUS_DUP_FIELD = 6,
  VDR_STATUS__COUNT = 7
} vdr_status;

#define VDR_SHAPE_NESTED_DOTTED 1u
#define VDR_SHAPE_TAG_SPELLING 2u

int vdr_canon_build(struct fjson_object *root, vdr_canon *out);
void vdr_canon_free(vdr_canon *c);
int vdr_diff_compute(const vdr_canon *legacy, const vdr_canon *turbo, vdr_diff **diffs,
                     size_t *n, uint32_t *shape);
void vdr_diff_free(vdr_diff *diffs, size_t n);
const char *vdr_diff_kind_name(int kind);
const char *vdr_status_name(int status);
// The one-line meaning of a status, as the report's table gives it.
const char *vdr_status_meaning(int status);

/* ---- comparison run ----------------------------------------------------- */

// Which per-sample records a run keeps; the tally, the sample count and the
// diff kinds always cover every sample.
typedef enum {
  VDR_KEEP_ALL = 0,       // every sample's record
  VDR_KEEP_ATTENTION = 1, // only samples that are neither match nor equivalent
  VDR_KEEP_NONE = 2       // none
} vdr_keep;

struct vdr_config {
  uint32_t ctx_flags;
  int keep_json;
  int max_samples;
  vdr_keep keep; // zero (all) unless set
  int jobs;      // threads of vdr_run_samples, each with its own contexts; 0 or 1: one
};

typedef enum { VDR_ENGINE_LEGACY = 0, VDR_ENGINE_TURBO = 1 } vdr_engine;

struct vdr_result {
  size_t index;
  char *line;
  vdr_status status;
  uint32_t shape;
  vdr_diff *diffs;
  size_t n_diffs;
  char *legacy_json;
  char *turbo_json;
  size_t line_no;       // 1-based line in the samples text (empty lines count)
  uint32_t legacy_rule; // rule the walker matched through (vdr_run_rule), 0 none
  uint32_t turbo_rule;  // rule VaderAD matched through, 0 none
  // Paths of the names a result (either engine's) wrote twice in one object;
  // kept for duplicate-field-name records only.
  char **dup_names;
  size_t n_dup_names;
  // With an expectation (vdr_run_expect): its field differences (kinds as
  // between the engines: "legacy" is the expected value, "turbo" the
  // walker's), and whether the sample differs from it.
  vdr_diff *expect_diffs;
  size_t n_expect_diffs;
  int expect_status; // VDR_EXPECT_*
  // An unparsed sample once vdr_run_explain_unparsed ran: its nearest rule
  // (0 none), the offset where that rule stopped, and what it expected there
  // as a sentence and as a JSON object ({"rule":{"line"},"stop","expected"}).
  uint32_t near_rule;
  size_t near_stop;
  char *near_text;
  char *near_json;
};

// What a sample's expectation found.
enum {
  VDR_EXPECT_NONE = 0,    // no expectation given for the sample
  VDR_EXPECT_MET = 1,     // the walker's result is the expected one
  VDR_EXPECT_DIFFERS = 2, // it differs (expect_diffs says how)
  VDR_EXPECT_MISSING = 3, // expectations were given, but none for this sample
};

// A sample the reports list: its status is neither match nor equivalent, or
// it has an expectation finding.
inline bool vdr_result_needs_attention(const vdr_result &r) {
  return (r.status != VDR_STATUS_MATCH && r.status != VDR_STATUS_EQUIVALENT) ||
         r.expect_status == VDR_EXPECT_DIFFERS || r.expect_status == VDR_EXPECT_MISSING;
}

// A message a loader reported while the rulebase loaded, with the file and
// line it names (file null and line 0 when it names none) and the kind of
// error as a stable id ("load-record-type", "load-field-parameter", ...).
struct vdr_load_error {
  char *message;
  char *file;
  uint32_t line;
  const char *kind;
};

struct vdr_run; // opaque outside engine.cpp

typedef void (*vdr_progress_cb)(size_t done, size_t total, void *user);

int vdr_rulebase_is_v2(const char *text);
vdr_run *vdr_run_new(const char *text, const vdr_config *cfg, char **errmsg);
// The rulebase text with the basic-types include expanded into its fixed
// prelude and the version header kept, as vdr_run_new_from_text loads it with
// expand_basic_types; null when out of memory.
char *vdr_expand_basic_types(const char *text);
vdr_run *vdr_run_new_from_file(const char *path, const vdr_config *cfg, char **errmsg);
// Builds a run from rulebase text that was read from the file `name` (or a
// pipe, or standard input): both engines load the text as that file's
// content, without opening it again, so messages name `name` and relative
// includes resolve against the working directory. With expand_basic_types
// the basic-types include is first expanded into its fixed prelude, as
// vdr_run_new does.
vdr_run *vdr_run_new_from_text(const char *text, const char *name, int expand_basic_types,
                               const vdr_config *cfg, char **errmsg);
const char *vdr_run_diagnostics(const vdr_run *run, vdr_engine engine);
// The loaders' error messages of both engines, each once, in the order
// reported (the walker's first, then those only VaderAD reported). A load
// that goes through with such errors has left records out of the rulebase.
const vdr_load_error *vdr_run_load_errors(const vdr_run *run, size_t *count);
// Expected results per sample, from JSON Lines as `extract --keep-line`
// writes them (one object per sample: "fields", the walker's result, and
// "line", the sample): every sample run afterwards whose line has one gets
// its walker result compared with it. 0, or -1 with a message naming the
// line of the text that is not such an object.
int vdr_run_expect(vdr_run *run, const char *jsonl, char **errmsg);
// 1 when expectations were given (vdr_run_expect).
int vdr_run_expecting(const vdr_run *run);
// The sample lines of the expectations, in their order, one per line.
const char *vdr_run_expect_samples(const vdr_run *run);
// Counts over the samples run: expectations met, differing, missing.
void vdr_run_expect_counts(const vdr_run *run, size_t *met, size_t *differ, size_t *missing);
int vdr_run_turbo_available(const vdr_run *run);
// Why VaderAD did not compile the rulebase (the compiler's reason), or ""
// when it compiled.
const char *vdr_run_turbo_reason(const vdr_run *run);
size_t vdr_run_samples(vdr_run *run, const char *samples, vdr_progress_cb cb, void *user);
// Explains each kept record that no engine parsed (a second walk, with the
// walker's trace, of those lines only) and fills its near_* members.
void vdr_run_explain_unparsed(vdr_run *run);
const vdr_result *vdr_run_results(const vdr_run *run, size_t *count);
// Samples run so far, kept or not; a record's index counts among them.
size_t vdr_run_sample_count(const vdr_run *run);
// Diffs of each vdr_diff_kind over every sample run so far (5 counters).
const size_t *vdr_run_diff_kinds(const vdr_run *run);
const size_t *vdr_run_tally(const vdr_run *run);
void vdr_run_free(vdr_run *run);
// The rules of the loaded rulebase in load order (an include's rules where
// the include stands), as the loader recorded them; both engines name the
// rule a sample went through by this 1-based index.
struct ln_rule_info;
uint32_t vdr_run_rule_count(const vdr_run *run);
const ln_rule_info *vdr_run_rule(const vdr_run *run, uint32_t idx);

/* ---- ECS catalogue and lint --------------------------------------------- */

typedef enum { VDR_ECS_OK = 0, VDR_ECS_FAIL = 1 } vdr_ecs_verdict;

struct vdr_ecs_report {
  vdr_ecs_verdict verdict;
  const char *schema_version;
  char **errors;
  size_t n_errors;
  char **warnings;
  size_t n_warnings;
};

#define VDR_ECS_STRICT 1u

const char *vdr_ecs_schema_version(void);
int vdr_ecs_field_known(const char *name, int *core);
int vdr_ecs_field_acceptable(const char *name, int *core);
int vdr_ecs_key_hints(const char *key, const char **out, int max);
int vdr_ecs_lint(const char *rulebase, unsigned flags, vdr_ecs_report *report);
void vdr_ecs_report_free(vdr_ecs_report *report);

/* ---- reports -------------------------------------------------------------- */

#define VDR_REPORT_EMBED_INPUTS 1u
#define VDR_REPORT_SUMMARY_ONLY 2u
#define VDR_REPORT_REDACT_VALUES 4u
// Adds the per-rule coverage section to both reports (and the never-matched
// rules to the SARIF log).
#define VDR_REPORT_RULE_COVERAGE 8u

// One JSON line of `extract` for a record kept with its walker JSON:
// {"status":S,"fields":WALKER-JSON-or-null[,"line":LINE]} and a line feed.
// Null when out of memory.
char *vdr_extract_line(const vdr_result *r, int keep_line);

char *vdr_report_json(const vdr_run *run, unsigned flags, const vdr_ecs_report *ecs);
char *vdr_report_markdown(const vdr_run *run, unsigned flags, const vdr_ecs_report *ecs);

// The SARIF 2.1.0 log of a check: one run, a result per finding (samples in
// divergence, duplicate-field-name, VaderAD-only, coverage gap or unparsed;
// ECS lint errors and warnings; with VDR_REPORT_RULE_COVERAGE the rules no
// sample reached). Paths are as the user gave them: the rulebase and its
// text (for the lint's lines), and the samples ("-" for standard input).
struct vdr_sarif_input {
  const char *rulebase_path;
  const char *rulebase_text;
  const char *samples_path;
};
char *vdr_report_sarif(const vdr_run *run, unsigned flags, const vdr_ecs_report *ecs,
                       const vdr_sarif_input *in);

/* ---- severity preview ----------------------------------------------------- */

int vdr_score_preview_json(const char *parsed, char *dst, size_t cap);

/* ---- readiness check ------------------------------------------------------ */

// The last refusal of the readiness check (or of the exchange-kit builder),
// one process-wide text: checks must not run concurrently.
void vdr_score_clear(void);
const char *vdr_triad_error(void);
int vdr_score_check(const char *rulebase, const char *ent_cat, char *const *keys, size_t n_keys);
int vdr_score_wire_action(const char *rulebase);

/* ---- exchange kit ----------------------------------------------------------- */

struct vdr_triad {
  char *id;
  char **fields;
  size_t n_fields;
  char *rulebase;
  char *meta_yaml;
  char *facility;
  char *input_path;
  char *input_type;
  char *entity_category;
};

struct vdr_triad_opts {
  const char *facility;
  const char *input_path;
  const char *input_type;
};

int vdr_source_id_valid(const char *s);

// The type a value of an ECS field is written in (from the catalogue's
// data type); VDR_ECS_TEXT for every other field and for names not in ECS.
enum vdr_ecs_type {
  VDR_ECS_TEXT = 0,
  VDR_ECS_DATE = 1,    // date
  VDR_ECS_INTEGER = 2, // long, integer, short, byte
  VDR_ECS_FLOAT = 3,   // float, double, scaled_float, half_float
  VDR_ECS_BOOLEAN = 4, // boolean
};
int vdr_ecs_field_type(const char *name, size_t len);
// 1 when the text is valid UTF-8 that a YAML reader takes as it stands: no
// control byte, DEL, C1 control or non-character.
int vdr_text_yaml_printable(const char *s);
int vdr_triad_build_ex(const char *rulebase, const char *source_id, const char *label,
                       const vdr_triad_opts *opts, vdr_triad *out);
int vdr_triad_build(const char *rulebase, const char *source_id, const char *label,
                    vdr_triad *out);
void vdr_triad_free(vdr_triad *t);
char *vdr_triad_to_json(const vdr_triad *t);

/* ---- rulebase from a field spec ------------------------------------------- */

int vdr_spec_emit(const char *spec_json, char **rulebase_out, char **errmsg);
char *vdr_spec_types_json(void);
