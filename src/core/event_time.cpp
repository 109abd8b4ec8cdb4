// Event times: reading the forms the pipeline meets, writing ISO 8601 UTC.
#include "core/event_time.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <sys/stat.h>

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads exactly n decimal digits starting at offset at; it fails if they would run past the end or
// any of them is not a digit, and then leaves *out untouched. Example: "2024-…" at 0 with n 4
// gives 2024.
bool digits(std::string_view s, size_t at, size_t n, int *out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[at + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Counting years from March puts any leap day last, so the day of year needs no leap test. Trace
  // 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097+135080-719468 =
  // 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Seconds since the epoch of a wall-clock time without a zone: in the zone
// of the options (a fixed offset, or the named zone set with
// vdr_use_zone_name, whose rules give the offset of that day).
double wall_clock(int64_t y, int mo, int d, int h, int mi, int sec, const vdr_time_opts &o) {
  // A named zone goes through mktime on the TZ set by vdr_use_zone_name; tm_isdst -1 lets the
  // zone's rules pick daylight time for that date.
  if (o.named_zone) {
    struct tm tm = {};
    tm.tm_year = static_cast<int>(y - 1900);
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    tm.tm_isdst = -1;
    return static_cast<double>(mktime(&tm));
  }
  const int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // The offset is local minus UTC, so it is subtracted. Example: 12:00 at offset 3600 gives 11:00
  // UTC.
  return static_cast<double>(days * 86400 + h * 3600 + mi * 60 + sec - o.zone_offset);
}

bool iso8601(std::string_view s, const vdr_time_opts &opts, double *out) {
  int y, mo, d, h = 0, mi = 0, sec = 0;
  if (!digits(s, 0, 4, &y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, &mo) ||
      s[7] != '-' || !digits(s, 8, 2, &d))
    return false;
  // Four digits bound the year at 9999. The day is checked against its month, with February's 29th
  // only in leap years, so 2023-02-29 fails.
  if (y < 1 || mo < 1 || mo > 12 || d < 1) return false;
  static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > mdays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return false;
  size_t i = 10;
  double frac = 0;
  bool zoned = false;
  int64_t offset = 0;
  // After the date only a time may follow, separated by T, t or a blank. Hours and minutes are
  // required; seconds are optional, and a fraction after '.' or ',' is only read after seconds.
  if (i < s.size()) {
    if (s[i] != 'T' && s[i] != 't' && s[i] != ' ') return false;
    ++i;
    if (!digits(s, i, 2, &h) || i + 2 >= s.size() || s[i + 2] != ':' || !digits(s, i + 3, 2, &mi))
      return false;
    i += 5;
    if (i < s.size() && s[i] == ':') {
      if (!digits(s, i + 1, 2, &sec)) return false;
      i += 3;
      if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
        size_t j = i + 1;
        double scale = 0.1;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
          frac += (s[j] - '0') * scale;
          scale /= 10;
          ++j;
        }
        // A fraction separator with no digits after it is rejected.
        if (j == i + 1) return false;
        i = j;
      }
    }
    // Second 60 is allowed for a leap second.
    if (h > 23 || mi > 59 || sec > 60) return false;
    if (i < s.size()) {
      // Z counts only as the very last character.
      if ((s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
        zoned = true;
        ++i;
      } else if (s[i] == '+' || s[i] == '-') {
        const int sign = s[i] == '-' ? -1 : 1;
        int oh, om = 0;
        if (!digits(s, i + 1, 2, &oh)) return false;
        size_t j = i + 3;
        // The offset is +hh or -hh, optionally followed by a colon and two minute digits, and it
        // must end the text.
        if (j < s.size() && s[j] == ':') ++j;
        if (j < s.size()) {
          if (!digits(s, j, 2, &om)) return false;
          j += 2;
        }
        if (j != s.size() || oh > 23 || om > 59) return false;
        // Example: "+02:00" gives 7200, so 12:00+02:00 becomes 10:00 UTC.
        offset = sign * (oh * 3600 + om * 60);
        zoned = true;
        i = j;
      } else {
        return false;
      }
    }
  }
  if (i != s.size()) return false;
  // Without a zone in the text, the options' zone decides. With one, the options are ignored.
  if (!zoned) {
    *out = wall_clock(y, mo, d, h, mi, sec, opts) + frac;
    return true;
  }
  const int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  *out = static_cast<double>(days * 86400 + h * 3600 + mi * 60 + sec - offset) + frac;
  return true;
}


// "Mmm dd hh:mm:ss" (one padding blank before a one-digit day allowed), in
// the year that opts gives or the one nearest to the time of reading.
bool rfc3164(std::string_view s, const vdr_time_opts &opts, double *out) {
  // Month names are packed three letters each. The |0x20 lowercases letters, so "Jan", "jan" and
  // "JAN" all match.
  static const char months[] = "janfebmaraprmayjunjulaugsepoctnovdec";
  if (s.size() < 14 || s[3] != ' ') return false;
  const char name[3] = {static_cast<char>(s[0] | 0x20), static_cast<char>(s[1] | 0x20),
                        static_cast<char>(s[2] | 0x20)};
  int mo = 0;
  for (int m = 0; m < 12 && !mo; ++m)
    if (memcmp(name, months + 3 * m, 3) == 0) mo = m + 1;
  if (!mo) return false;
  size_t i = 4;
  int d;
  // The day may be " 5", "05" or "5". Exactly " hh:mm:ss" must then end the text. Example: "Oct  5
  // 14:03:09" has the day at 5, i becomes 6, and 6+9 equals its length 15.
  if (s[i] == ' ' && digits(s, i + 1, 1, &d)) {
    i += 2;
  } else if (digits(s, i, 2, &d)) {
    i += 2;
  } else if (digits(s, i, 1, &d)) {
    i += 1;
  } else {
    return false;
  }
  int h, mi, sec;
  if (i + 9 != s.size() || s[i] != ' ' || !digits(s, i + 1, 2, &h) || s[i + 3] != ':' ||
      !digits(s, i + 4, 2, &mi) || s[i + 6] != ':' || !digits(s, i + 7, 2, &sec))
    return false;
  if (d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return false;
  auto at = [&](int64_t y) { return wall_clock(y, mo, d, h, mi, sec, opts); };
  // A nonzero year in the options is used as is.
  if (opts.year) {
    *out = at(opts.year);
    return true;
  }
  // The current year is estimated with the mean Gregorian year. The five years around it are
  // tried, and the one whose time lies nearest now wins, the earlier on a tie. So "Dec 31
  // 23:59:59" read on January 1 lands in the previous year.
  const double now = opts.now ? opts.now : static_cast<double>(time(nullptr));
  const int64_t this_year = static_cast<int64_t>(std::floor(now / 86400 / 365.2425)) + 1970;
  double best = 0, best_gap = -1;
  for (int64_t y = this_year - 2; y <= this_year + 2; ++y) {
    const double t = at(y), gap = std::fabs(t - now);
    if (best_gap < 0 || gap < best_gap) {
      best = t;
      best_gap = gap;
    }
  }
  *out = best;
  return true;
}

} // namespace

bool vdr_parse_time(std::string_view text, const vdr_time_opts &opts, double *out) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (text.empty() || text.size() > 64) return false;
  double t;
  // Ten or more characters with '-' at index 4 are read as ISO 8601. A leading ASCII letter means
  // the syslog form; the test skips the six characters between 'Z' and 'a'. Anything else must be
  // a number.
  if (text.size() >= 10 && text[4] == '-') {
    if (!iso8601(text, opts, &t)) return false;
  } else if (text[0] >= 'A' && text[0] <= 'z' && !(text[0] > 'Z' && text[0] < 'a')) {
    if (!rfc3164(text, opts, &t)) return false;
  } else {
    // 65 bytes hold the longest accepted text of 64 characters plus its terminator. strtod must
    // consume all of it, and infinities and NaN are rejected.
    char buf[65];
    memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    char *end = nullptr;
    t = strtod(buf, &end);
    if (end != buf + text.size() || !std::isfinite(t)) return false;
    // A magnitude of 1e11 or more is taken as milliseconds. Example: 1700000000000 becomes
    // 1700000000.
    if (std::fabs(t) >= 1e11) t /= 1000; // milliseconds
  }
  // Years 1 to 9999.
  if (!(t >= -62135596800.0 && t <= 253402300799.999)) return false;
  *out = t;
  return true;
}

size_t vdr_format_time(double t, char *buf, size_t cap) {
  // Returns 0 both for a time outside years 1 to 9999 and for a buffer too small.
  if (!(t >= -62135596800.0 && t <= 253402300799.999)) return 0;
  const double whole = std::floor(t);
  // Rounding can reach a full second, which is carried over. Example: 5.9999996 gives usec
  // 1000000, so the result is secs 6 and usec 0.
  long usec = std::lround((t - whole) * 1e6);
  int64_t secs = static_cast<int64_t>(whole);
  if (usec >= 1000000) {
    usec -= 1000000;
    ++secs;
  }
  // Division rounds toward minus infinity so that sod stays in 0..86399. Example: secs -1 gives
  // days -1 and sod 86399, which is 1969-12-31T23:59:59.
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  const int64_t sod = secs - days * 86400;
  // Civil date from days since 1970-01-01.
  days += 719468;
  // This is the inverse of days_from_civil. Days are shifted to count from 0000-03-01 and split
  // into 400-year eras of 146097 days; the month then follows from the 153-days-per-five-months
  // pattern.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the year after the March-based one.
  const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
  // "YYYY-MM-DDThh:mm:ss" then ".ffffff" (trailing zeros cut) and "Z".
  char tmp[40];
  auto two = [](char *w, unsigned v) {
    w[0] = static_cast<char>('0' + v / 10);
    w[1] = static_cast<char>('0' + v % 10);
  };
  two(tmp, static_cast<unsigned>(y / 100));
  two(tmp + 2, static_cast<unsigned>(y % 100));
  tmp[4] = '-';
  two(tmp + 5, m);
  tmp[7] = '-';
  two(tmp + 8, d);
  tmp[10] = 'T';
  two(tmp + 11, static_cast<unsigned>(sod / 3600));
  tmp[13] = ':';
  two(tmp + 14, static_cast<unsigned>(sod / 60 % 60));
  tmp[16] = ':';
  two(tmp + 17, static_cast<unsigned>(sod % 60));
  size_t n = 19;
  // Digits are written from tenths downward and stop once the remainder is zero. Example: usec
  // 250000 gives ".25".
  if (usec) {
    tmp[n++] = '.';
    long div = 100000;
    for (long rest = usec; rest && div; div /= 10) {
      tmp[n++] = static_cast<char>('0' + rest / div);
      rest %= div;
    }
  }
  tmp[n++] = 'Z';
  // The terminator needs room too. The returned length leaves it out and is at most 27.
  if (n + 1 > cap) return 0;
  memcpy(buf, tmp, n);
  buf[n] = '\0';
  return n;
}

bool vdr_parse_zone(std::string_view z, long *seconds) {
  // Apart from these three spellings, only +hh, +hhmm and +hh:mm (or with '-') are accepted.
  // Example: "-05:30" gives -19800, while "+05:" fails.
  if (z == "UTC" || z == "Z" || z == "utc") {
    *seconds = 0;
    return true;
  }
  if (z.size() < 3 || (z[0] != '+' && z[0] != '-')) return false;
  int h, m = 0;
  if (!digits(z, 1, 2, &h)) return false;
  size_t i = 3;
  if (i < z.size() && z[i] == ':') ++i;
  if (i < z.size()) {
    if (!digits(z, i, 2, &m) || i + 2 != z.size()) return false;
  } else if (i != 3) {
    return false;
  }
  if (h > 23 || m > 59) return false;
  *seconds = (z[0] == '-' ? -1 : 1) * (h * 3600L + m * 60L);
  return true;
}

bool vdr_use_zone_name(const char *name) {
  // Empty names, absolute paths and names containing ".." are refused. The name must be a regular
  // file under TZDIR or the default directory. TZ is then set for the whole process, and mktime in
  // wall_clock follows it.
  if (!name || !*name || name[0] == '/' || strstr(name, "..")) return false;
  const char *dir = getenv("TZDIR");
  const std::string path = std::string(dir && *dir ? dir : "/usr/share/zoneinfo") + "/" + name;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (setenv("TZ", name, 1) != 0) return false;
  tzset();
  return true;
}
