// Events files: JSON arrays and JSON Lines read one event at a time,
// flattening to field/value pairs, and event times.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../cli/run_veldra.h"
#include "sigma/sg_event.h"
#include "sigma/sg_scan.h"

namespace {

// An event copied out of the reader (its pairs view the text read and the
// reader's event, which the next event reuses).
struct owned_event {
  std::vector<std::pair<std::string, std::string>> kv;
  double ts = 0;
  bool has_ts = false;
};

// Reads every event of the text; the error text when reading fails.
struct read_all {
  std::vector<owned_event> events;
  std::string err;
  read_all(const std::string &text, const char *techno = nullptr, const char *product = nullptr) {
    sg_event_reader r;
    if (!sg_events_begin(&r, text.data(), text.size(), techno, product, &err)) return;
    sg_event ev;
    int rc;
    while ((rc = sg_events_next(&r, &ev, &err)) == 1) {
      owned_event o{{}, ev.ts, ev.has_ts};
      for (const sg_kv &p : ev.kv) o.kv.emplace_back(p.k, p.v);
      events.push_back(std::move(o));
    }
    if (rc < 0) events.clear();
  }
  std::string get(size_t i, const char *k) const {
    // The last pair wins, as in sg_event::get (keys are unique there).
    std::string found = "<absent>";
    for (const auto &[key, v] : events.at(i).kv)
      if (key == k) found = v;
    return found;
  }
};

TEST(SgEvent, Flattening) {
  read_all r(R"([{"a":{"b":[1,2]},"n":null,"f":1.5,"t":true,"s":"x","arr":[0,1,2,3,4,5,6,7,8,9],
                 "o":{"p":{"q":"deep"}},"dup":"first","dup":"last","":"empty key"}])");
  ASSERT_EQ(r.err, "");
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.get(0, "a.b[0]"), "1");
  EXPECT_EQ(r.get(0, "a.b[1]"), "2");
  EXPECT_EQ(r.get(0, "n"), "<absent>");
  EXPECT_EQ(r.get(0, "f"), "1.5");
  EXPECT_EQ(r.get(0, "t"), "true");
  EXPECT_EQ(r.get(0, "arr[7]"), "7");
  EXPECT_EQ(r.get(0, "arr[8]"), "<absent>");
  EXPECT_EQ(r.get(0, "o.p.q"), "deep");
  EXPECT_EQ(r.get(0, "dup"), "last");
  EXPECT_EQ(r.get(0, ""), "<absent>");

  // A very wide event keeps every field, and a repeated key still replaces.
  std::string wide = "{";
  for (int i = 0; i < 300; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  wide += "\"k5\":\"again\",\"" + std::string(300, 'x') + "\":1}";
  read_all w(wide);
  ASSERT_EQ(w.events.size(), 1u);
  EXPECT_EQ(w.events[0].kv.size(), 301u);
  EXPECT_EQ(w.get(0, "k299"), "299");
  EXPECT_EQ(w.get(0, "k5"), "again");
  EXPECT_EQ(w.get(0, std::string(255, 'x').c_str()), "1");

  // Object members are counted before the event is parsed (the parser's
  // time grows with the square of an object's size): up to the limit at any
  // depth the event is read; one more is refused, naming the line. A ':'
  // inside a string (escaped quotes too) is no member.
  auto members = [](size_t n, bool nested) {
    std::string t = nested ? "{\"o\":{" : "{";
    for (size_t i = 0; i < n - (nested ? 1 : 0); ++i)
      t += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":\"a:b\\\":c\"";
    return t + (nested ? "}}" : "}");
  };
  for (bool nested : {false, true}) {
    read_all at_cap(members(SG_EVENT_MAX_MEMBERS, nested) + "\n");
    ASSERT_EQ(at_cap.err, "") << nested;
    EXPECT_EQ(at_cap.events[0].kv.size(), SG_EVENT_MAX_MEMBERS - (nested ? 1 : 0));
    const std::string over = members(SG_EVENT_MAX_MEMBERS + 1, nested);
    read_all lines("{\"a\":1}\n" + over + "\n");
    EXPECT_EQ(lines.err, "the event at line 2 has more than 4096 object members (limit 4096)");
    read_all array("[{\"a\":1},\n\"text: x\",\n" + over + "]");
    EXPECT_EQ(array.err, "the event at line 3 has more than 4096 object members (limit 4096)");
  }
}

TEST(SgEvent, ArraysLinesAndErrors) {
  read_all lines("{\"a\":1}\r\n\n   {\"a\":2}  \r\n\t{\"a\":3}");
  ASSERT_EQ(lines.err, "");
  ASSERT_EQ(lines.events.size(), 3u);
  EXPECT_EQ(lines.get(2, "a"), "3");

  // More events than any fixed table: all are read, one at a time.
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "{\"i\":" + std::to_string(i) + "}\n";
  read_all m(many);
  ASSERT_EQ(m.events.size(), 5000u);
  EXPECT_EQ(m.get(4999, "i"), "4999");

  read_all arr(" [ {\"a\":1} , {\"a\":2} ] \n");
  ASSERT_EQ(arr.events.size(), 2u);
  read_all empty("[]");
  EXPECT_EQ(empty.err, "");
  EXPECT_TRUE(empty.events.empty());

  // A byte order mark before the text is skipped, in both forms.
  read_all bom_lines("\xEF\xBB\xBF{\"a\":1}\n{\"a\":2}\n");
  ASSERT_EQ(bom_lines.err, "");
  ASSERT_EQ(bom_lines.events.size(), 2u);
  EXPECT_EQ(bom_lines.get(0, "a"), "1");
  read_all bom_array("\xEF\xBB\xBF [{\"a\":1}]");
  ASSERT_EQ(bom_array.err, "");
  ASSERT_EQ(bom_array.events.size(), 1u);

  // Every failure names the line where the text breaks.
  struct bad_case {
    const char *text;
    const char *err;
  } bad[] = {
      {"{\"a\":1}\nnot json\n", "event JSON parse failed at line 2"},
      {"{\"a\":1}\n\n\r\n{\"b\":2} {\"b\":2}\n", "event JSON parse failed at line 4"},
      {"{\"a\":1}\n\xEF\xBB\xBF{\"a\":2}\n", "event JSON parse failed at line 2"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{\"a\":1}\n", "events must be JSON or JSONL"},
      {"[{\"a\":1},", "events JSON is not an array: it ends without ']' at line 1"},
      {"[\n{\"a\":1},\n]", "events JSON is not an array: a trailing comma at line 3"},
      {"[{\"a\":1}]\n x", "events JSON is not an array: text after the closing ']' at line 2"},
      {"[{\"a\":1}\n {\"a\":2}]", "events JSON is not an array: ',' or ']' expected at line 2"},
      {"[{\"a\":1},\n\n{\"a\":}]", "events JSON is not an array: an element does not parse at line 3"},
      {"hello", "events must be JSON or JSONL"},
      {"  ", "events must be JSON or JSONL"},
  };
  for (const bad_case &b : bad) {
    read_all r(b.text);
    EXPECT_EQ(r.err, b.err) << b.text;
    EXPECT_TRUE(r.events.empty()) << b.text;
  }
}

TEST(SgEvent, TechnoProductAndTime) {
  read_all r("{\"techno\":\"own\",\"@timestamp\":\"2024-03-01T12:00:00Z\"}\n{\"_ts\":1709294400123}\n{\"@timestamp\":\"nonsense\"}\n",
             "linux", "sshd");
  ASSERT_EQ(r.events.size(), 3u);
  EXPECT_EQ(r.get(0, "techno"), "own");
  EXPECT_EQ(r.get(0, "product"), "sshd");
  EXPECT_EQ(r.get(1, "techno"), "linux");
  EXPECT_TRUE(r.events[0].has_ts);
  EXPECT_DOUBLE_EQ(r.events[0].ts, 1709294400.0);
  EXPECT_NEAR(r.events[1].ts, 1709294400.123, 1e-6);
  EXPECT_FALSE(r.events[2].has_ts);
}

TEST(SgEvent, TimeParsing) {
  struct good_case {
    const char *text;
    double want;
  } good[] = {
      {"2024-03-01T12:00:00Z", 1709294400.0},
      {"2024-03-01T12:00:00.250Z", 1709294400.25},
      {"2024-03-01 14:00:00+02:00", 1709294400.0},
      {"2024-03-01T10:30:00-0130", 1709294400.0},
      {"2024-03-01T12:00Z", 1709294400.0},
      {"2024-03-01T12:00:00", 1709294400.0},
      {"2024-02-29", 1709164800.0},
      {"1969-12-31T23:00:00Z", -3600.0},
      {"0001-01-01T00:00:00Z", -62135596800.0},
      {"1709294400", 1709294400.0},
      {"1709294400.5", 1709294400.5},
      {"1709294400123", 1709294400.123},
      {" 60 ", 60.0},
  };
  for (const good_case &g : good) {
    double t = -1;
    EXPECT_TRUE(sg_parse_time(g.text, &t)) << g.text;
    EXPECT_NEAR(t, g.want, 1e-6) << g.text;
  }
  for (const char *bad : {"2024-13-01T00:00:00Z", "2023-02-29", "2024-03-01T24:00:00Z",
                          "2024-03-01T12:00:00+25:00", "2024-03-01T12:00:00Zjunk", "2024-03-01T",
                          "NaN", "inf", "-inf", "1e400", "1e300", "-1e20", "12abc", "", "abc"}) {
    double t = 0;
    EXPECT_FALSE(sg_parse_time(bad, &t)) << bad;
  }
}

} // namespace

namespace {

// The pairs of every event, in order, and the time.
std::string dump(const read_all &r) {
  std::string s = r.err.empty() ? "" : "error ";
  for (const owned_event &e : r.events) {
    for (const auto &[k, v] : e.kv) s += k + "=" + v + "|";
    s += e.has_ts ? "ts=" + std::to_string(e.ts) + "\n" : "no ts\n";
  }
  return s;
}

// A line of JSON Lines is read by the lean reader when it can; the same
// object as the element of a JSON array always goes through the general
// parser. Both give the same pairs in the same order, or both fail.
TEST(SgEvent, LeanLineReaderAgreesWithTheGeneralParser) {
  const std::string long_key(300, 'k');
  std::string deep = "\"v\"";
  for (int i = 0; i < 20; i++) deep = "{\"d\":" + deep + "}";
  const std::vector<std::string> lines = {
      R"({"a":{"b":[1,2]},"n":null,"t":true,"f":false,"s":"x","arr":[0,1,2,3,4,5,6,7,8,9]})",
      R"({"@timestamp":"2026-12-13T12:00:00.250Z","event":{"category":"process"},"process":{"pid":42}})",
      R"({"i":0,"neg":-17,"big":123456789012345678,"bigger":1234567890123456789,"huge":99999999999999999999})",
      R"({"f":1.5,"e":1e3,"E":2E-2,"z":-0,"lead":007})",
      R"({"esc":"q\"b\\s\/n\nt\tr\rb\bf\f","u":"\u00e9\u20ac\u0041\u007F\u0080\u07ff\u0800\uFFFF"})",
      R"({"pair":"\ud83d\ude00"})",
      R"({"nul":"a\u0000b"})",
      "{\"raw\":\"caf\xc3\xa9\",\"ctl\":\"a\x01b\"}",
      R"({"dup":"first","x":1,"dup":"last"})",
      R"({"a":{"x":1},"a":{"y":2}})",
      R"({"a.b":1,"a":{"b":2}})",
      // Other paths that flatten to one key: the later pair replaces.
      R"({"a":{"b":2},"a.b":1})",
      R"({"a[0]":1,"a":[2,3]})",
      R"({"b":1,"":{"b":2}})",
      R"({"o":{"":{"x":1}},"o.":{"x":2}})",
      "{\"" + std::string(250, 'k') + "\":{\"abcdef\":1,\"abcdefg\":2}}",
      // Unescaped text larger than the event's first block of copies.
      "{\"a\":{\"b\":\"" + std::string(3000, 'x') + "\\n\",\"c\":\"" + std::string(6000, 'y') + "\\t\"}}",
      R"({"a":[{"x":1},{"x":2,"x":3}]})",
      R"({"":"empty key","o":{"":"inner empty"},"e":{},"l":[]})",
      "{\"" + long_key + "\":{\"x\":\"y\"}}",
      deep.substr(0, deep.size() - 1) + ",\"w\":1}",
      "{ \"s\" :\t\"x\" , \"t\" : [ 1 , \"two\" , null ] }\t ",
      R"({"fields":{"a":"b"},"line":"a=b"})",
      R"({"fields":"x","other":1})",
      R"({"a":1,})",
      R"({"a":1} x)",
      R"({"a":True})",
      R"({"a":nul})",
      R"({"a":12abc})",
      R"({"a":"unterminated})",
      R"({a:1})",
      R"({"a":'x'})",
      R"({"a":"\x41"})",
      R"({"a":"\u12"})",
  };
  std::string taken;
  for (const std::string &line : lines) {
    sg_event probe;
    taken += sg_scan_event_object(line.data(), line.size(), &probe) ? '1' : '0';
    const read_all lean(line + "\n", "tk", nullptr), general("[" + line + "]", "tk", nullptr);
    EXPECT_EQ(lean.err.empty(), general.err.empty()) << line << "\nlean: " << lean.err << "\ngeneral: " << general.err;
    if (lean.err.empty() && general.err.empty()) {
      EXPECT_EQ(dump(lean), dump(general)) << line;
    }
  }
  // Which lines the lean reader took (the rest went to the general parser).
  EXPECT_EQ(taken, "1100100000111111101101000000000000");
}

} // namespace

namespace {

// Windows events in their nested form are read under Sigma's names, as JSON
// Lines (the lean reader), as a JSON array (the general parser) and as
// pretty-printed objects one after another; members Sigma does not name keep
// their paths; what cannot be read whole is kept as far as it goes and
// counted.
TEST(SgEvent, WindowsEventsAsWrittenReadUnderSigmasNames) {
  const std::string sysmon =
      R"({"Event":{"#attributes":{"xmlns":"http://schemas.microsoft.com/win/2004/08/events/event"},)"
      R"("System":{"Provider":{"#attributes":{"Name":"Microsoft-Windows-Sysmon","Guid":"{5770}"}},)"
      R"("EventID":1,"Version":5,"Level":4,"Task":1,"Keywords":"0x8000000000000000",)"
      R"("TimeCreated":{"#attributes":{"SystemTime":"2026-12-13T10:00:00.5Z"}},"EventRecordID":77,)"
      R"("Execution":{"#attributes":{"ProcessID":3}},"Channel":"Microsoft-Windows-Sysmon/Operational",)"
      R"("Computer":"ws1","Security":{"#attributes":{"UserID":"S-1-5-18"}}},)"
      R"("EventData":{"Image":"C:\\Temp\\rundll32.exe","Source Name":"x","CommandLine":"a b"}}})";
  const std::string security =
      R"({"Event":{"System":{"Provider_attributes":{"Name":"Microsoft-Windows-Security-Auditing"},)"
      R"("EventID":{"#text":"4688","#attributes":{"Qualifiers":0}},"Channel":"Security"},)"
      R"("EventData":{"Data":[{"@Name":"NewProcessName","#text":"C:\\x.exe"},{"#text":"nameless"}]}}})";
  const std::string userdata =
      R"({"Event":{"System":{"EventID":104,"Channel":"System"},)"
      R"("UserData":{"LogFileCleared":{"SubjectUserName":"bob","Channel Name":"Security"}}}})";
  const std::string odd = R"({"Event":{"System":{"EventID":5},"EventData":"just text"}})";
  const std::string want =
      "Event.#attributes.xmlns=http://schemas.microsoft.com/win/2004/08/events/event|"
      "Provider_Name=Microsoft-Windows-Sysmon|Event.System.Provider.#attributes.Guid={5770}|"
      "EventID=1|Version=5|Level=4|Task=1|Keywords=0x8000000000000000|"
      "Event.System.TimeCreated.#attributes.SystemTime=2026-12-13T10:00:00.5Z|EventRecordID=77|"
      "Event.System.Execution.#attributes.ProcessID=3|Channel=Microsoft-Windows-Sysmon/Operational|"
      "Computer=ws1|Security_UserID=S-1-5-18|Image=C:\\Temp\\rundll32.exe|SourceName=x|"
      "CommandLine=a b|techno=windows|product=sysmon|event.category[0]=process_creation|"
      "@timestamp=2026-12-13T10:00:00.5Z|ts=";
  auto has = [](const read_all &r, size_t i, const char *k, const char *v) {
    EXPECT_EQ(r.get(i, k), v) << k;
  };
  for (const std::string &text :
       {sysmon + "\n" + security + "\n" + userdata + "\n" + odd + "\n",
        "[" + sysmon + ",\n" + security + ",\n" + userdata + ",\n" + odd + "]"}) {
    read_all r(text);
    ASSERT_EQ(r.err, "");
    ASSERT_EQ(r.events.size(), 4u);
    has(r, 0, "Provider_Name", "Microsoft-Windows-Sysmon");
    has(r, 0, "EventID", "1");
    has(r, 0, "Image", "C:\\Temp\\rundll32.exe");
    has(r, 0, "SourceName", "x");
    has(r, 0, "Source Name", "<absent>");
    has(r, 0, "Security_UserID", "S-1-5-18");
    has(r, 0, "Event.EventData.Image", "<absent>");
    EXPECT_EQ(dump(r).rfind(want, 0), 0u) << dump(r);
    EXPECT_TRUE(r.events[0].has_ts);
    EXPECT_DOUBLE_EQ(r.events[0].ts, 1797156000.5);
    has(r, 1, "EventID", "4688");
    has(r, 1, "Provider_Name", "Microsoft-Windows-Security-Auditing");
    has(r, 1, "NewProcessName", "C:\\x.exe");
    has(r, 1, "Data[1]", "nameless");
    // Security's 4688 is a process creation; System's 104 names no category.
    has(r, 1, "product", "security");
    has(r, 1, "event.category[0]", "process_creation");
    has(r, 2, "product", "system");
    has(r, 2, "event.category[0]", "<absent>");
    has(r, 2, "techno", "windows");
    EXPECT_FALSE(r.events[1].has_ts);
    has(r, 2, "SubjectUserName", "bob");
    has(r, 2, "ChannelName", "Security");
    has(r, 2, "Channel", "System");
    has(r, 3, "EventID", "5");
    has(r, 3, "EventData", "just text");
  }
  // Pretty-printed objects one after another.
  read_all pretty("{\n  \"Event\": {\n    \"System\": {\"EventID\": 4688},\n"
                  "    \"EventData\": {\"Image\": \"a\"}\n  }\n}\n{\"Event\":{\"System\":\n"
                  "{\"EventID\": 1}}}\n");
  ASSERT_EQ(pretty.err, "");
  ASSERT_EQ(pretty.events.size(), 2u);
  has(pretty, 0, "EventID", "4688");
  has(pretty, 0, "Image", "a");
  has(pretty, 1, "EventID", "1");
  EXPECT_EQ(read_all("{\"Event\":{\n\"System\":{}\n").err, "event JSON parse failed at line 1");

  // What could not be read whole is counted.
  sg_event_reader rd;
  std::string err;
  const std::string both = security + "\n" + odd + "\n";
  ASSERT_TRUE(sg_events_begin(&rd, both.data(), both.size(), nullptr, nullptr, &err));
  sg_event ev;
  while (sg_events_next(&rd, &ev, &err) == 1) {
  }
  EXPECT_EQ(rd.windows.unnamed_data, 1u);
  EXPECT_EQ(rd.windows.bad_eventdata, 1u);
  EXPECT_EQ(rd.windows.partial_events, 2u);
  EXPECT_EQ(rd.windows.first_partial_line, 1u);
  // Named by the line of the event, in an array too.
  const std::string later = "[{\"a\":1},\n" + odd + "]";
  ASSERT_TRUE(sg_events_begin(&rd, later.data(), later.size(), nullptr, nullptr, &err));
  while (sg_events_next(&rd, &ev, &err) == 1) {
  }
  EXPECT_EQ(rd.windows.partial_events, 1u);
  EXPECT_EQ(rd.windows.first_partial_line, 2u);
}

// Bad input in Windows events is read as far as it goes, each partly read
// event counted and the first named by line; as JSON Lines (the lean reader)
// and as a JSON array (the general parser).
TEST(SgEvent, WindowsBadInputReadAsFarAsItGoes) {
  auto data_list = [](size_t n, bool named) {
    std::string t = R"({"Event":{"System":{"EventID":1},"EventData":{"Data":[)";
    for (size_t i = 0; i < n; ++i) {
      if (i) t += ',';
      const std::string v = "v" + std::to_string(i);
      t += named ? R"({"@Name":"F)" + std::to_string(i) + R"(","#text":")" + v + "\"}" : "\"" + v + "\"";
    }
    return t + "]}}}";
  };
  struct bad_case {
    const char *what;
    std::string line;
    const char *key, *value; // a field the event must still have
    const char *beyond;      // a field it must not have, or null
    uint64_t partial;
  };
  const std::string last_kept = "Data[" + std::to_string(SG_EVENT_MAX_DATA - 1) + "]";
  const std::string first_cut = "Data[" + std::to_string(SG_EVENT_MAX_DATA) + "]";
  const std::string last_value = "v" + std::to_string(SG_EVENT_MAX_DATA - 1);
  const bad_case cases[] = {
      {"a named Data list longer than other arrays is read whole", data_list(12, true), "F11", "v11", nullptr, 0},
      {"an unnamed one too, by position", data_list(12, false), "Data[11]", "v11", nullptr, 1},
      {"past its bound it is cut and counted", data_list(SG_EVENT_MAX_DATA + 3, false), last_kept.c_str(),
       last_value.c_str(), first_cut.c_str(), 1},
      {"a byte that is not UTF-8 is kept as it is",
       "{\"Event\":{\"System\":{\"EventID\":1},\"EventData\":{\"Image\":\"caf\xE9\",\"User\":\"bob\"}}}",
       "Image", "caf\xE9", nullptr, 1},
      {"a broken sequence too", "{\"EventID\":1,\"k\":\"\xE2\x82z\"}", "k", "\xE2\x82z", nullptr, 1},
  };
  for (const bad_case &c : cases) {
    for (const std::string &text : {"{\"a\":1}\n" + c.line + "\n", "[{\"a\":1},\n" + c.line + "]"}) {
      SCOPED_TRACE(std::string(c.what) + (text[0] == '[' ? " (array)" : " (lines)"));
      read_all r(text);
      ASSERT_EQ(r.err, "");
      ASSERT_EQ(r.events.size(), 2u);
      EXPECT_EQ(r.get(1, "EventID"), "1");
      EXPECT_EQ(r.get(1, c.key), c.value);
      if (c.beyond) {
        EXPECT_EQ(r.get(1, c.beyond), "<absent>");
      }
      sg_event_reader rd;
      std::string err;
      ASSERT_TRUE(sg_events_begin(&rd, text.data(), text.size(), nullptr, nullptr, &err));
      sg_event ev;
      while (sg_events_next(&rd, &ev, &err) == 1) {
      }
      EXPECT_EQ(rd.windows.partial_events, c.partial);
      EXPECT_EQ(rd.windows.first_partial_line, c.partial ? 2u : 0u);
    }
  }
}

// `sigma match` over such events: the rule fires on a Data item past the
// eighth and on an event with a byte that is not UTF-8, and both the report
// and the --jsonl kpi line count the events read in part.
TEST(SgEvent, MatchCountsWindowsEventsReadInPart) {
  temp_dir d;
  spill(d / "r.yml", "title: Late item\nid: 5d3c1f0e-1111-4222-8333-944455556666\n"
                     "logsource:\n  product: windows\ndetection:\n  sel:\n    F11: v11\n"
                     "  condition: sel\nlevel: high\n");
  std::string items, unnamed;
  for (int i = 0; i < 12; ++i) {
    items += std::string(i ? "," : "") + R"({"@Name":"F)" + std::to_string(i) + R"(","#text":"v)" +
             std::to_string(i) + "\"}";
    unnamed += std::string(i ? "," : "") + "\"u\"";
  }
  spill(d / "e.jsonl", R"({"Event":{"System":{"EventID":1},"EventData":{"Data":[)" + items + "]}}}\n" +
                           R"({"Event":{"System":{"EventID":1},"EventData":{"F11":"v11","Image":"caf)" + "\xE9" +
                           "\"}}}\n" + R"({"Event":{"System":{"EventID":1},"EventData":{"Data":[)" + unnamed +
                           "]}}}\n");
  veldra_run r = run_veldra({{"sigma", "compile", "r.yml", "-o", "r.sigmac"}, "", d.path, {}});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run_veldra({{"sigma", "match", "--sigmac", "r.sigmac", "--events", "e.jsonl"}, "", d.path, {}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(R"("n_events":3)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("hits":2,)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("partial_events":2,"first_partial_line":2)"), std::string::npos) << r.out;
  r = run_veldra({{"sigma", "match", "--sigmac", "r.sigmac", "--events", "e.jsonl", "--jsonl"}, "", d.path, {}});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> out = lines_of(r.out);
  ASSERT_EQ(out.size(), 3u) << r.out;
  EXPECT_EQ(out[0].rfind(R"({"event":0,)", 0), 0u) << out[0];
  EXPECT_EQ(out[1].rfind(R"({"event":1,)", 0), 0u) << out[1];
  EXPECT_NE(out[2].find(R"("partial_events":2,"first_partial_event":1}})"), std::string::npos) << out[2];
}

} // namespace
