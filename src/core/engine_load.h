// What the comparison run needs from engine_load.cpp beyond veldra.h.
#pragma once

struct vdr_load_error;

// The rulebase text as vdr_run_new loads it: the basic-types include
// expanded and the version header turned into a comment. Null when out of
// memory.
char *vdr_prepare_rulebase_text(const char *text);

// Sets the kind of a loader message (a stable id such as "load-field-type")
// and, for "rulebase file F[N]: ...", its file and line. The file is
// allocated; null when out of memory or not in that form.
void vdr_load_error_classify(vdr_load_error *e);
// The message of a failed load: one part per engine that failed, each with
// that engine's collected messages.
char *vdr_load_failure_message(bool legacy_failed, bool turbo_failed, const char *diag_legacy,
                               const char *diag_turbo);
