// The Sigma front end: match, explain and correlate reports as JSON.
#include "sigma/quarry.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/sb.h"
#include "sigma/classify_corr.h"
#include "sigma/corr_format.h"
#include "sigma/sg_event.h"
#include "sigma/quarry_text.h"
#include "sigma/sigma_internal.h"

namespace {

using namespace sg_quarry;

// Caps the hits kept per event: the evaluator writes at most this many into a hit array, while the
// count it returns may be larger, and every caller clamps that count before reading hits and
// counts the event as truncated.
constexpr uint32_t kMaxHits = 64;
// Size of every fire buffer handed to corr_on_event and corr_flush; a larger returned count is
// clipped to this before the fires are written and released.
constexpr size_t kMaxFires = 64;
// Number of scratch pointers lent to the correlation engine on each corr_on_event or corr_flush
// call.
constexpr size_t kScratch = 512;
// Bound on the route text: a name=value pair is appended only while the text, the pair and 8 more
// bytes stay within kRouteMax + 1, so a pair that does not fit is dropped whole, and a later,
// shorter pair can still be appended.
constexpr size_t kRouteMax = 255;
// Most buckets one route can select; further selections are ignored by route_info::select.
constexpr size_t kMaxBuckets = 16;

// The evaluator's routing fields, in its order.
const char *const kRoute[] = {"event.category",   "techno",        "product",
                              "technology",       "observer.product", "event.provider",
                              "event.module",     "event.dataset", "log.syslog.appname"};

// Evaluates an event given whole: each of its names is found in the
// database once, instead of each field being searched for in the event.
uint32_t eval_event(sigma_eval_t *ev, const sg_event &e, std::vector<sigma_pair_t> &pairs,
                    sigma_hit_t *hits) {
  // The vector is reused from event to event, so clearing it keeps its capacity.
  pairs.clear();
  // Each pair points into the event's own key and value storage, so ev must stay alive and
  // unchanged until the run returns; a length above UINT32_MAX is clamped rather than refused.
  for (const sg_kv &p : e.kv)
    pairs.push_back(sigma_pair_t{p.k.data(), static_cast<uint32_t>(std::min<size_t>(p.k.size(), UINT32_MAX)),
                                 p.v.data(), static_cast<uint32_t>(std::min<size_t>(p.v.size(), UINT32_MAX))});
  // The result is the number of rules that fired, which can exceed kMaxHits even though only the
  // first kMaxHits hits are written.
  return sigma_eval_run_pairs(ev, pairs.data(), static_cast<uint32_t>(pairs.size()), hits, kMaxHits);
}

// Where an event is routed: the route text, the selected buckets.
struct route_info {
  // Comma-joined name=value pairs of the routing fields found, in kRoute order; for example
  // "event.category=process,product=windows".
  std::string text;
  // True as soon as any routing field has a non-empty value, even when its pair did not fit in
  // text or matched no bucket.
  bool had_route = false;
  // Indices into db.buckets; only the first n_buckets entries are meaningful.
  uint32_t buckets[kMaxBuckets];
  size_t n_buckets = 0;

  // Adds bucket b once: a repeat returns early, and once all kMaxBuckets slots are filled, new
  // buckets are dropped.
  void select(uint32_t b) {
    for (size_t i = 0; i < n_buckets; ++i)
      if (buckets[i] == b) return;
    if (n_buckets < kMaxBuckets) buckets[n_buckets++] = b;
  }
};

// Each non-empty routing value is appended to the text and selects the first bucket whose key
// equals it exactly. For example, a value "windows" selects bucket 3 when bucket_keys[3] is
// "windows" and no earlier key is.
route_info collect_route(const sigma_db_t &db, const sg_event &ev) {
  route_info r;
  for (const char *name : kRoute) {
    const std::string_view *v = ev.get(name);
    if (!v || v->empty()) continue;
    r.had_route = true;
    // Only pairs after the first get a leading comma: "product=x" first, then ",techno=y".
    std::string pair = (r.text.empty() ? "" : ",") + std::string(name) + "=" + std::string(*v);
    if (r.text.size() + pair.size() + 8 <= kRouteMax + 1) r.text += pair;
    // Bucket keys are matched against the value alone, not the field name, so the same value under
    // two routing fields selects the same bucket once.
    for (uint32_t b = 0; b < db.n_buckets; ++b)
      if (pool_str(db, db.bucket_keys[b]) == *v) {
        r.select(b);
        break;
      }
  }
  // db.av_bucket is added to every route, routed or not, when it names a bucket that exists; an
  // out-of-range index is ignored.
  if (db.av_bucket != SIGMA_NONE && db.av_bucket < db.n_buckets) r.select(db.av_bucket);
  return r;
}

// Whether the rule was in scope for the event the evaluator ran last.
bool in_scope(const sg_engine &e, const route_info &r, uint32_t rule_pos) {
  const sigma_db_t &db = e.db;
  // With logsource routing the evaluator's own scope marks decide, so this call must follow the
  // run on the same event; rule_pos is an index into db.rules, not a rule_id.
  if (sigma_eval_routes_by_logsource(e.ev)) return sigma_eval_in_scope(e.ev, rule_pos);
  // With no routing value, or a database with no buckets, every rule counts as in scope.
  if (!r.had_route || db.n_buckets == 0) return true;
  // Otherwise the rule is in scope only when its position appears in the index list of one of the
  // selected buckets, found by a linear scan.
  for (size_t i = 0; i < r.n_buckets; ++i) {
    const sigma_bucket_t &b = db.buckets[r.buckets[i]];
    for (uint32_t k = 0; k < b.idx_count; ++k)
      if (db.bucket_idx[b.idx_start + k] == rule_pos) return true;
  }
  return false;
}

/* ---- explanations ---------------------------------------------------------
 * Whether a predicate or selection fired is asked of the evaluator itself
 * (its own instance, so the run's scope marks stay readable), so an
 * explanation never says a predicate fired when the run says otherwise. */

// The engine's explaining evaluator, begun on the event. Throws
// std::bad_alloc when it cannot be created.
sigma_eval_t *explainer(sg_engine &e, const sg_event &ev) {
  // Created on first use and kept on the engine for later explanations; sg_free releases it.
  if (!e.explain_ev && !(e.explain_ev = sigma_eval_create(&e.db))) throw std::bad_alloc();
  // Set before begin, and begun again on every call, so the explaining evaluator always answers
  // for the event passed last.
  sigma_eval_set_each(e.explain_ev, each_field);
  sigma_eval_begin(e.explain_ev, lookup, const_cast<sg_event *>(&ev));
  return e.explain_ev;
}

// Renders the value a predicate compares against: another field's name for a field reference,
// nothing for exists, the integer for numeric comparisons, "net/prefix" for CIDR, and the pooled
// value text otherwise; an id out of range gives "".
std::string want_text(const sigma_db_t &db, const sigma_pred_t &p) {
  if (p.flags & SIGMA_PF_FIELDREF)
    return p.value_id < db.n_fields ? std::string(pool_str(db, db.fields[p.value_id])) : "";
  switch (p.op) {
    case SIGMA_OP_EXISTS: return "";
    case SIGMA_OP_GT:
    case SIGMA_OP_GTE:
    case SIGMA_OP_LT:
    case SIGMA_OP_LTE:
    // ival is printed as a plain integer, so a threshold of 42 gives "42".
    case SIGMA_OP_NUMEQ: return std::to_string(p.ival);
    case SIGMA_OP_CIDR: {
      if (p.value_id >= db.n_cidrs) return "";
      const sigma_cidr_t &c = db.cidrs[p.value_id];
      char buf[INET6_ADDRSTRLEN] = "";
      if (!inet_ntop(c.family == 6 ? AF_INET6 : AF_INET, c.net, buf, sizeof buf)) return "";
      return std::string(buf) + "/" + std::to_string(c.prefix);
    }
    default: return std::string(value_text(db, p.value_id));
  }
}

// The predicates of one selection with what the event holds.
void preds_json(vdr_sb *sb, const sigma_db_t &db, const sg_event &ev, sigma_eval_t *x, uint32_t si) {
  // si must be below db.n_sels; both callers check this before calling.
  const sigma_sel_t &s = db.sels[si];
  bool first = true;
  for (uint32_t k = 0; k < s.pred_count; ++k) {
    const uint32_t pi = s.pred_start + k;
    const sigma_pred_t &p = db.preds[pi];
    // A field id out of range gives an empty name, which is then looked up like any other name.
    const std::string_view field =
        p.field_id < db.n_fields ? pool_str(db, db.fields[p.field_id]) : std::string_view();
    const std::string_view *v = ev.get(field);
    if (!first) vdr_sb_putc(sb, ',');
    first = false;
    vdr_sb_puts(sb, "{\"field\":");
    vdr_sb_json_stringn(sb, field.data(), field.size());
    // "present" is true only for a non-empty value, while "got" shows whatever value exists, so an
    // empty value reports present false and got "".
    vdr_sb_printf(sb, ",\"op\":\"%s\",\"present\":%s,\"got\":", op_name(p.op),
                  v && !v->empty() ? "true" : "false");
    // The event's value and the wanted value are each passed through cut with a limit of 95 before
    // they are written.
    std::string_view got = v ? cut(*v, 95) : std::string_view();
    vdr_sb_json_stringn(sb, got.data(), got.size());
    vdr_sb_puts(sb, ",\"want\":");
    std::string want = want_text(db, p);
    std::string_view w = cut(want, 95);
    vdr_sb_json_stringn(sb, w.data(), w.size());
    if (p.flags & SIGMA_PF_NEGATE) vdr_sb_puts(sb, ",\"negate\":true");
    // "fired" is the explaining evaluator's answer for predicate pi, not a comparison redone here,
    // so it cannot disagree with the run.
    vdr_sb_printf(sb, ",\"fired\":%s}", sigma_eval_pred_holds(x, pi) ? "true" : "false");
  }
}

// Every predicate of every selection of the rule, as one flat array.
void rule_preds_json(vdr_sb *sb, const sigma_db_t &db, const sg_event &ev, sigma_eval_t *x,
                     const sigma_rule_t &r) {
  // Selections past db.n_sels or with no predicates are skipped, and "first" is cleared only after
  // one is written. This keeps the commas of the flat array valid.
  vdr_sb_putc(sb, '[');
  bool first = true;
  for (uint32_t s = 0; s < r.sel_count; ++s) {
    const uint32_t si = r.sel_start + s;
    // An empty selection must be skipped rather than written: preds_json writes nothing for it,
    // and the comma before it would leave ",," in the array.
    if (si >= db.n_sels || db.sels[si].pred_count == 0) continue;
    if (!first) vdr_sb_putc(sb, ',');
    first = false;
    preds_json(sb, db, ev, x, si);
  }
  vdr_sb_putc(sb, ']');
}

// Per selection: whether it matched and its predicates.
void selections_json(vdr_sb *sb, const sigma_db_t &db, const sg_event &ev, sigma_eval_t *x,
                     const sigma_rule_t &r) {
  vdr_sb_putc(sb, '[');
  for (uint32_t s = 0; s < r.sel_count; ++s) {
    const uint32_t si = r.sel_start + s;
    // Stops at the first selection index past db.n_sels, since every later index is larger.
    if (si >= db.n_sels) break;
    if (s) vdr_sb_putc(sb, ',');
    // "selection" is the position within the rule (s), not the database index si.
    vdr_sb_printf(sb, "{\"selection\":%u,\"matched\":%s,\"preds\":[", s,
                  sigma_eval_sel_holds(x, si) ? "true" : "false");
    preds_json(sb, db, ev, x, si);
    vdr_sb_puts(sb, "]}");
  }
  vdr_sb_putc(sb, ']');
}

// Maps rule_id to its position in db.rules; when rule_ids repeat, emplace keeps the first
// position.
std::unordered_map<uint32_t, uint32_t> rule_positions(const sigma_db_t &db) {
  std::unordered_map<uint32_t, uint32_t> m;
  for (uint32_t i = 0; i < db.n_rules; ++i) m.emplace(db.rules[i].rule_id, i);
  return m;
}

// The rule's name passed through cut with a limit of 127, or "" when r is null because the rule_id
// was not found.
std::string_view rule_title(const sigma_db_t &db, const sigma_rule_t *r) {
  return r ? cut(value_text(db, r->name_id), 127) : std::string_view();
}

// Writes up to 15 significant digits and appends ".0" when the text has no '.', exponent or 'n',
// so the number still reads as a float: 12 gives "12.0", while 0.5, 1e+20, nan and inf are left as
// they are.
void put_double(vdr_sb *sb, double d) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.15g", d);
  vdr_sb_puts(sb, buf);
  if (!strpbrk(buf, ".eEn")) vdr_sb_puts(sb, ".0");
}

// Hands the builder's buffer to the caller; when release yields null, the out-of-memory error JSON
// is returned instead.
char *finish(vdr_sb *sb) {
  char *out = vdr_sb_release(sb);
  return out ? out : error_json("out of memory");
}

} // namespace

/* ---- loading ----------------------------------------------------------------- */

sg_engine *sg_load_mem(const uint8_t *buf, size_t len, char **err) {
  // err is cleared first, so a caller can test it on every return path.
  if (err) *err = nullptr;
  auto fail = [err](const char *msg) -> sg_engine * {
    if (err) *err = dup_text(msg);
    return nullptr;
  };
  // A null or empty buffer is refused before anything is allocated.
  if (!buf || len == 0) return fail("empty .sigmac");
  // calloc zeroes the engine, so explain_ev and the other members start null until set.
  auto *e = static_cast<sg_engine *>(calloc(1, sizeof(sg_engine)));
  // The database is loaded from a private copy, so the caller may free buf once this returns; the
  // copy belongs to the engine after a successful load.
  uint8_t *copy = static_cast<uint8_t *>(malloc(len));
  if (!e || !copy) {
    free(e);
    free(copy);
    return fail("out of memory");
  }
  memcpy(copy, buf, len);
  int rc = sigma_db_load_buffer(copy, len, &e->db);
  if (rc != SIGMA_OK) {
    // On a failed load, neither the database nor an evaluator exists yet, so freeing the copy and
    // the engine is enough; the cause is worked out from the caller's buf.
    free(copy);
    free(e);
    char cause[160], msg[200];
    sigma_db_load_cause(buf, len, rc, cause, sizeof cause);
    snprintf(msg, sizeof msg, "not a valid .sigmac database: %s", cause);
    return fail(msg);
  }
  e->owned = copy;
  // The image's last 4 bytes are stored raw, in host order; open_corr compares them with the
  // checksum a correlation artifact records.
  memcpy(&e->image_crc, buf + len - 4, 4); // checked by the load
  e->ev = sigma_eval_create(&e->db);
  if (!e->ev) {
    // sigma_db_free also releases the image copy, so the copy is not freed separately here.
    sigma_db_free(&e->db);
    free(e);
    return fail("eval create failed");
  }
  sigma_eval_set_each(e->ev, each_field); // explain runs it through lookup
  return e;
}

sg_engine *sg_load_file(const char *path, char **err) {
  if (err) *err = nullptr;
  // Every message names the file and the cause.
  auto fail = [err, path](const std::string &what) -> sg_engine * {
    // A null path still yields a message, just with an empty name before ": ".
    if (err) *err = dup_text((std::string(path ? path : "") + ": " + what).c_str());
    return nullptr;
  };
  if (!path || !*path) return fail("cannot open .sigmac: no path given");
  FILE *f = fopen(path, "rb");
  if (!f) return fail(std::string("cannot open: ") + strerror(errno));
  // st is zero-initialised, so S_ISDIR reads a defined mode even when fstat fails.
  struct stat st {};
  const int stat_rc = fstat(fileno(f), &st);
  // A failed fstat, a directory, a device or pipe, or a negative size is refused, and the size
  // used below comes from fstat, so the read asks for exactly the file's length.
  if (stat_rc != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
    // errno is captured before fclose can overwrite it; e stays 0 when fstat succeeded but the
    // file is not regular.
    const int e = stat_rc != 0 ? errno : 0;
    const bool dir = S_ISDIR(st.st_mode);
    fclose(f);
    return fail(std::string("cannot read: ") +
                (dir ? "is a directory" : e ? strerror(e) : "not a regular file"));
  }
  const size_t n = static_cast<size_t>(st.st_size);
  if (n == 0) return fail("cannot read: the file is empty");
  std::vector<uint8_t> buf;
  // A very large size can make resize throw; the catch closes the file before reporting.
  try {
    buf.resize(n);
  } catch (const std::bad_alloc &) {
    fclose(f);
    return fail("out of memory");
  }
  const size_t got = fread(buf.data(), 1, n, f);
  // errno is used only when the stream's error flag is set, and is read before fclose changes it.
  const int e = ferror(f) ? errno : 0;
  fclose(f);
  // Fewer bytes than fstat reported, for example when the file shrank meanwhile, is refused as a
  // short read.
  if (got != n) return fail(std::string("cannot read: ") + (e ? strerror(e) : "short read"));
  char *inner = nullptr;
  // The in-memory loader does the work; its message is copied, freed, then prefixed with the path
  // by fail, as in "rules.sigmac: not a valid .sigmac database: ...".
  sg_engine *engine = sg_load_mem(buf.data(), n, &inner);
  if (!engine) {
    std::string why = inner ? inner : "load failed";
    free(inner);
    return fail(why);
  }
  return engine;
}

// A null engine is accepted. Both evaluators were created over &e->db, so they are freed before
// the database.
void sg_free(sg_engine *e) {
  if (!e) return;
  sigma_eval_free(e->ev);
  sigma_eval_free(e->explain_ev);
  sigma_db_free(&e->db); // frees the image copy
  free(e);
}

// Both counters read 0 for a null engine.
uint32_t sg_n_rules(const sg_engine *e) { return e ? e->db.n_rules : 0; }
uint32_t sg_n_re_skipped(const sg_engine *e) { return e ? e->db.n_re_skipped : 0; }

/* ---- match --------------------------------------------------------------------- */

char *sg_match_json(sg_engine *e, const char *events_text, const char *techno, const char *product,
                    unsigned flags) {
  if (!e) return error_json("no engine");
  // Allocation failures anywhere below, including the explaining evaluator's throw, become an
  // out-of-memory error JSON.
  try {
    const sigma_db_t &db = e->db;
    std::string err;
    sg_event_reader reader;
    // A null events_text is read as empty input.
    if (!sg_events_begin(&reader, events_text, events_text ? strlen(events_text) : 0, techno,
                         product, &err))
      return error_json(err);
    const auto pos = rule_positions(db);
    // The evaluator's counters run for the engine's whole life, so this snapshot and the one taken
    // after the loop give this call's share in the kpi.
    sigma_eval_stats_t before;
    sigma_eval_get_stats(e->ev, &before);
    vdr_sb rows;
    vdr_sb_init(&rows);
    // by_verdict[0], [1] and [2] become the kpi's alert, benign and escalate counts.
    uint64_t n_events = 0, total = 0, by_verdict[3] = {0, 0, 0}, route_empty = 0, routed = 0,
             truncated = 0;
    sg_event ev;
    sigma_hit_t hits[kMaxHits];
    std::vector<sigma_pair_t> pairs;
    int rc;
    // sg_events_next gives 1 for each event, 0 at the end of input, and a negative value with err
    // set on failure.
    while ((rc = sg_events_next(&reader, &ev, &err)) == 1) {
      const route_info route = collect_route(db, ev);
      const uint32_t fired = eval_event(e->ev, ev, pairs, hits);
      // n is the number of hits written: 70 fired gives n = 64, counts the event as truncated, and
      // adds "n_fired":70 to the row.
      const uint32_t n = fired < kMaxHits ? fired : kMaxHits;
      if (fired > kMaxHits) ++truncated;
      if (route.had_route) ++routed;
      // Counts routed events that selected at least one bucket and still fired nothing.
      if (route.had_route && route.n_buckets > 0 && fired == 0) ++route_empty;
      // A comma goes before every row but the first.
      if (n_events) vdr_sb_putc(&rows, ',');
      vdr_sb_printf(&rows, "{\"event\":%" PRIu64 ",\"route\":", n_events);
      vdr_sb_json_stringn(&rows, route.text.data(), route.text.size());
      vdr_sb_printf(&rows, ",\"had_route\":%s,\"hits\":[", route.had_route ? "true" : "false");
      for (uint32_t i = 0; i < n; ++i) {
        const sigma_hit_t &h = hits[i];
        auto it = pos.find(h.rule_id);
        const sigma_rule_t *r = it == pos.end() ? nullptr : &db.rules[it->second];
        if (i) vdr_sb_putc(&rows, ',');
        vdr_sb_printf(&rows, "{\"rule_id\":%u,\"verdict\":\"%s\",\"tier_preview\":\"%s\",\"severity\":%u,\"score\":",
                      h.rule_id, verdict_word(h.verdict), tier_word(h.verdict), h.severity);
        // score_x100 holds hundredths, so 875 is written as 8.75 and 1200 as 12.0.
        put_double(&rows, h.score_x100 / 100.0);
        vdr_sb_puts(&rows, ",\"mitre\":");
        std::string_view m = h.mitre ? cut(std::string_view(h.mitre, h.mitre_len), 63) : std::string_view();
        vdr_sb_json_stringn(&rows, m.data(), m.size());
        vdr_sb_puts(&rows, ",\"title\":");
        std::string_view t = rule_title(db, r);
        vdr_sb_json_stringn(&rows, t.data(), t.size());
        // Only hits whose rule_id is in the database are explained; the explaining evaluator is
        // begun again on this same event for each one.
        if ((flags & SG_MATCH_EXPLAIN) && r) {
          vdr_sb_puts(&rows, ",\"explain\":");
          selections_json(&rows, db, ev, explainer(*e, ev), *r);
        }
        vdr_sb_putc(&rows, '}');
        ++total;
        // A verdict outside 0..2 is counted in the total but in no verdict bucket.
        if (h.verdict < 3) ++by_verdict[h.verdict];
      }
      vdr_sb_printf(&rows, "],\"n_hits\":%u", n);
      if (fired > kMaxHits) vdr_sb_printf(&rows, ",\"n_fired\":%u", fired);
      // Only events with no hits get this report, and only for databases of 1 to 16 rules, so a
      // row never lists more than 16 rules.
      if (fired == 0 && db.n_rules >= 1 && db.n_rules <= 16) {
        vdr_sb_puts(&rows, ",\"why\":[");
        for (uint32_t ri = 0; ri < db.n_rules; ++ri) {
          const sigma_rule_t &r = db.rules[ri];
          if (ri) vdr_sb_putc(&rows, ',');
          vdr_sb_puts(&rows, "{\"title\":");
          std::string_view t = rule_title(db, &r);
          vdr_sb_json_stringn(&rows, t.data(), t.size());
          vdr_sb_printf(&rows, ",\"rule_id\":%u,\"in_scope\":%s,\"preds\":", r.rule_id,
                        in_scope(*e, route, ri) ? "true" : "false");
          rule_preds_json(&rows, db, ev, explainer(*e, ev), r);
          vdr_sb_putc(&rows, '}');
        }
        vdr_sb_putc(&rows, ']');
      }
      vdr_sb_putc(&rows, '}');
      ++n_events;
      // Reading stops once the row builder runs out of memory, and the check after the loop
      // reports it.
      if (rows.oom) break;
    }
    // A reader error after some events discards every row already built.
    if (rc < 0) {
      vdr_sb_free(&rows);
      return error_json(err);
    }
    if (rows.oom) {
      vdr_sb_free(&rows);
      return error_json("out of memory");
    }
    sigma_eval_stats_t after;
    sigma_eval_get_stats(e->ev, &after);
    vdr_sb out;
    vdr_sb_init(&out);
    vdr_sb_printf(&out, "{\"ok\":true,\"n_rules\":%u,\"n_events\":%" PRIu64 ",\"rows\":[", db.n_rules,
                  n_events);
    // rows.buf can be null when no event was read, so an empty string is used instead.
    vdr_sb_putn(&out, rows.buf ? rows.buf : "", rows.len);
    vdr_sb_free(&rows);
    vdr_sb_printf(&out,
                  "],\"kpi\":{\"hits\":%" PRIu64 ",\"alert\":%" PRIu64 ",\"benign\":%" PRIu64
                  ",\"escalate\":%" PRIu64 ",\"route_empty_hits\":%" PRIu64 ",\"re_skipped\":%u"
                  ",\"events_routed\":%" PRIu64 ",\"rules_considered\":%" PRIu64
                  ",\"rules_evaluated\":%" PRIu64 ",\"prefilter_runs\":%" PRIu64
                  ",\"hits_truncated_events\":%" PRIu64 ",\"rules_skipped_by_routing\":%" PRIu64
                  ",\"partial_events\":%" PRIu64 ",\"first_partial_line\":%zu}}",
                  total, by_verdict[0], by_verdict[1], by_verdict[2], route_empty, db.n_re_skipped,
                  routed, after.rules_considered - before.rules_considered,
                  after.rules_evaluated - before.rules_evaluated,
                  after.prefilter_runs - before.prefilter_runs, truncated,
                  after.rules_skipped_routing - before.rules_skipped_routing,
                  reader.windows.partial_events, reader.windows.first_partial_line);
    return finish(&out);
  } catch (const std::bad_alloc &) {
    return error_json("out of memory");
  }
}

/* ---- explain -------------------------------------------------------------------- */

char *sg_explain_json(sg_engine *e, const char *event_json, uint32_t rule_id, const char *techno,
                      const char *product) {
  if (!e) return error_json("no engine");
  try {
    const sigma_db_t &db = e->db;
    std::string err;
    sg_event_reader reader;
    if (!sg_events_begin(&reader, event_json, event_json ? strlen(event_json) : 0, techno, product,
                         &err))
      return error_json(err);
    sg_event ev;
    // Only the first event of the text is explained; any event after it is never read.
    int rc = sg_events_next(&reader, &ev, &err);
    if (rc < 0) return error_json(err);
    if (rc == 0) return error_json("no event");
    const route_info route = collect_route(db, ev);
    const auto pos = rule_positions(db);
    auto it = pos.find(rule_id);
    // An unknown rule_id leaves r null; the report is still written, with an empty title and no
    // predicates.
    const sigma_rule_t *r = it == pos.end() ? nullptr : &db.rules[it->second];
    sigma_hit_t hits[kMaxHits];
    // The engine's evaluator runs over the event through lookup, and in_scope reads the marks this
    // run leaves.
    const uint32_t fired = sigma_eval_run(e->ev, lookup, &ev, hits, kMaxHits);
    // An unknown rule counts as in scope, and it->second is read only when r is set.
    const bool scope = !r || in_scope(*e, route, it->second);
    bool hit = false;
    // Only the first kMaxHits hits are searched, so a rule that fired beyond the cap reports hit
    // false.
    for (uint32_t i = 0; i < fired && i < kMaxHits; ++i)
      if (hits[i].rule_id == rule_id) hit = true;
    vdr_sb out;
    vdr_sb_init(&out);
    vdr_sb_printf(&out, "{\"ok\":true,\"rule_id\":%u,\"title\":", rule_id);
    std::string_view t = rule_title(db, r);
    vdr_sb_json_stringn(&out, t.data(), t.size());
    vdr_sb_puts(&out, ",\"route\":");
    vdr_sb_json_stringn(&out, route.text.data(), route.text.size());
    vdr_sb_printf(&out, ",\"had_route\":%s,\"in_scope\":%s,\"hit\":%s,\"why\":",
                  route.had_route ? "true" : "false", scope ? "true" : "false", hit ? "true" : "false");
    // The "why" text picks the first case that applies: a logsource contradiction, then a route
    // that missed the rule's bucket, then matched or not fired.
    if (!scope && sigma_eval_routes_by_logsource(e->ev))
      vdr_sb_json_string(&out, "Skipped: the event declares a source or category that contradicts this rule's logsource.");
    else if (route.had_route && !scope)
      vdr_sb_json_string(&out, "Skipped: event route tokens did not select this rule's bucket (always-verify still runs).");
    else
      vdr_sb_json_string(&out, hit ? "matched" : "in scope but selection did not fire");
    vdr_sb_puts(&out, ",\"preds\":");
    // Each explainer call begins the explaining evaluator again on the same event before its
    // answers are read.
    if (r) rule_preds_json(&out, db, ev, explainer(*e, ev), *r);
    else vdr_sb_puts(&out, "[]");
    if (r) {
      vdr_sb_puts(&out, ",\"selections\":");
      selections_json(&out, db, ev, explainer(*e, ev), *r);
    }
    vdr_sb_putc(&out, '}');
    return finish(&out);
  } catch (const std::bad_alloc &) {
    return error_json("out of memory");
  }
}

/* ---- correlate ------------------------------------------------------------------- */

namespace {

// Holds the artifact and engine of one correlation and frees both, engine first, when it goes out
// of scope, including when opening stopped part-way and one is still null.
struct corr_run {
  corr_artifact_t *art = nullptr;
  corr_engine_t *eng = nullptr;
  ~corr_run() {
    corr_engine_free(eng);
    corr_artifact_free(art);
  }
};

// Writes one fire numbered by the event that produced it. Group values are joined with commas and
// passed through cut with a limit of 95, so {"host1","alice"} gives "host1,alice", and a null
// rule_id or title is written as "".
void fire_json(vdr_sb *sb, bool &first, uint64_t event, const corr_fire_t &f) {
  if (!first) vdr_sb_putc(sb, ',');
  first = false;
  vdr_sb_printf(sb, "{\"event\":%" PRIu64 ",\"corr_id\":", event);
  vdr_sb_json_string(sb, f.rule_id ? f.rule_id : "");
  vdr_sb_puts(sb, ",\"title\":");
  vdr_sb_json_string(sb, f.title ? f.title : "");
  vdr_sb_printf(sb, ",\"observed\":%" PRId64 ",\"threshold\":%" PRId64 ",\"group\":", f.observed,
                f.threshold);
  std::string g;
  for (size_t k = 0; f.group && k < f.n_group; ++k) {
    if (k) g += ',';
    g += f.group[k];
  }
  std::string_view gv = cut(g, 95);
  vdr_sb_json_stringn(sb, gv.data(), gv.size());
  vdr_sb_putc(sb, '}');
}

} // namespace

namespace {

// Reads the correlation artifact as strictly as the compiler writes it (a
// rule that would be dropped, clamped or fire on every event is refused by
// name) and starts the correlation engine over it: empty, or why it cannot
// run. An artifact of an older compiler does not name its database; it is
// taken on trust, with the warning in *warn.
std::string open_corr(const sg_engine *e, const char *corr_json, corr_run &run,
                      corr_artifact_view &view, std::string *warn) {
  // Null or empty correlation text is refused before parsing.
  if (!corr_json || !*corr_json) return "no corr json";
  std::string why;
  // On success run.art owns the parsed artifact and view describes it; on failure why holds the
  // parser's reason.
  run.art = corr_artifact_parse(corr_json, strlen(corr_json), &view, &why);
  if (!run.art) return "corr json rejected: " + why;
  // Its base rule ids are rule ids of one database: the one it was written
  // with.
  if (!view.has_sigmac_crc) {
    *warn = "the correlation file does not name the database it was written for (an older "
            "compile); its rule ids are taken to be this database's: compile the rules again "
            "to have them checked";
  } else if (view.sigmac_crc32c != e->image_crc) {
    // A checksum that differs from the one recorded at load is refused, and both values are shown
    // in hex.
    char msg[256];
    snprintf(msg, sizeof msg,
             "corr json rejected: it was written for another database (checksum %08x, this "
             "one %08x); compile the rules again to write both together",
             view.sigmac_crc32c, e->image_crc);
    return msg;
  }
  // Rule checks against this engine's database come after the checksum test.
  const std::string problem = sg_corr_rules_problem(view, &e->db);
  if (!problem.empty()) return "corr json rejected: " + problem;
  // Three limits come from the SG_CORR_MAX constants; the remaining three members are zero.
  corr_caps_t caps{SG_CORR_MAX_GROUPS, SG_CORR_MAX_DISTINCT, SG_CORR_MAX_EVENTS, 0, 0, 0};
  run.eng = corr_engine_new(view.rules, view.n, &caps);
  // An empty string means both the artifact and the engine are ready; any failure leaves cleanup
  // to corr_run's destructor.
  return run.eng ? std::string() : "corr engine";
}

} // namespace

char *sg_correlate_json(sg_engine *e, const char *corr_json, const char *events_text,
                        const char *techno, const char *product, char **warning,
                        uint64_t *events_without_time) {
  // Both outputs are set first, so every return leaves them defined.
  if (warning) *warning = nullptr;
  if (events_without_time) *events_without_time = 0;
  if (!e) return error_json("no engine");
  try {
    // Declared inside the try, so its destructor frees the artifact and engine on every return,
    // including through the catch.
    corr_run run;
    corr_artifact_view view;
    std::string warn;
    const std::string refused = open_corr(e, corr_json, run, view, &warn);
    if (!refused.empty()) return error_json(refused);

    std::string err;
    sg_event_reader reader;
    if (!sg_events_begin(&reader, events_text, events_text ? strlen(events_text) : 0, techno,
                         product, &err))
      return error_json(err);
    vdr_sb fires_sb;
    vdr_sb_init(&fires_sb);
    bool first = true;
    uint64_t n_events = 0, n_fires = 0, hits_truncated = 0, untimed = 0;
    sg_event ev;
    sigma_hit_t hits[kMaxHits];
    uint32_t ids[kMaxHits];
    corr_fire_t fires[kMaxFires];
    char *scratch[kScratch];
    int rc;
    sigma_eval_stats_t before;
    sigma_eval_get_stats(e->ev, &before);
    std::vector<sigma_pair_t> pairs;
    while ((rc = sg_events_next(&reader, &ev, &err)) == 1) {
      // i is the event's zero-based number, taken before any skip, so untimed and hit-less events
      // still use up a number.
      const uint64_t i = n_events++;
      // An event without a readable time cannot be placed in any timespan:
      // it is counted, and feeds no correlation.
      if (!ev.has_ts) ++untimed;
      const uint32_t fired = eval_event(e->ev, ev, pairs, hits);
      // Every event is still evaluated, so routing counters cover all of them; only timed events
      // with hits reach the correlation engine.
      if (fired == 0 || !ev.has_ts) continue;
      if (fired > kMaxHits) ++hits_truncated;
      const uint32_t n = fired < kMaxHits ? fired : kMaxHits;
      for (uint32_t k = 0; k < n; ++k) ids[k] = hits[k].rule_id;
      // corr_lookup with &ev lets the engine read group fields from this event, and ev.ts places
      // it in time.
      size_t nf = corr_on_event(run.eng, ids, n, corr_lookup, &ev, ev.ts, fires, kMaxFires, scratch,
                                kScratch);
      // A count above kMaxFires is clipped, so only the fires written are counted and released.
      const size_t written = nf < kMaxFires ? nf : kMaxFires;
      for (size_t k = 0; k < written; ++k) fire_json(&fires_sb, first, i, fires[k]);
      n_fires += written;
      // Fires are released only after serialisation, since fire_json reads their strings.
      corr_fires_release(fires, written);
    }
    if (rc < 0) {
      vdr_sb_free(&fires_sb);
      return error_json(err);
    }
    // Sequences still held for reordering are applied at the end.
    size_t nf = corr_flush(run.eng, fires, kMaxFires, scratch, kScratch);
    const size_t written = nf < kMaxFires ? nf : kMaxFires;
    // Fires from the flush are numbered with the last event read, or 0 when there was none.
    for (size_t k = 0; k < written; ++k) fire_json(&fires_sb, first, n_events ? n_events - 1 : 0, fires[k]);
    n_fires += written;
    corr_fires_release(fires, written);
    // Running out of memory is checked once, after every fire has been appended.
    if (fires_sb.oom) {
      vdr_sb_free(&fires_sb);
      return error_json("out of memory");
    }

    corr_stats_t st;
    corr_engine_stats(run.eng, &st);
    sigma_eval_stats_t after;
    sigma_eval_get_stats(e->ev, &after);
    // Set only on the success path; error returns leave the 0 written at entry.
    if (events_without_time) *events_without_time = untimed;
    vdr_sb out;
    vdr_sb_init(&out);
    vdr_sb_printf(&out, "{\"ok\":true,\"n_corr\":%zu,\"caps_max_groups\":%u,\"fires\":[",
                  corr_engine_rule_count(run.eng), SG_CORR_MAX_GROUPS);
    vdr_sb_putn(&out, fires_sb.buf ? fires_sb.buf : "", fires_sb.len);
    vdr_sb_free(&fires_sb);
    // Rejected rules add up the artifact loader's count and the engine's two counts.
    const uint64_t rejected = view.load.rules_rejected + st.rules_rejected + st.rpn_rejected;
    vdr_sb_printf(&out,
                  "],\"n_events\":%" PRIu64 ",\"n_fires\":%" PRIu64 ",\"n_rejected\":%" PRIu64
                  ",\"hits_truncated_events\":%" PRIu64 ",\"events_without_time\":%" PRIu64
                  ",\"rules_skipped_by_routing\":%" PRIu64 ",\"stats\":{",
                  n_events, n_fires, rejected, hits_truncated, untimed,
                  after.rules_skipped_routing - before.rules_skipped_routing);
    // names and vals must keep the same order and the same 15 entries, which the loop below
    // indexes together.
    const char *const names[] = {"groups_evicted",   "distinct_evicted",    "ring_evicted",
                                 "fires_suppressed", "fires_dropped",       "rules_rejected",
                                 "group_field_missing", "rid_table_full",   "rids_overflow",
                                 "group_values_dropped", "alloc_failures",  "non_numeric",
                                 "rpn_rejected",     "late_events",         "ring_pressure"};
    const uint64_t vals[] = {st.groups_evicted,   st.distinct_evicted,   st.ring_evicted,
                             st.fires_suppressed, st.fires_dropped,      st.rules_rejected,
                             st.group_field_missing, st.rid_table_full,  st.rids_overflow,
                             st.group_values_dropped, st.alloc_failures, st.non_numeric,
                             st.rpn_rejected,     st.late_events,        st.ring_pressure};
    for (size_t k = 0; k < 15; ++k)
      vdr_sb_printf(&out, "%s\"%s\":%" PRIu64, k ? "," : "", names[k], vals[k]);
    vdr_sb_putc(&out, '}');
    if (!warn.empty()) {
      vdr_sb_puts(&out, ",\"warning\":");
      vdr_sb_json_stringn(&out, warn.data(), warn.size());
    }
    vdr_sb_putc(&out, '}');
    char *text = finish(&out);
    if (warning && !warn.empty()) *warning = dup_text(warn.c_str());
    return text;
  } catch (const std::bad_alloc &) {
    return error_json("out of memory");
  }
}

/* ---- streams ---------------------------------------------------------------------- */

namespace {

// Severities 0 to 4 map to their words, and anything else is reported as "medium".
const char *level_word(uint8_t severity) {
  static const char *const words[] = {"informational", "low", "medium", "high", "critical"};
  return severity < 5 ? words[severity] : "medium";
}

} // namespace

// What one thread needs to read and evaluate events: the stream's own
// (worker 0) evaluates with the engine's evaluator, the others with their own.
struct sg_stream_worker {
  // Worker 0 borrows the engine's evaluator with owns_ev false, so its destructor leaves it alone;
  // added workers own theirs.
  sigma_eval_t *ev = nullptr;
  bool owns_ev = false;
  // Counter snapshot taken when the worker is set up; sg_stream_close adds each worker's
  // after-minus-before.
  sigma_eval_stats_t before{};
  // Reused for every line this worker reads; each read overwrites it.
  sg_event ev_fields;
  std::vector<sigma_pair_t> pairs;
  // line->first_hit indexes into this vector, so it must not be cleared until the batch's lines
  // have been emitted.
  std::vector<sigma_hit_t> hits; // of the lines evaluated since its batch began
  ~sg_stream_worker() {
    if (owns_ev) sigma_eval_free(ev);
  }
};

struct sg_stream {
  sg_engine *e = nullptr;
  bool correlate = false;
  bool with_event = false;
  bool detect = false;         // hits and fires both written
  const char *at_key = "event"; // the member that says where a result comes from
  std::string techno, product;
  // rule_id to position in db.rules, built once when the stream opens.
  std::unordered_map<uint32_t, uint32_t> pos;
  corr_run run;
  corr_artifact_view view{};
  // Stream totals changed only by emit, event, hits and flush, never by sg_stream_eval.
  uint64_t n_events = 0, hits = 0, by_verdict[3] = {0, 0, 0}, fires = 0, untimed = 0,
           hits_truncated = 0;
  uint64_t partial_events = 0, first_partial_event = 0; // events read only in part
  std::vector<std::unique_ptr<sg_stream_worker>> workers; // at least one
  // One scratch area and fire buffer for the whole stream, used by sg_stream_hits and
  // sg_stream_flush.
  char *scratch[kScratch];
  corr_fire_t fire_buf[kMaxFires];
  std::string warning; // about the correlation file, for the caller
};

sg_stream *sg_stream_open(sg_engine *e, const char *corr_json, const char *techno,
                          const char *product, unsigned flags, std::string *err) {
  if (!e) {
    *err = "no engine";
    return nullptr;
  }
  try {
    // Held in a unique_ptr so an early return or a throw frees the half-built stream, including
    // its corr_run.
    auto s = std::make_unique<sg_stream>();
    s->e = e;
    s->with_event = flags & SG_STREAM_WITH_EVENT;
    if (flags & SG_STREAM_DETECT) {
      s->detect = true;
      // In detect mode results are numbered under "line" instead of "event".
      s->at_key = "line";
    }
    s->techno = techno ? techno : "";
    s->product = product ? product : "";
    s->pos = rule_positions(e->db);
    if (flags & SG_STREAM_CORRELATE) {
      s->correlate = true;
      *err = open_corr(e, corr_json, s->run, s->view, &s->warning);
      if (!err->empty()) return nullptr;
    }
    // Worker 0 always exists and uses the engine's evaluator, with its counters snapshotted here.
    s->workers.push_back(std::make_unique<sg_stream_worker>());
    s->workers[0]->ev = e->ev;
    sigma_eval_get_stats(e->ev, &s->workers[0]->before);
    // Ownership passes to the caller, and sg_stream_free releases it.
    return s.release();
  } catch (const std::bad_alloc &) {
    *err = "out of memory";
    return nullptr;
  }
}

void sg_stream_free(sg_stream *s) { delete s; }

// Only grows the worker list: n of 0 or 1 changes nothing. Each new worker gets its own evaluator
// over the same database. On failure, false is returned and workers added before it stay in place.
bool sg_stream_set_workers(sg_stream *s, unsigned n) {
  try {
    while (s->workers.size() < n) {
      auto w = std::make_unique<sg_stream_worker>();
      if (!(w->ev = sigma_eval_create(&s->e->db))) return false;
      w->owns_ev = true;
      s->workers.push_back(std::move(w));
    }
    return true;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

namespace {

// ,"fields":EVENT for --with-event: the event's own JSON text.
void put_event(vdr_sb *out, const sg_stream &s, const char *text, size_t len) {
  // Writes nothing unless the stream was opened with SG_STREAM_WITH_EVENT.
  if (!s.with_event) return;
  vdr_sb_puts(out, ",\"fields\":");
  vdr_sb_putn(out, text, len);
}

void put_fires(sg_stream &s, size_t nf, uint64_t event, const char *text, size_t len, vdr_sb *out) {
  const size_t written = nf < kMaxFires ? nf : kMaxFires;
  for (size_t k = 0; k < written; ++k) {
    const corr_fire_t &f = s.fire_buf[k];
    vdr_sb_printf(out, "{\"%s\":%" PRIu64 ",\"corr_id\":", s.at_key, event);
    vdr_sb_json_string(out, f.rule_id ? f.rule_id : "");
    vdr_sb_puts(out, ",\"title\":");
    vdr_sb_json_string(out, f.title ? f.title : "");
    vdr_sb_puts(out, ",\"level\":");
    vdr_sb_json_string(out, f.level ? f.level : "medium");
    vdr_sb_puts(out, ",\"group\":");
    std::string g;
    for (size_t i = 0; f.group && i < f.n_group; ++i) {
      if (i) g += ',';
      g += f.group[i];
    }
    vdr_sb_json_stringn(out, g.data(), g.size());
    vdr_sb_printf(out, ",\"count\":%" PRId64 ",\"threshold\":%" PRId64, f.observed, f.threshold);
    if (text) put_event(out, s, text, len);
    vdr_sb_puts(out, "}\n");
  }
  s.fires += written;
  corr_fires_release(s.fire_buf, written);
}

} // namespace

namespace {

// Reads the one JSON object of a line into w's event; 0, or -1 with the reason.
// 0 with the event in w.ev_fields (*partial when it could be read only in
// part), or -1.
int read_line_event(const sg_stream &s, sg_stream_worker &w, const char *text, size_t len,
                    bool *partial, std::string *err) {
  *partial = false;
  // One object per line: a line holding an array is no event either.
  sg_event_reader reader;
  // The first byte must be '{', so leading whitespace or an array fails, and any begin error is
  // replaced by the same generic message.
  if (len == 0 || text[0] != '{' ||
      !sg_events_begin(&reader, text, len, s.techno.c_str(), s.product.c_str(), err)) {
    *err = "event JSON parse failed";
    return -1;
  }
  // A parse error or an empty line rejects the line; 0 from the reader gets the generic message.
  const int rc = sg_events_next(&reader, &w.ev_fields, err);
  if (rc <= 0) {
    // The reader counts lines of the text it was given: this one line.
    if (rc == 0) *err = "event JSON parse failed";
    const size_t at = err->find(" at line ");
    if (at != std::string::npos) err->resize(at);
    return -1;
  }
  sg_event probe;
  // A second event, or an error, after the first object on the same line rejects the whole line.
  if (sg_events_next(&reader, &probe, err) != 0) {
    *err = "event JSON parse failed";
    return -1;
  }
  *partial = reader.windows.partial_events != 0;
  return 0;
}

// Counts an event read only in part, naming the first by its number.
void count_partial(sg_stream *s, uint64_t at) {
  // The post-increment records at only for the first partial event: events 3 and 7 partial give a
  // count of 2 and first 3.
  if (s->partial_events++ == 0) s->first_partial_event = at;
}

// The partial-event members of a kpi line: the count, and the number of
// the first such event (as the hit lines number it) when there is one.
void put_partial(vdr_sb *out, const sg_stream &s) {
  vdr_sb_printf(out, ",\"partial_events\":%" PRIu64, s.partial_events);
  if (s.partial_events) vdr_sb_printf(out, ",\"first_partial_event\":%" PRIu64, s.first_partial_event);
}

} // namespace

// Clears worker's hit vector so offsets start at 0. It must come before the batch's first eval and
// after the previous batch's lines are emitted, since emit reads from it.
void sg_stream_batch_begin(sg_stream *s, unsigned worker) { s->workers[worker]->hits.clear(); }

// Changes only this worker and the line, not the stream's counters, which are left to
// sg_stream_emit.
void sg_stream_eval(sg_stream *s, unsigned worker, sg_stream_line *line) {
  sg_stream_worker &w = *s->workers[worker];
  line->worker = worker;
  // Reset first so a failed line reports no hits.
  line->n_hits = line->fired = 0;
  line->err.clear();
  try {
    line->rc = read_line_event(*s, w, line->text, line->len, &line->partial, &line->err);
    if (line->rc != 0) return;
    line->has_ts = w.ev_fields.has_ts;
    sigma_hit_t hits[kMaxHits];
    line->fired = eval_event(w.ev, w.ev_fields, w.pairs, hits);
    line->n_hits = line->fired < kMaxHits ? line->fired : kMaxHits;
    // The hits are appended to the worker's vector, and first_hit records where this line's hits
    // begin.
    line->first_hit = static_cast<uint32_t>(w.hits.size());
    w.hits.insert(w.hits.end(), hits, hits + line->n_hits);
  } catch (const std::bad_alloc &) {
    line->rc = -1;
    line->err = "out of memory";
  }
}

// Numbering happens here, in emit order; a failed line returns its error and takes no number.
int sg_stream_emit(sg_stream *s, const sg_stream_line *line, vdr_sb *out, std::string *err) {
  if (line->rc != 0) {
    *err = line->err;
    return -1;
  }
  const uint64_t i = s->n_events++;
  if (!line->has_ts) ++s->untimed;
  if (line->partial) count_partial(s, i);
  // Points into the worker's vector, valid until that worker's next batch_begin or eval.
  const sigma_hit_t *hits = s->workers[line->worker]->hits.data() + line->first_hit;
  // The full fired count is passed and clamped inside sg_stream_hits. With no timestamp pointer,
  // no hit reaches the correlation engine from this path.
  return sg_stream_hits(s, i, hits, line->fired, nullptr, nullptr, nullptr, line->text, line->len,
                        out, err);
}

int sg_stream_event(sg_stream *s, const char *text, size_t len, vdr_sb *out, std::string *err) {
  // Without correlation, a single line goes through the same begin, eval and emit steps on worker
  // 0.
  if (!s->correlate) {
    sg_stream_line line;
    line.text = text;
    line.len = len;
    sg_stream_batch_begin(s, 0);
    sg_stream_eval(s, 0, &line);
    return sg_stream_emit(s, &line, out, err);
  }
  try {
    sg_stream_worker &w = *s->workers[0];
    bool partial;
    // With correlation the line is read and evaluated here, so worker 0's event stays available to
    // corr_lookup during corr_on_event.
    if (read_line_event(*s, w, text, len, &partial, err) != 0) return -1;
    // The number is taken only after a successful read, so a rejected line takes none.
    const uint64_t i = s->n_events++;
    if (!w.ev_fields.has_ts) ++s->untimed;
    if (partial) count_partial(s, i);
    sigma_hit_t hits[kMaxHits];
    const uint32_t fired = eval_event(w.ev, w.ev_fields, w.pairs, hits);
    return sg_stream_hits(s, i, hits, fired, corr_lookup, &w.ev_fields,
                          w.ev_fields.has_ts ? &w.ev_fields.ts : nullptr, text, len, out, err);
  } catch (const std::bad_alloc &) {
    *err = "out of memory";
    return -1;
  }
}

// Writes hit lines when not correlating or in detect mode, then, when correlating, feeds the hits
// of a timed event to the engine and writes its fires.
int sg_stream_hits(sg_stream *s, uint64_t at, const sigma_hit_t *hits, uint32_t fired,
                   corr_field_fn lookup, void *ctx, const double *ts, const char *text, size_t len,
                   vdr_sb *out, std::string *err) {
  try {
    const sigma_db_t &db = s->e->db;
    const uint32_t n = fired < kMaxHits ? fired : kMaxHits;
    // fired above kMaxHits marks the event truncated, while only n hits are used.
    if (fired > kMaxHits) ++s->hits_truncated;
    if (!s->correlate || s->detect) {
      for (uint32_t k = 0; k < n; ++k) {
        const sigma_hit_t &h = hits[k];
        auto it = s->pos.find(h.rule_id);
        const sigma_rule_t *r = it == s->pos.end() ? nullptr : &db.rules[it->second];
        vdr_sb_printf(out, "{\"%s\":%" PRIu64 ",\"rule_id\":%u,\"title\":", s->at_key, at,
                      h.rule_id);
        std::string_view t = rule_title(db, r);
        vdr_sb_json_stringn(out, t.data(), t.size());
        vdr_sb_printf(out, ",\"level\":\"%s\",\"verdict\":\"%s\"", level_word(h.severity),
                      verdict_word(h.verdict));
        put_event(out, *s, text, len);
        vdr_sb_puts(out, "}\n");
        ++s->hits;
        if (h.verdict < 3) ++s->by_verdict[h.verdict];
      }
      // Without correlation the work ends after the hit lines.
      if (!s->correlate) return out->oom ? (*err = "out of memory", -1) : 0;
    }
    // Events with no hits or no time are not fed to the correlation engine.
    if (n == 0 || !ts) return 0;
    uint32_t ids[kMaxHits];
    for (uint32_t k = 0; k < n; ++k) ids[k] = hits[k].rule_id;
    const size_t nf = corr_on_event(s->run.eng, ids, n, lookup, ctx, *ts, s->fire_buf, kMaxFires,
                                    s->scratch, kScratch);
    put_fires(*s, nf, at, text, len, out);
    return out->oom ? (*err = "out of memory", -1) : 0;
  } catch (const std::bad_alloc &) {
    *err = "out of memory";
    return -1;
  }
}

// Does nothing without correlation; fires still held by the engine are written numbered as at.
void sg_stream_flush(sg_stream *s, uint64_t at, vdr_sb *out) {
  if (!s->correlate) return;
  const size_t nf = corr_flush(s->run.eng, s->fire_buf, kMaxFires, s->scratch, kScratch);
  put_fires(*s, nf, at, nullptr, 0, out);
}

sg_stream_counts sg_stream_get_counts(const sg_stream *s) {
  sg_stream_counts c;
  c.hits = s->hits;
  c.alert = s->by_verdict[0];
  c.benign = s->by_verdict[1];
  c.escalate = s->by_verdict[2];
  c.fires = s->fires;
  c.hits_truncated = s->hits_truncated;
  return c;
}

// Each worker's evaluator keeps its own counters, so skipped rules are summed over all workers.
void sg_stream_close(sg_stream *s, vdr_sb *out) {
  uint64_t skipped = 0;
  for (const auto &w : s->workers) {
    sigma_eval_stats_t after;
    sigma_eval_get_stats(w->ev, &after);
    skipped += after.rules_skipped_routing - w->before.rules_skipped_routing;
  }
  if (!s->correlate) {
    vdr_sb_printf(out,
                  "{\"kpi\":{\"events\":%" PRIu64 ",\"hits\":%" PRIu64 ",\"alert\":%" PRIu64
                  ",\"benign\":%" PRIu64 ",\"escalate\":%" PRIu64
                  ",\"hits_truncated_events\":%" PRIu64 ",\"rules_skipped_by_routing\":%" PRIu64
                  ",\"re_skipped\":%u",
                  s->n_events, s->hits, s->by_verdict[0], s->by_verdict[1], s->by_verdict[2],
                  s->hits_truncated, skipped, s->e->db.n_re_skipped);
    put_partial(out, *s);
    vdr_sb_puts(out, "}}\n");
    return;
  }
  // Sequences still held for reordering are applied at the end.
  sg_stream_flush(s, s->n_events ? s->n_events - 1 : 0, out);
  corr_stats_t st;
  corr_engine_stats(s->run.eng, &st);
  vdr_sb_printf(out,
                "{\"kpi\":{\"events\":%" PRIu64 ",\"fires\":%" PRIu64 ",\"n_corr\":%zu"
                ",\"events_without_time\":%" PRIu64 ",\"rules_skipped_by_routing\":%" PRIu64
                ",\"hits_truncated_events\":%" PRIu64 ",\"fires_suppressed\":%" PRIu64
                ",\"groups_evicted\":%" PRIu64,
                s->n_events, s->fires, corr_engine_rule_count(s->run.eng), s->untimed, skipped,
                s->hits_truncated, st.fires_suppressed, st.groups_evicted);
  put_partial(out, *s);
  vdr_sb_puts(out, "}}\n");
}

// A null stream reads as 0.
uint64_t sg_stream_events_without_time(const sg_stream *s) { return s ? s->untimed : 0; }

// s must not be null; the reference stays valid only as long as the stream.
const std::string &sg_stream_warning(const sg_stream *s) { return s->warning; }
