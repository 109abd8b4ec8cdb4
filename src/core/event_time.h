// Event times as the pipeline writes and reads them: ISO 8601 dates, RFC 3164
// syslog dates (no year, no zone) and epoch seconds or milliseconds, turned
// into seconds since the epoch, and written back as ISO 8601 UTC.
#pragma once

#include <cstddef>
#include <string_view>

struct vdr_time_opts {
  // The year of dates that carry none; 0: the year that puts the date
  // nearest to `now` (the time of reading).
  int year = 0;
  // Seconds east of UTC of dates that carry no zone; with named_zone, the
  // rules of the zone vdr_use_zone_name set give the offset of each date.
  long zone_offset = 0;
  bool named_zone = false;
  double now = 0; // seconds since the epoch; 0: the clock when the date is read
};

// Parses an event time: ISO 8601 (date, optional time with fraction, "Z" or
// an offset), an RFC 3164 date ("Dec 10 06:55:46", "Jan  5 00:00:01"), or
// epoch seconds or milliseconds (a number of 1e11 or more is taken as
// milliseconds). False for anything else, or a time outside the years 1 to
// 9999.
bool vdr_parse_time(std::string_view text, const vdr_time_opts &opts, double *out);

// Writes t as ISO 8601 UTC ("2026-12-10T06:55:46Z", with a fraction of up to
// six digits when t has one) into buf; the length, or 0 when it does not fit
// or t is outside the years 1 to 9999.
size_t vdr_format_time(double t, char *buf, size_t cap);

// "UTC", "Z", or an offset "+HH:MM", "+HHMM", "+HH" (or "-"): the seconds
// east of UTC; false for anything else.
bool vdr_parse_zone(std::string_view text, long *seconds);

// Makes the named zone ("Europe/Paris", from the zone database in $TZDIR or
// /usr/share/zoneinfo) the process's local zone, the one dates without a
// zone are read in with vdr_time_opts::named_zone. Call it before threads
// start. False when there is no such zone.
bool vdr_use_zone_name(const char *name);
