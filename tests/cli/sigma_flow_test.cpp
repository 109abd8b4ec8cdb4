// `veldra sigma match` and `veldra sigma correlate` end to end: a rules
// corpus compiled by the command, matched and correlated over a generated
// stream of 100,000 events with planted attacks (fixed seed), plus the
// commands' messages and exit statuses.
#include <gtest/gtest.h>

#include <libfastjson/json.h>

#include <ctime>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>

#include "run_veldra.h"

namespace {

// Every count that depends on the stream size checks against this: the match test expects n_events
// and the number of rows to equal it.
constexpr int kEvents = 100000;
constexpr double kBase = 1709294400.0; // 2024-03-01T12:00:00Z

// Slot i is stamped kBase + i / 2 seconds, in one of three spellings.
std::string stamp(int i) {
  // Each slot is half a second after the one before, so odd slots fall on a .5 second and even
  // slots on a whole second.
  const double t = kBase + i * 0.5;
  const time_t whole = static_cast<time_t>(t);
  // The fraction becomes milliseconds, rounded to the nearest: 500 for odd slots and 0 for even
  // ones. The + 0.5 absorbs floating error in the subtraction.
  const int ms = static_cast<int>((t - static_cast<double>(whole)) * 1000 + 0.5);
  char buf[64];
  struct tm tm;
  // The spelling cycles with period 3 while the half-second cycles with period 2, so over six
  // slots each spelling appears with both fractions.
  switch (i % 3) {
    case 0:
      gmtime_r(&whole, &tm);
      strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
      // ms / 100 keeps one tenths digit, 0 or 5. For example, slot 3 is kBase + 1.5 s and is
      // written with ".5Z".
      return "\"" + std::string(buf) + "." + std::to_string(ms / 100) + "Z\"";
    case 1: {
      // The wall clock is moved two hours ahead and labelled +02:00, so the same instant is only
      // recovered if the offset is applied. Slot 1 prints kBase plus two hours plus ".5+02:00".
      const time_t local = whole + 2 * 3600;
      gmtime_r(&local, &tm);
      strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
      return "\"" + std::string(buf) + "." + std::to_string(ms / 100) + "+02:00\"";
    }
    default:
      // Unquoted integer epoch milliseconds; slot 5 gives (kBase + 2) * 1000 + 500.
      return std::to_string(static_cast<long long>(whole) * 1000 + ms);
  }
}

// Holds the compiled rules and, in stream mode, the generated events with the results they must
// produce. All files live under dir and share its lifetime.
struct corpus_run {
  temp_dir dir;
  // The match test compares whole maps, so every slot absent here must produce no hit at all.
  std::map<int, std::string> planted; // slot -> title of the rule it must hit
  // Each expected fire is recorded at the slot of the event that completes it.
  std::set<std::tuple<int, std::string, std::string>> correlations; // slot, id, group
  // corr is sigmac plus ".corr.json". The correlate tests hand this path to --corr and expect it
  // to load, so compile must leave that file beside the image.
  std::string sigmac, corr, events;
  // The constructor does not check this. Each test asserts its status first, so a compile failure
  // shows up as a test failure with the compiler's stderr.
  veldra_run compiled;

  // Compiles the corpus; the events are generated only when `stream` is set.
  explicit corpus_run(bool stream) {
    sigmac = dir / "corpus.sigmac";
    corr = sigmac + ".corr.json";
    events = dir / "events.jsonl";
    // Compilation runs in both modes; only the event generation below is optional.
    compiled = run_veldra({{"sigma", "compile", fixtures() + "/sigma/corpus.yml", "-o", sigmac}});
    // Rules-only mode leaves planted and correlations empty and writes no events file.
    if (!stream) return;

    std::map<int, std::string> attack; // slot -> event body (without the time)
    // The body and the title are stored under one slot. Planting the same slot twice would
    // overwrite both, which is why all planted slots differ.
    auto plant = [&](int slot, const std::string &body, const char *title) {
      attack[slot] = body;
      planted[slot] = title;
    };
    auto fail = [](const char *ip) {
      return std::string("\"product\":\"sshd\",\"event\":{\"action\":\"ssh_login\",\"outcome\":\"failure\"},"
                         "\"source\":{\"ip\":\"") + ip + "\"}";
    };
    // Five failures 10 slots (5 s) apart span slots 10000 to 10040. The brute fire is expected at
    // the fifth, slot 10040.
    for (int k = 0; k < 5; ++k) plant(10000 + 10 * k, fail("203.0.113.7"), "SSH login failure");
    correlations.emplace(10040, "brute", "203.0.113.7");
    // Only four failures from this address, and no correlation entry is recorded for it, so this
    // group must not fire.
    for (int k = 0; k < 4; ++k) plant(20000 + 100 * k, fail("203.0.113.8"), "SSH login failure");
    // Five failures here too, but 100 slots (50 s) apart, across 200 s. No fire is expected, so
    // the spacing alone must keep them from correlating.
    for (int k = 0; k < 5; ++k) plant(30000 + 100 * k, fail("203.0.113.9"), "SSH login failure");
    // Three consecutive slots carry the traversal path, which must hit each time.
    for (int k = 0; k < 3; ++k)
      plant(40000 + k, "\"event\":{\"category\":\"web\"},\"url\":{\"path\":\"/cgi/../../etc/passwd\"}",
            "Path traversal to passwd");
    plant(45000, "\"destination\":{\"ip\":\"198.51.100.23\",\"port\":4444}", "Connection to known C2 net");
    // Same rule as above, but the port is the string "8080" rather than a number; both must hit.
    plant(45500, "\"destination\":{\"ip\":\"198.51.100.99\",\"port\":\"8080\"}", "Connection to known C2 net");
    plant(50000, "\"event\":{\"action\":\"useradd\"},\"user\":{\"target\":{\"name\":\"adm1\"}}",
          "Admin-like account created");
    // adm1 and adm42 must hit. The background's xadm<n> names are their near miss.
    plant(50001, "\"event\":{\"action\":\"useradd\"},\"user\":{\"target\":{\"name\":\"adm42\"}}",
          "Admin-like account created");
    auto created = [](const char *u) {
      return std::string("\"event\":{\"action\":\"user_created\"},\"user\":{\"target\":{\"name\":\"") + u + "\"}}";
    };
    auto wheel = [](const char *u) {
      return std::string("\"event\":{\"action\":\"group_member_added\"},\"group\":{\"name\":\"wheel\"},"
                         "\"user\":{\"target\":{\"name\":\"") + u + "\"}}";
    };
    // mallory is created and then added to wheel 100 slots (50 s) later; persist fires at the
    // wheel event.
    plant(60000, created("mallory"), "User created");
    plant(60100, wheel("mallory"), "User added to wheel");
    correlations.emplace(60100, "persist", "mallory");
    plant(61000, wheel("bob"), "User added to wheel"); // the wrong order
    // bob's two events still hit their own rules one by one, but no persist entry is recorded for
    // bob.
    plant(61100, created("bob"), "User created");
    // The background also reads /etc/shadow on db1, but with passwd or chage as the process; only
    // cat here must hit.
    plant(70000, "\"file\":{\"path\":\"/etc/shadow\"},\"process\":{\"name\":\"cat\"},\"host\":{\"name\":\"db1\"}",
          "Shadow file read");
    // Backslashes are doubled twice, once for C++ and once for JSON, so the event carries
    // C:\Windows\powershell.exe. The host object is left open for the suffix.
    const std::string ps = "\"process\":{\"name\":\"C:\\\\Windows\\\\powershell.exe\",\"command_line\":"
                           "\"powershell.exe -nop -enc SQBFAFgA\"},\"host\":{\"name\":\"";
    plant(70400, ps + "db1\"}", "Encoded PowerShell");
    // Encoded PowerShell on db1 comes 400 slots (200 s) after the shadow read on db1, so recon
    // fires here, grouped by host db1.
    correlations.emplace(70400, "recon", "db1");
    // The same command on ws2 has no shadow read on that host, so nothing fires.
    plant(80000, ps + "ws2\"}", "Encoded PowerShell");

    // Background: near misses of every rule, none of which may hit.
    std::mt19937 rng(42);
    std::string text;
    // About 130 bytes per line are reserved so the 100,000-line text grows without repeated
    // reallocation.
    text.reserve(kEvents * 130);
    for (int i = 0; i < kEvents; ++i) {
      std::string body;
      // Planted slots draw no random numbers. Adding or moving a plant therefore shifts every
      // later background event.
      if (auto it = attack.find(i); it != attack.end()) {
        body = it->second;
      } else {
        // The two draws are sequenced in declaration order: r picks one of seven near-miss kinds
        // and n, from 0 to 249, varies the text.
        const uint32_t r = rng(), n = rng() % 250;
        switch (r % 7) {
          // A successful ssh_login from a private address, where the planted events are failures.
          case 0: body = "\"product\":\"sshd\",\"event\":{\"action\":\"ssh_login\",\"outcome\":\"success\"},\"source\":{\"ip\":\"10.1.0." + std::to_string(n) + "\"}"; break;
          // The passwd path appears before the "..", not after it as in the planted traversal.
          case 1: body = "\"event\":{\"category\":\"web\"},\"url\":{\"path\":\"/etc/passwd/../index" + std::to_string(n) + ".html\"}"; break;
          // PowerShell with -File and no -enc, on hosts h0 to h249, none of which is db1 or ws2.
          case 2: body = "\"process\":{\"name\":\"powershell.exe\",\"command_line\":\"powershell.exe -File x" + std::to_string(n) + ".ps1\"},\"host\":{\"name\":\"h" + std::to_string(n) + "\"}"; break;
          case 3: body = "\"file\":{\"path\":\"/etc/shadow\"},\"process\":{\"name\":\"" + std::string(n % 2 ? "passwd" : "chage") + "\"},\"host\":{\"name\":\"db1\"}"; break;
          case 4: body = "\"destination\":{\"ip\":\"198.51.100." + std::to_string(n) + "\",\"port\":" + std::to_string(n % 4000) + "}"; break;
          // Port 4444 on 198.51.101.x, a neighbour of the planted 198.51.100.x addresses.
          case 5: body = "\"destination\":{\"ip\":\"198.51.101." + std::to_string(n) + "\",\"port\":4444}"; break;
          default: body = "\"event\":{\"action\":\"useradd\"},\"user\":{\"target\":{\"name\":\"xadm" + std::to_string(n) + "\"}}"; break;
        }
      }
      // Every line is one JSON object with @timestamp first; stamp supplies its own quotes where
      // the spelling is a string.
      text += "{\"@timestamp\":" + stamp(i) + "," + body + "}\n";
    }
    spill(events, text);
  }
};

// Function-local statics build each variant once per process, on first use. Tests that need only
// the rules avoid generating 100,000 events, and each variant compiles into its own directory.
corpus_run &corpus(bool stream = true) {
  if (!stream) {
    static corpus_run rules_only(false);
    return rules_only;
  }
  static corpus_run c(true);
  return c;
}

// Owns one reference to the parsed root and releases it on destruction. root stays null when the
// text does not parse, which the tests assert against.
struct json_doc {
  fjson_object *root = nullptr;
  explicit json_doc(const std::string &text) {
    // The argument is the tokener's maximum nesting depth, 64 levels.
    fjson_tokener *tok = fjson_tokener_new_ex(64);
    // The explicit length lets the whole output be parsed, not just up to a NUL byte.
    root = fjson_tokener_parse_ex(tok, text.c_str(), static_cast<int>(text.size()));
    fjson_tokener_free(tok);
  }
  ~json_doc() {
    if (root) fjson_object_put(root);
  }
  // Yields null for a null object or a missing key, so lookups can be chained without checks in
  // between.
  static fjson_object *get(fjson_object *o, const char *k) {
    fjson_object *v = nullptr;
    return o && fjson_object_object_get_ex(o, k, &v) ? v : nullptr;
  }
};

TEST(SigmaFlow, MatchFindsEveryPlantedAttackAndNothingElse) {
  corpus_run &c = corpus();
  ASSERT_EQ(c.compiled.status, 0) << c.compiled.err;
  veldra_run r = run_veldra({{"sigma", "match", "--sigmac", c.sigmac, "--events", c.events}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  json_doc d(r.out);
  ASSERT_NE(d.root, nullptr);
  EXPECT_EQ(fjson_object_get_int64(json_doc::get(d.root, "n_events")), kEvents);
  // The compiled corpus must hold 18 rules.
  EXPECT_EQ(fjson_object_get_int64(json_doc::get(d.root, "n_rules")), 18);
  std::map<int, std::string> found;
  fjson_object *rows = json_doc::get(d.root, "rows");
  // One row per event in input order, so row index i is slot i.
  ASSERT_EQ(fjson_object_array_length(rows), kEvents);
  for (int i = 0; i < kEvents; ++i) {
    fjson_object *hits = json_doc::get(fjson_object_array_get_idx(rows, i), "hits");
    for (int k = 0; k < fjson_object_array_length(hits); ++k) {
      std::string title = fjson_object_get_string(json_doc::get(fjson_object_array_get_idx(hits, k), "title"));
      // emplace fails when the slot already has a title, so every event with a second hit is
      // reported, while found keeps the first title.
      EXPECT_TRUE(found.emplace(i, title).second) << "two hits on event " << i;
    }
  }
  // Map equality catches both missed plants and hits on background events.
  EXPECT_EQ(found, c.planted);
  fjson_object *kpi = json_doc::get(d.root, "kpi");
  // The planted map holds 28 slots: 5 + 4 + 5 failures, 3 traversals, 2 C2, 2 useradd, 4 mallory
  // and bob events, 1 shadow and 2 PowerShell.
  EXPECT_EQ(fjson_object_get_int64(json_doc::get(kpi, "hits")), static_cast<int64_t>(c.planted.size()));
  // Of the 28, mallory's and bob's "User created" events are the two counted as benign.
  EXPECT_EQ(fjson_object_get_int64(json_doc::get(kpi, "benign")), 2); // the "User created" hits
}

TEST(SigmaFlow, CorrelateFiresThePlantedCorrelations) {
  corpus_run &c = corpus();
  ASSERT_EQ(c.compiled.status, 0) << c.compiled.err;
  veldra_run r = run_veldra(
      {{"sigma", "correlate", "--sigmac", c.sigmac, "--events", c.events, "--corr", c.corr}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, ""); // a valid image is read as bytes: no zero-byte warning
  json_doc d(r.out);
  // On a parse failure, the first 400 characters of the output are shown.
  ASSERT_NE(d.root, nullptr) << r.out.substr(0, 400);
  // Three correlations must load, as many as the distinct ids brute, persist and recon expected
  // above.
  EXPECT_EQ(fjson_object_get_int64(json_doc::get(d.root, "n_corr")), 3);
  std::set<std::tuple<int, std::string, std::string>> fired;
  fjson_object *fires = json_doc::get(d.root, "fires");
  for (int k = 0; k < fjson_object_array_length(fires); ++k) {
    fjson_object *f = fjson_object_array_get_idx(fires, k);
    // A fire is identified by its event index, id and group value, as in the expected tuples.
    fired.emplace(static_cast<int>(fjson_object_get_int64(json_doc::get(f, "event"))),
                  fjson_object_get_string(json_doc::get(f, "corr_id")),
                  fjson_object_get_string(json_doc::get(f, "group")));
  }
  EXPECT_EQ(fired, c.correlations);
}

TEST(SigmaFlow, MessagesAndExplain) {
  // Only the compiled image is needed here, so the variant without events is used.
  corpus_run &c = corpus(false);
  ASSERT_EQ(c.compiled.status, 0) << c.compiled.err;
  temp_dir d;
  // A single event with a shadow read by cat, without a host or timestamp.
  spill(d / "one.jsonl", "{\"file\":{\"path\":\"/etc/shadow\"},\"process\":{\"name\":\"cat\"}}\n");
  spill(d / "bad.sigmac", "this is not an image");
  // The first 200 bytes of a valid image; the expected message reports 200 of the full size.
  spill(d / "cut.sigmac", slurp(c.sigmac).substr(0, 200));
  std::string flipped = slurp(c.sigmac);
  // Flipping the low bit of the middle byte keeps the length, so the image must fail its checksum
  // rather than read as truncated.
  flipped[flipped.size() / 2] ^= 1;
  spill(d / "flipped.sigmac", flipped);
  spill(d / "bad.jsonl", "{\"a\":1}\nnot json\n");
  // A UTF-8 byte order mark before the first object.
  spill(d / "bom.jsonl", "\xEF\xBB\xBF{\"a\":1}\n");
  spill(d / "cut.json", "[{\"a\":1},\n{\"a\":");
  // One correlation whose count is -3; the message numbers it 1 and quotes its id.
  spill(d / "minus.corr.json",
        "{\"version\":1,\"correlations\":[{\"id\":\"ssh\",\"type\":\"event_count\","
        "\"base_rule_ids\":[1],\"group_by\":[],\"timespan_s\":60,\"condition\":{\"op\":\"gte\","
        "\"count\":-3}}]}");

  // With --explain, the output for the one event carries per-selection verdicts. Only two
  // substrings are checked, since the rest depends on the corpus.
  veldra_run ex = run_veldra({{"sigma", "match", "--sigmac", c.sigmac, "--events", d / "one.jsonl", "--explain"}});
  EXPECT_EQ(ex.status, 0) << ex.err;
  EXPECT_NE(ex.out.find("\"explain\":[{\"selection\":0,\"matched\":true"), std::string::npos) << ex.out;
  EXPECT_NE(ex.out.find("{\"selection\":1,\"matched\":false"), std::string::npos) << ex.out;

  // out_prefix is the expected start of stdout and err the exact stderr.
  struct cli_case {
    std::vector<std::string> args;
    int status;
    std::string out_prefix, err;
  } cases[] = {
      {{"sigma", "match", "--sigmac", d / "bad.sigmac", "--events", d / "one.jsonl"}, 3, "",
       "veldra sigma: " + d / "bad.sigmac" +
           ": not a valid .sigmac database: bad magic (this is not a compiled Sigma database)\n"},
      {{"sigma", "match", "--sigmac", d / "cut.sigmac", "--events", d / "one.jsonl"}, 3, "",
       "veldra sigma: " + d / "cut.sigmac" + ": not a valid .sigmac database: truncated (200 of " +
           std::to_string(flipped.size()) + " bytes)\n"},
      {{"sigma", "match", "--sigmac", d / "flipped.sigmac", "--events", d / "one.jsonl"}, 3, "",
       "veldra sigma: " + d / "flipped.sigmac" +
           ": not a valid .sigmac database: bad checksum (the file is damaged)\n"},
      {{"sigma", "match", "--sigmac", d / "none.sigmac", "--events", d / "one.jsonl"}, 3, "",
       "veldra sigma: " + d / "none.sigmac" + ": cannot open: No such file or directory\n"},
      {{"sigma", "correlate", "--sigmac", c.sigmac, "--events", d / "one.jsonl"}, 3, "",
       "veldra sigma correlate: --corr required\n"},
      // A failure reported in the answer is a failure of the command.
      {{"sigma", "match", "--sigmac", c.sigmac, "--events", d / "bad.jsonl"}, 3,
       "{\"ok\":false,\"error\":\"event JSON parse failed at line 2\"}\n",
       "veldra sigma match: event JSON parse failed at line 2\n"},
      {{"sigma", "correlate", "--sigmac", c.sigmac, "--events", d / "cut.json", "--corr", c.corr}, 3,
       "{\"ok\":false,\"error\":\"events JSON is not an array: it ends inside an element at line "
       "2\"}\n",
       "veldra sigma correlate: events JSON is not an array: it ends inside an element at line 2\n"},
      {{"sigma", "correlate", "--sigmac", c.sigmac, "--events", d / "one.jsonl", "--corr", d / "one.jsonl"}, 3,
       "{\"ok\":false,\"error\":\"corr json rejected: \\\"version\\\" is not 1\"}\n",
       "veldra sigma correlate: corr json rejected: \"version\" is not 1\n"},
      {{"sigma", "correlate", "--sigmac", c.sigmac, "--events", d / "one.jsonl", "--corr", d / "none.json"}, 3,
       "{\"ok\":false,\"error\":\"no corr json\"}\n",
       "veldra: cannot open " + d / "none.json" +
           ": No such file or directory\nveldra sigma correlate: no corr json\n"},
      {{"sigma", "correlate", "--sigmac", c.sigmac, "--events", d / "one.jsonl", "--corr", d / "minus.corr.json"}, 3,
       "{\"ok\":false,\"error\":\"corr json rejected: correlation 1 (\\\"ssh\\\"): "
       "\\\"condition.count\\\" is -3; a threshold of type event_count is a whole number of at "
       "least 1\"}\n",
       "veldra sigma correlate: corr json rejected: correlation 1 (\"ssh\"): \"condition.count\" "
       "is -3; a threshold of type event_count is a whole number of at least 1\n"},
      // A byte order mark before the events is no error.
      {{"sigma", "match", "--sigmac", c.sigmac, "--events", d / "bom.jsonl"}, 0,
       "{\"ok\":true,\"n_rules\":", ""},
  };
  for (const cli_case &k : cases) {
    // The braced argument list is passed to run_veldra as a single argument vector.
    veldra_run r = run_veldra({k.args});
    // Every case has at least six arguments, so args[3] and args[5] (the image path and the events
    // path) label failures.
    EXPECT_EQ(r.status, k.status) << k.args[3] << " " << k.args[5];
    EXPECT_EQ(r.err, k.err) << k.args[3] << " " << k.args[5];
    EXPECT_EQ(r.out.substr(0, k.out_prefix.size()), k.out_prefix) << k.args[3] << " " << k.args[5];
    // A failing command must print exactly its one JSON error line. A successful one is checked
    // only up to the prefix, since n_rules and the rows follow.
    if (k.status != 0) EXPECT_EQ(r.out, k.out_prefix) << k.args[3] << " " << k.args[5];
  }
}

} // namespace
