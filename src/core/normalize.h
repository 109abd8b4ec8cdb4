// The production path: one rulebase loaded into a normalizer context per
// thread, every log line turned into one JSON object by the engine chosen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/event_time.h"

#include "core/veldra.h"
#include "vaderad/turbo_vm.h"

typedef enum {
  VDR_NORM_AUTO = 0,    // VaderAD where it serves the line, the walker otherwise
  VDR_NORM_VADERAD = 1, // VaderAD only; lines it declines are reported unparsed
  VDR_NORM_LEGACY = 2   // the walker only
} vdr_norm_engine;

// Loads rulebase text read from the file `name` into a new context set up for
// the engine (VaderAD compiled unless legacy), as ln_loadSamplesFromText loads
// it: relative includes resolve against the working directory. The loader's
// messages are appended to diag, one per line. Null when the load failed.
ln_ctx vdr_norm_ctx_new(const char *text, const char *name, vdr_norm_engine engine, vdr_sb *diag);
// vdr_norm_ctx_new on the text as read and, when that fails, on the text with
// the basic-types include expanded (*expanded then holds that text, to be
// freed by the caller; null otherwise). diag holds the messages of the
// attempt that is reported: the second one when there was one.
ln_ctx vdr_norm_ctx_load(const char *text, const char *name, vdr_norm_engine engine, vdr_sb *diag,
                         char **expanded);

// How lines are normalized and written.
struct vdr_norm_opts {
  vdr_norm_engine engine = VDR_NORM_AUTO;
  bool keep_line = false; // wrap each object as {"fields":OBJECT,"line":"LINE"}
  // The source of the lines (--source-id techno-product): each object gets
  // the fields "techno" and "product", which the Sigma router reads, unless
  // the rulebase set them. Empty: no stamp.
  std::string techno, product;
  // Values are written in the ECS type of their field (vdr_ecs_field_type):
  // dates as ISO 8601 UTC (read as vdr_parse_time reads them, with `time`
  // for dates without a year or zone), integers and floating-point numbers
  // as JSON numbers, booleans as true or false. A value that does not
  // convert is written as it was and counted in `untyped`. With raw_values
  // every value is written as the rulebase extracted it.
  bool raw_values = false;
  vdr_time_opts time;
  struct vdr_norm_untyped *untyped = nullptr;
};

// Values kept as text because they do not read as their field's ECS type,
// per field name and type; shared by the threads of a run.
struct vdr_norm_untyped {
  std::mutex m;
  std::map<std::string, std::pair<int, uint64_t>> count; // name -> (vdr_ecs_type, values)
  void add(const char *name, size_t len, int type);
};

// Appends the JSON object for one line (no line feed) to out: VaderAD's
// result when the engine allows it and VaderAD serves the line, else the
// walker's result, matched or unparsed, written in the same shape (VaderAD's
// writer); for VDR_NORM_VADERAD a declined line gives the unparsed result of
// the whole line. Output is valid UTF-8 (bytes that are not are written as
// \u00XX). 0, or -1 when out of memory.
//
// An object never holds one name twice: where a result binds a name more
// than once, the value of its last binding in the line is kept (the one the
// typed field accessors and a lookup by name see) and, when repeats is
// given, each name left out is added to it with the 1-based index of the
// rule that matched (0 when none is known).
struct vdr_norm_repeat {
  uint32_t rule;
  std::string path;
};
typedef std::vector<vdr_norm_repeat> vdr_norm_repeats;
int vdr_norm_line(ln_ctx ctx, const vdr_norm_opts &o, const char *line, size_t len, vdr_sb *out,
                  vdr_norm_repeats *repeats = nullptr);

// Appends the unparsed result of the line as a whole ("originalmsg",
// "unparsed-data" and, for control bytes, "unparsed-data-binary"), as
// vdr_norm_line writes it. 0, or -1 when out of memory.
int vdr_norm_unparsed(ln_ctx ctx, const vdr_norm_opts &o, const char *line, size_t len,
                      vdr_sb *out);

// One line normalized as vdr_norm_line writes it, before it is written: the
// typed, stamped flat fields (dotted names) and tags of whichever engine
// served it, for a caller that reads the fields directly. It points into the
// context's result or into this thread's copy of the walker's object and is
// valid until the next event is made on the same thread.
struct vdr_norm_event {
  const ln_fast_field_t *fields = nullptr;
  size_t n_fields = 0;
  const char *const *tags = nullptr; // written as the array "tags"
  size_t n_tags = 0;
  // Fields from this one on were added after the engine made its result
  // (the source stamp); VaderAD's own names before them passed its check
  // that none is stored twice or is a dotted prefix of another.
  size_t n_stamped_from = 0;
  bool unparsed = false; // no rule matched: "originalmsg" and "unparsed-data"
  uint32_t rule = 0;     // 1-based index of the rule that matched, 0 when none is known
  // How it is written (vdr_norm_event_json): VaderAD's own text, or the
  // walker's object.
  const char *text = nullptr;
  size_t text_len = 0;
  struct fjson_object *walker = nullptr;
  const char *line = nullptr;
  size_t len = 0;
};
// The event of the line (0), or -1 when out of memory.
int vdr_norm_event_of(ln_ctx ctx, const vdr_norm_opts &o, const char *line, size_t len,
                      vdr_norm_event *ev);
// The unparsed event of the line as a whole (vdr_norm_unparsed).
int vdr_norm_unparsed_event(ln_ctx ctx, const vdr_norm_opts &o, const char *line, size_t len,
                            vdr_norm_event *ev);
// Appends the event's JSON object as vdr_norm_line writes it. 0, or -1 when
// out of memory.
int vdr_norm_event_json(const vdr_norm_event &ev, const vdr_norm_opts &o, vdr_sb *out,
                        vdr_norm_repeats *repeats = nullptr);

// A fact about a field's name that depends on its bytes only, remembered per
// thread for the names that lie in the VaderAD program: those are the same
// bytes at the same address from line to line, so the fact is worked out
// once per name instead of once per line. compute(name, len) gives it.
template <class T, size_t Bits, class F>
T vdr_program_name_memo(const char *name, size_t len, F compute) {
  struct by_address {
    const char *name;
    size_t len;
    T fact;
  };
  thread_local by_address seen[size_t{1} << Bits] = {};
  // Names lie inside 64-byte instructions or in the pool: the address is
  // mixed so that names one instruction apart take different slots.
  by_address &m = seen[(reinterpret_cast<uintptr_t>(name) * 0x9E3779B97F4A7C15ull) >> (64 - Bits)];
  if (m.name != name || m.len != len) m = by_address{name, len, compute(name, len)};
  return m.fact;
}
