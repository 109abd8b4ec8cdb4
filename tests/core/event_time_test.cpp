// Event times: the forms read, the year of syslog dates, zones, and the ISO
// 8601 UTC text written back.
#include <gtest/gtest.h>

#include <string>

#include "core/event_time.h"

namespace {

std::string iso(double t) {
  char buf[48];
  const size_t n = vdr_format_time(t, buf, sizeof buf);
  return std::string(buf, n);
}

// The time read, written back as ISO 8601 UTC; "-" when it is not read.
std::string read(const char *text, const vdr_time_opts &o) {
  double t;
  return vdr_parse_time(text, o, &t) ? iso(t) : "-";
}

TEST(EventTime, FormsReadAndWrittenBack) {
  vdr_time_opts o;
  o.now = 1797681599; // 2026-12-31T23:59:59Z
  struct {
    const char *text;
    const char *want;
  } cases[] = {
      {"2026-12-10T06:55:46Z", "2026-12-10T06:55:46Z"},
      {"2026-12-10T06:55:46.120+01:00", "2026-12-10T05:55:46.12Z"},
      {"2024-02-29 23:59:59-0130", "2024-03-01T01:29:59Z"},
      {"2026-12-10", "2026-12-10T00:00:00Z"},
      {"2025-02-29T00:00:00Z", "-"},
      {"1765349746", "2025-12-10T06:55:46Z"},
      {"1765349746123", "2025-12-10T06:55:46.123Z"},
      {"Dec 10 06:55:46", "2026-12-10T06:55:46Z"},
      {"dec  1 06:55:46", "2026-12-01T06:55:46Z"},
      {"Jan  1 00:00:01", "2027-01-01T00:00:01Z"}, // nearer than 2026's
      {"Dec 10 6:55:46", "-"},
      {"Dez 10 06:55:46", "-"},
      {"soon", "-"},
      {"", "-"},
  };
  for (const auto &c : cases) EXPECT_EQ(read(c.text, o), c.want) << c.text;

  // --year and --timezone: dates without them take the run's.
  o.year = 2017;
  o.zone_offset = 3600;
  EXPECT_EQ(read("Jan  1 00:00:01", o), "2016-12-31T23:00:01Z");
  EXPECT_EQ(read("2026-12-10T06:55:46", o), "2026-12-10T05:55:46Z");
  EXPECT_EQ(read("2026-12-10T06:55:46Z", o), "2026-12-10T06:55:46Z");

  EXPECT_EQ(iso(-62135596800.0), "0001-01-01T00:00:00Z");
  EXPECT_EQ(iso(253402300799.0), "9999-12-31T23:59:59Z");
  EXPECT_EQ(iso(253402300800.0), "");
  char small[8];
  EXPECT_EQ(vdr_format_time(0, small, sizeof small), 0u);
}

TEST(EventTime, Zones) {
  struct {
    const char *text;
    bool ok;
    long seconds;
  } cases[] = {
      {"UTC", true, 0},        {"Z", true, 0},         {"+01:00", true, 3600},
      {"-0930", true, -34200}, {"+05", true, 18000},   {"+1", false, 0},
      {"+24:00", false, 0},    {"+01:60", false, 0},   {"Europe/Paris", false, 0},
      {"+01:00x", false, 0},
  };
  for (const auto &c : cases) {
    long s = -1;
    EXPECT_EQ(vdr_parse_zone(c.text, &s), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(s, c.seconds) << c.text;
    }
  }
}

} // namespace
