// `veldra detect`: raw log lines to Sigma hits and correlation fires in one
// process.
//
// Batches of whole lines go to lanes (threads), each with its own normalizer
// context sharing one loaded rulebase and its own evaluator of the one
// loaded rule database. A lane normalizes each line as `normalize` does and
// hands the typed fields straight to the evaluator as field/value pairs; it
// keeps only what the lines that fired need. The main thread takes the
// batches in input order, writes the hits, feeds them to the correlation
// engine and writes its fires, so the output does not depend on the number
// of lanes and the correlation sees the events in input order.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands.h"
#include "cli/files.h"
#include "cli/line_batches.h"
#include "cli/nats_io.h"
#include "cli/options.h"
#include "core/normalize.h"
#include "base/bytes.h"
#include "engines/facade.h"
#include "core/veldra.h"
#include "sigma/corr_format.h"
#include "sigma/quarry.h"
#include "sigma/sg_event.h"
#include "sigma/sigma_match.h"
#include "vaderad/turbo.h"

namespace {

enum {
  OPT_RULEBASE,
  OPT_SIGMAC,
  OPT_CORR,
  OPT_SAMPLES,
  OPT_SOURCE_ID,
  OPT_JOBS,
  OPT_OUT,
  OPT_WITH_EVENT,
  OPT_FROM,
  OPT_TO,
  OPT_MAX_INFLIGHT,
  OPT_PARTITION,
  OPT_COUNT
};

const cli_option kOptions[OPT_COUNT] = {
    {"-r", "--rulebase", true},   {nullptr, "--sigmac", true}, {nullptr, "--corr", true},
    {"-s", "--samples", true},    {nullptr, "--source-id", true}, {"-j", "--jobs", true},
    {"-o", "--out", true},        {nullptr, "--with-event", false},
    {nullptr, "--from", true},    {nullptr, "--to", true},     {nullptr, "--max-inflight", true},
    {nullptr, "--partition", true},
};

// As `normalize` reads its lines.
constexpr size_t kMaxLine = 1024 * 1024;

// A line whose event fired rules: what the main thread needs of it.
struct fired_line {
  size_t line;            // in the batch, from 1
  uint32_t hits_at;       // its hits in batch::hits
  uint32_t fired;         // rules that fired (the first SG_STREAM_MAX_HITS are kept)
  bool has_ts;
  double ts;
  size_t fields_at, n_fields; // its fields in batch::fields, for correlation
  size_t event_at, event_len; // its JSON object in batch::events, for --with-event
};

// A field kept for correlation: offsets of NUL-terminated texts in
// batch::store.
struct kept_field {
  size_t name, value;
};

struct batch {
  std::string in;
  batch_origin origin;   // the messages of `in`, when it came from a stream
  size_t n_lines = 0;    // lines in `in`, empty ones included
  size_t events = 0;     // non-empty lines
  size_t unparsed = 0;   // of them, matched by no rule
  size_t elsewhere = 0;  // events of other partitions (--partition), left out
  size_t untimed = 0;    // of them, without a readable time
  size_t last_event = 0; // line (in the batch) of the last event, 0 when none
  std::vector<fired_line> fired;
  std::vector<sigma_hit_t> hits;
  std::vector<kept_field> fields;
  std::string store;
  vdr_sb events_json{};
  std::vector<size_t> long_lines; // cut to the longest line read
  bool failed = false;            // out of memory
  std::string why;                // scratch for the reason of a bad line
  std::vector<std::pair<size_t, std::string>> bad; // lines whose event cannot be matched, and why

  batch() { vdr_sb_init(&events_json); }
  ~batch() { vdr_sb_free(&events_json); }
  batch(const batch &) = delete;
  batch &operator=(const batch &) = delete;

  void reset() {
    n_lines = events = unparsed = elsewhere = untimed = last_event = 0;
    fired.clear();
    hits.clear();
    fields.clear();
    store.clear();
    events_json.len = 0;
    events_json.oom = 0;
    long_lines.clear();
    failed = false;
    bad.clear();
  }
};

struct settings {
  vdr_norm_opts norm;
  bool correlate = false;
  bool with_event = false;
  // --partition K/N: only the events whose group key hashes to K are
  // handled; the key is the values of these fields (the group-by fields
  // of the correlations, in the order they first appear).
  uint32_t part_k = 0, part_n = 0;
  std::vector<std::string> part_fields;
};

// Whether the event belongs to this worker's partition: FNV-1a (64 bits)
// of its group-by values, each followed by the byte 0x1f (an absent field
// adds the byte alone), modulo N, is K.
bool in_partition(const settings &set, const std::vector<sigma_pair_t> &pairs) {
  uint64_t h = bytes::kFnv64Basis;
  for (const std::string &name : set.part_fields) {
    for (const sigma_pair_t &kv : pairs) {
      if (kv.name_len == name.size() && memcmp(kv.name, name.data(), name.size()) == 0) {
        h = bytes::fnv1a64(kv.value, kv.value_len, h);
        break;
      }
    }
    h = bytes::fnv1a64("\x1f", 1, h);
  }
  return h % set.part_n == set.part_k;
}

// --partition K/N. 0, or 3 after a message.
int parse_partition(const char *text, settings &set) {
  const char *slash = strchr(text, '/');
  const long long n = slash ? parse_count(slash + 1, 1, 65536) : -1;
  const long long k = slash && n > 0 ? parse_count(std::string(text, slash).c_str(), 0, n - 1) : -1;
  if (k < 0) {
    fprintf(stderr,
            "veldra: --partition takes K/N, N from 1 to 65536 and K from 0 to N-1, not '%s'\n",
            text);
    return 3;
  }
  set.part_k = static_cast<uint32_t>(k);
  set.part_n = static_cast<uint32_t>(n);
  return 0;
}

// One event as field/value pairs, as `sigma match` reads the JSON object
// `normalize` writes for it.
struct event_pairs {
  std::vector<sigma_pair_t> pairs;
  std::string numbers; // texts of whole numbers and booleans
  sg_event general;    // the event read from its JSON text, when it must be
  vdr_sb json{};
  bool has_ts = false;      // the event has a time field: direct_pairs leaves it unread
  std::string_view ts_text; // its text
  double ts = 0;

  event_pairs() { vdr_sb_init(&json); }
  ~event_pairs() { vdr_sb_free(&json); }
  event_pairs(const event_pairs &) = delete;
  event_pairs &operator=(const event_pairs &) = delete;
};

// A whole number as the JSON text writes it and the event reader reads it
// back; its length. (Written by hand: snprintf was 9% of a detect run's
// instructions, callgrind, 50,000 corpus lines.)
size_t int_text(int64_t i, char *out) {
  char tmp[24];
  char *e = tmp + sizeof tmp, *q = e;
  uint64_t u = i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
  do {
    *--q = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  if (i < 0) *--q = '-';
  memcpy(out, q, static_cast<size_t>(e - q));
  return static_cast<size_t>(e - q);
}

// Printable ASCII only: the JSON text holds such a value as it is. Eight
// bytes at a time.
bool plain_text(const char *s, size_t n) {
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    memcpy(&x, s + i, 8);
    const uint64_t del = x ^ (0x7f * ones);
    // a high bit, a byte below 0x20, or a byte 0x7f
    if ((x | ((x - 0x20 * ones) & ~x) | ((del - ones) & ~del)) & highs) return false;
  }
  for (; i < n; ++i)
    if (static_cast<unsigned char>(s[i]) < 0x20 || static_cast<unsigned char>(s[i]) > 0x7e)
      return false;
  return true;
}

// A name the JSON object nests by its dots and the event reader joins again
// to the same name: printable ASCII without quote or backslash, dotted
// components that are not empty, not too long to be kept whole.
bool plain_name(const char *s, size_t n) {
  if (n == 0 || n > SG_EVENT_MAX_KEY - 8 || s[0] == '.' || s[n - 1] == '.') return false;
  size_t dots = 0;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '[') return false;
    if (c == '.' && (s[i + 1] == '.' || ++dots > 60)) return false;
  }
  return true;
}

// plain_name of a field's name. Names in the program are the same bytes at
// the same address from line to line: their answer is remembered by address
// (checking every name's bytes on every line was 5% of a detect run's
// instructions, callgrind, 50,000 corpus lines).
bool plain_field_name(const ln_fast_field_t &f) {
  if (!(f.flags & LN_FF_NAME_PROGRAM)) return plain_name(f.name, f.name_len);
  return vdr_program_name_memo<bool, 9>(f.name, f.name_len, plain_name);
}

// Whether one name is the other or holds it as a dotted prefix: the object
// would then not hold both as they are.
bool overlap(const char *a, size_t an, const char *b, size_t bn) {
  if (an > bn) {
    std::swap(a, b);
    std::swap(an, bn);
  }
  return a[0] == b[0] && memcmp(a, b, an) == 0 && (an == bn || b[an] == '.');
}

// The pairs straight from the typed fields, for the events whose JSON object
// the event reader turns back into exactly these pairs (the common case);
// false for any other, which is then read from its JSON text.
bool direct_pairs(const vdr_norm_event &ev, event_pairs &p) {
  p.pairs.clear();
  p.numbers.clear();
  p.numbers.reserve(24 * ev.n_fields); // pairs point into it: it must not move
  const char *ts = nullptr;
  size_t ts_len = 0;
  bool ts_seen = false;
  // VaderAD's names passed its check at MATCH (none twice, none a dotted
  // prefix of another): only the source stamp added after it is compared
  // with them. The walker's are all compared. (Comparing every pair of
  // VaderAD's names again was the largest part of this function: 8% of a
  // detect run's instructions, callgrind, 50,000 corpus lines.)
  const size_t checked = ev.text ? ev.n_stamped_from : 0;
  for (size_t i = 0; i < ev.n_fields; ++i) {
    const ln_fast_field_t &f = ev.fields[i];
    if (!plain_field_name(f)) return false;
    if (i >= checked) {
      for (size_t k = 0; k < i; ++k)
        if (overlap(f.name, f.name_len, ev.fields[k].name, ev.fields[k].name_len)) return false;
    }
    if (ev.n_tags && overlap(f.name, f.name_len, "tags", 4)) return false;
    const char *v;
    size_t n;
    switch (f.type) {
    case LN_FTYPE_STRING:
    case LN_FTYPE_STRING_INLINE:
      if (f.flags & LN_FF_RAW_JSON) return false;
      v = f.type == LN_FTYPE_STRING ? f.v.str.ptr : f.v.inl;
      n = f.type == LN_FTYPE_STRING ? f.v.str.len : f.inl_len;
      if (!plain_text(v, n)) return false;
      break;
    case LN_FTYPE_INT: {
      char num[24];
      n = int_text(f.v.i, num);
      v = p.numbers.data() + p.numbers.size();
      p.numbers.append(num, n);
      break;
    }
    case LN_FTYPE_BOOL:
      v = f.v.b ? "true" : "false";
      n = f.v.b ? 4 : 5;
      break;
    case LN_FTYPE_NULL:
      continue; // no pair
    default:
      return false; // numbers with a fraction are read back from their text
    }
    const bool is_ts = (f.name_len == 10 && memcmp(f.name, "@timestamp", 10) == 0) ||
                       (f.name_len == 3 && memcmp(f.name, "_ts", 3) == 0);
    if (is_ts) {
      if (ts_seen) return false; // which comes first is the object's order
      ts_seen = true;
      ts = v;
      ts_len = n;
    }
    p.pairs.push_back(sigma_pair_t{f.name, f.name_len, v, static_cast<uint32_t>(n)});
  }
  for (size_t t = 0; t < ev.n_tags && t < SG_EVENT_MAX_ARRAY; ++t) {
    const char *tag = ev.tags[t];
    const size_t n = strlen(tag);
    if (!plain_text(tag, n)) return false;
    static const char *const keys[SG_EVENT_MAX_ARRAY] = {"tags[0]", "tags[1]", "tags[2]", "tags[3]",
                                                         "tags[4]", "tags[5]", "tags[6]", "tags[7]"};
    p.pairs.push_back(sigma_pair_t{keys[t], 7, tag, static_cast<uint32_t>(n)});
  }
  p.ts_text = std::string_view(ts ? ts : "", ts_len);
  p.has_ts = ts != nullptr;
  return true;
}

// The pairs of the event's JSON text, read as `sigma match` reads it. 0; -1
// when out of memory; -2 when the event reader refuses the text, with its
// reason in *err.
int general_pairs(const vdr_norm_event &ev, const settings &set, event_pairs &p, std::string *err) {
  p.json.len = 0;
  p.json.oom = 0;
  if (vdr_norm_event_json(ev, set.norm, &p.json) != 0) return -1;
  sg_event_reader reader;
  if (!sg_events_begin(&reader, p.json.buf, p.json.len, nullptr, nullptr, err)) return -2;
  const int rc = sg_events_next(&reader, &p.general, err);
  if (rc != 1) {
    if (rc == 0) *err = "event JSON parse failed";
    const size_t at = err->find(" at line ");
    if (at != std::string::npos) err->resize(at);
    return *err == "out of memory" ? -1 : -2;
  }
  p.pairs.clear();
  for (const sg_kv &kv : p.general.kv)
    p.pairs.push_back(sigma_pair_t{kv.k.data(), static_cast<uint32_t>(kv.k.size()), kv.v.data(),
                                   static_cast<uint32_t>(kv.v.size())});
  p.has_ts = p.general.has_ts;
  p.ts = p.general.ts;
  return 0;
}

struct lane {
  ln_ctx ctx = nullptr;
  sigma_eval_t *eval = nullptr;
  event_pairs pairs;
  sigma_hit_t hits[SG_STREAM_MAX_HITS];
  ~lane() { sigma_eval_free(eval); }
};

// Normalizes and evaluates one line into the batch. 0; -1 when out of
// memory; -2 when its event cannot be read as `sigma match` would read it
// (b.why says why).
int detect_line(lane &l, const settings &set, batch &b, const char *line, size_t len,
                bool too_long) {
  vdr_norm_event ev;
  const int rc = too_long ? vdr_norm_unparsed_event(l.ctx, set.norm, line, kMaxLine, &ev)
                          : vdr_norm_event_of(l.ctx, set.norm, line, len, &ev);
  if (rc != 0) return -1;
  event_pairs &p = l.pairs;
  if (direct_pairs(ev, p)) {
    // The time matters to correlation only: read only then (it was 4% of
    // the instructions of a run without --corr; callgrind, 50,000 lines).
    if (p.has_ts && set.correlate) p.has_ts = sg_parse_time(p.ts_text, &p.ts);
    if (!p.has_ts) p.ts = 0;
  } else {
    const int grc = general_pairs(ev, set, p, &b.why);
    if (grc != 0) return grc;
  }
  if (set.part_n && !in_partition(set, p.pairs)) {
    ++b.elsewhere;
    return 0;
  }
  if (ev.unparsed) ++b.unparsed;
  ++b.events;
  b.last_event = b.n_lines;
  if (!p.has_ts) ++b.untimed;
  const uint32_t fired = sigma_eval_run_pairs(l.eval, p.pairs.data(),
                                              static_cast<uint32_t>(p.pairs.size()), l.hits,
                                              SG_STREAM_MAX_HITS);
  if (fired == 0) return 0;
  fired_line f{};
  f.line = b.n_lines;
  f.hits_at = static_cast<uint32_t>(b.hits.size());
  f.fired = fired;
  f.has_ts = p.has_ts;
  f.ts = p.ts;
  b.hits.insert(b.hits.end(), l.hits, l.hits + (fired < SG_STREAM_MAX_HITS ? fired : SG_STREAM_MAX_HITS));
  if (set.correlate && p.has_ts) {
    // The correlation reads the fields that group its events: kept as texts.
    f.fields_at = b.fields.size();
    for (const sigma_pair_t &kv : p.pairs) {
      kept_field k{b.store.size(), 0};
      b.store.append(kv.name, kv.name_len).push_back('\0');
      k.value = b.store.size();
      b.store.append(kv.value, kv.value_len).push_back('\0');
      b.fields.push_back(k);
    }
    f.n_fields = b.fields.size() - f.fields_at;
  }
  if (set.with_event) {
    f.event_at = b.events_json.len;
    if (vdr_norm_event_json(ev, set.norm, &b.events_json) != 0) return -1;
    f.event_len = b.events_json.len - f.event_at;
  }
  b.fired.push_back(f);
  return 0;
}

// Lines are split as `normalize` splits them.
void process(lane &l, const settings &set, batch &b) {
  b.reset();
  for_each_line(b.in, &b.n_lines, [&](const char *line, size_t len) {
    const bool too_long = len > kMaxLine;
    if (too_long) b.long_lines.push_back(b.n_lines);
    try {
      const int rc = detect_line(l, set, b, line, len, too_long);
      if (rc == -2) b.bad.emplace_back(b.n_lines, b.why);
      else if (rc != 0) b.failed = true;
    } catch (const std::bad_alloc &) {
      b.failed = true;
    }
    return !b.failed;
  });
}

// The correlation's view of a fired line's fields: the value of the name, or
// null when absent or empty.
struct fields_view {
  const batch *b;
  const fired_line *f;
};
const char *field_of(void *ctx, const char *name) {
  const auto *v = static_cast<const fields_view *>(ctx);
  for (size_t i = 0; i < v->f->n_fields; ++i) {
    const kept_field &k = v->b->fields[v->f->fields_at + i];
    if (strcmp(v->b->store.data() + k.name, name) == 0) {
      const char *value = v->b->store.data() + k.value;
      return *value ? value : nullptr;
    }
  }
  return nullptr;
}

struct stream_guard {
  sg_stream *s = nullptr;
  ~stream_guard() { sg_stream_free(s); }
};

struct engine_guard {
  sg_engine *e = nullptr;
  ~engine_guard() { sg_free(e); }
};

} // namespace

int cmd_detect(int argc, char **argv) {
  const char *v[OPT_COUNT] = {};
  parse_result pr = parse_options(argc, argv, kOptions, OPT_COUNT, v, missing_value::needs_value);
  if (pr != parse_result::ok) return parse_exit(pr);
  if (!v[OPT_RULEBASE] || !v[OPT_SIGMAC]) {
    fputs("veldra: detect needs --rulebase and --sigmac\n", stderr);
    return 3;
  }
  stream_io io;
  if (io.parse(v[OPT_FROM], v[OPT_TO], v[OPT_MAX_INFLIGHT], v[OPT_SAMPLES], v[OPT_OUT]) != 0)
    return 3;
  const char *samples = v[OPT_SAMPLES] ? v[OPT_SAMPLES] : io.from ? "" : "-";
  settings set;
  set.with_event = v[OPT_WITH_EVENT] != nullptr;
  set.correlate = v[OPT_CORR] != nullptr;
  size_t jobs = 0;
  if (parse_jobs(v[OPT_JOBS], &jobs) != 0) return 3;
  if (v[OPT_SOURCE_ID] && parse_source_id(v[OPT_SOURCE_ID], set.norm) != 0) return 3;
  if (v[OPT_PARTITION]) {
    if (parse_partition(v[OPT_PARTITION], set) != 0) return 3;
    if (!set.correlate) {
      fputs("veldra: --partition needs --corr: it splits the events by their correlation "
            "groups\n",
            stderr);
      return 3;
    }
  }
  int on_stdin = 0;
  for (const char *in : {v[OPT_RULEBASE], samples, v[OPT_SIGMAC], v[OPT_CORR]})
    if (in && strcmp(in, "-") == 0) ++on_stdin;
  if (on_stdin > 1) {
    fputs("veldra: stdin can feed only one input; name a file for the others\n", stderr);
    return 3;
  }
  if (refuse_output_over_inputs(v[OPT_OUT], {v[OPT_RULEBASE], samples, v[OPT_SIGMAC],
                                             v[OPT_CORR] ? v[OPT_CORR] : ""}) != 0)
    return 3;

  int read_status = 0;
  std::unique_ptr<char, decltype(&free)> text(read_v2_rulebase(v[OPT_RULEBASE], &read_status), &free);
  if (!text) return read_status;
  engine_guard engine;
  {
    char *err = nullptr;
    engine.e = sg_load_file(v[OPT_SIGMAC], &err);
    if (!engine.e) {
      fprintf(stderr, "veldra: %s\n", err && *err ? err : "the rule database did not load");
      free(err);
      return 3;
    }
  }
  stream_guard stream;
  {
    std::unique_ptr<char, decltype(&free)> corr(
        set.correlate ? read_text_file(v[OPT_CORR]) : nullptr, &free);
    if (set.correlate && !corr) return 3;
    if (set.part_n) {
      corr_artifact_view view{};
      corr_artifact_t *art = corr_artifact_parse(corr.get(), strlen(corr.get()), &view);
      for (size_t i = 0; art && i < view.n; ++i)
        for (size_t g = 0; g < view.rules[i].n_group_by; ++g) {
          const std::string f = view.rules[i].group_by[g];
          if (std::find(set.part_fields.begin(), set.part_fields.end(), f) == set.part_fields.end())
            set.part_fields.push_back(f);
        }
      corr_artifact_free(art);
    }
    std::string err;
    unsigned flags = SG_STREAM_DETECT;
    if (set.with_event) flags |= SG_STREAM_WITH_EVENT;
    if (set.correlate) flags |= SG_STREAM_CORRELATE;
    stream.s = sg_stream_open(engine.e, corr.get(), nullptr, nullptr, flags, &err);
    if (!stream.s) {
      fprintf(stderr, "veldra: %s: %s\n", v[OPT_CORR] ? v[OPT_CORR] : v[OPT_SIGMAC], err.c_str());
      return 3;
    }
    if (!sg_stream_warning(stream.s).empty())
      fprintf(stderr, "veldra: warning: %s: %s\n", v[OPT_CORR], sg_stream_warning(stream.s).c_str());
  }
  if (io.open_input(samples, kMaxLine, jobs) != 0) return 3;
  const char *in_name = io.in_name;

  lane_contexts ctxs;
  if (load_lane_contexts(v[OPT_RULEBASE], text.get(), set.norm.engine, jobs, ctxs) != 0) return 3;
  text.reset();
  if (!vdr_engine_vaderad_ready(ctxs.v[0], nullptr)) {
    const char *why = ln_turbo_compile_reason(ctxs.v[0]);
    fprintf(stderr,
            "veldra: warning: VaderAD did not compile this rulebase (%s); the walker serves every "
            "line\n",
            *why ? why : "no reason given");
  }
  vdr_norm_untyped untyped;
  set.norm.untyped = &untyped;
  std::vector<std::unique_ptr<lane>> lanes;
  for (size_t i = 0; i < jobs; ++i) {
    lanes.push_back(std::make_unique<lane>());
    lanes.back()->ctx = ctxs.v[i];
    lanes.back()->eval = sigma_eval_create(&engine.e->db);
    if (!lanes.back()->eval) {
      fputs("veldra: out of memory loading the rule database\n", stderr);
      return 3;
    }
  }

  signal(SIGPIPE, SIG_IGN);
  if (io.open_output(v[OPT_OUT]) != 0) return 3;
  std::vector<std::pair<size_t, size_t>> ends; // each fired line's results in `results`
  vdr_sb results;
  vdr_sb_init(&results);
  std::string err;
  size_t lines_before = 0, events = 0, unparsed = 0, untimed = 0, last_event = 0, n_bad = 0;
  size_t elsewhere = 0;
  int status = run_batches<batch>(
      io.source(), jobs, [&lanes, &set](size_t i, batch &b) { process(*lanes[i], set, b); },
      [&](batch &b) {
        if (b.failed) {
          fprintf(stderr, "veldra: out of memory at line %zu of %s\n", lines_before + b.n_lines,
                  in_name);
          return 3;
        }
        results.len = 0;
        ends.clear();
        for (const fired_line &f : b.fired) {
          fields_view view{&b, &f};
          // A line from a stream is known by its stream sequence.
          const uint64_t at = b.origin.seq.empty() ? lines_before + f.line : b.origin.seq[f.line - 1];
          if (sg_stream_hits(stream.s, at, b.hits.data() + f.hits_at, f.fired,
                             field_of, &view, f.has_ts ? &f.ts : nullptr,
                             set.with_event ? b.events_json.buf + f.event_at : nullptr,
                             f.event_len, &results, &err) != 0) {
            fprintf(stderr, "veldra: line %zu of %s: %s\n", lines_before + f.line, in_name,
                    err.c_str());
            return 3;
          }
          ends.emplace_back(f.line, results.len);
        }
        if (results.oom || io.put_batch(results.buf ? results.buf : "", results.len, ends, b.origin) != 0)
          return 3;
        // As `sigma match` does with an event it cannot read: named, left
        // out, and the run ends with status 3 after everything else.
        for (const auto &[n, why] : b.bad)
          fprintf(stderr, "veldra: line %zu of %s: its normalized event cannot be matched: %s\n",
                  lines_before + n, in_name, why.c_str());
        n_bad += b.bad.size();
        for (size_t n : b.long_lines)
          fprintf(stderr,
                  "veldra: warning: line %zu of %s is longer than %zu bytes; its first %zu bytes "
                  "are matched as unparsed\n",
                  lines_before + n, in_name, kMaxLine, kMaxLine);
        events += b.events;
        unparsed += b.unparsed;
        elsewhere += b.elsewhere;
        untimed += b.untimed;
        if (b.last_event) last_event = lines_before + b.last_event;
        lines_before += b.n_lines;
        return 0;
      },
      [&io] { return io.sink.flush(); });
  if (status == 0) {
    results.len = 0;
    sg_stream_flush(stream.s, last_event, &results);
    const sg_stream_counts c = sg_stream_get_counts(stream.s);
    vdr_sb_printf(&results,
                  "{\"kpi\":{\"lines\":%zu,\"events\":%zu,\"unparsed\":%zu,\"hits\":%llu,"
                  "\"alert\":%llu,\"benign\":%llu,\"escalate\":%llu,\"hits_truncated_events\":%llu",
                  lines_before, events, unparsed, static_cast<unsigned long long>(c.hits),
                  static_cast<unsigned long long>(c.alert), static_cast<unsigned long long>(c.benign),
                  static_cast<unsigned long long>(c.escalate),
                  static_cast<unsigned long long>(c.hits_truncated));
    if (set.correlate)
      vdr_sb_printf(&results, ",\"fires\":%llu,\"events_without_time\":%zu",
                    static_cast<unsigned long long>(c.fires), untimed);
    if (set.part_n) vdr_sb_printf(&results, ",\"other_partitions\":%zu", elsewhere);
    vdr_sb_puts(&results, "}}\n");
    if (results.oom || io.put_batch(results.buf, results.len, {{0, results.len}}, batch_origin()) != 0)
      status = 3;
  }
  vdr_sb_free(&results);
  if (status != 0) return status;
  if (unparsed)
    fprintf(stderr,
            "veldra: warning: %zu of %zu lines matched no rule of the rulebase; they were "
            "matched as unparsed events (\"unparsed\" in the last line)\n",
            unparsed, events);
  if (set.correlate && untimed)
    fprintf(stderr,
            "veldra: warning: %zu events have no readable time (\"@timestamp\" or \"_ts\"); they "
            "count in no timespan\n",
            untimed);
  warn_untyped(untyped);
  if (io.finish() != 0) return 3;
  return n_bad ? 3 : 0;
}
