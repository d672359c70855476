// Dates and times of day in the proleptic Gregorian calendar, and the few
// layouts of them this program writes: without the C library's gmtime_r /
// gmtime_s and timegm (not on every system) or its shared broken-down time.
#pragma once

#include <cstdint>
#include <string>

namespace varnok {

// A date and a time of day as a clock reads them.
struct CivilTime {
  int year = 1970;
  int month = 1;  // 1 to 12
  int day = 1;    // 1 to the month's last
  int hour = 0;
  int minute = 0;
  int second = 0;

  bool operator==(const CivilTime&) const = default;
};

// Whether the year, month and day name a date (no 30 February, no month 13).
bool isCivilDate(int year, int month, int day);
// Days from 1970-01-01 to the date, negative before it. `month` must be a
// month; a `day` outside it counts on from the month's first (day 0 is the
// last of the month before).
int64_t daysFromCivil(int year, int month, int day);
// Seconds from 1970-01-01T00:00:00 to `time` read as UTC (daysFromCivil for
// its date, its time of day added as it is).
int64_t secondsFromCivil(const CivilTime& time);
// The UTC date and time of `seconds` since 1970, before 1970 as well.
CivilTime civilFromSeconds(int64_t seconds);

// "2025-03-01T01:30:05" (RFC 3339 without a zone).
std::string formatExtended(const CivilTime& time);
// "20250301T013005" (ISO 8601 basic without a zone).
std::string formatBasic(const CivilTime& time);

// "2025-03-01T01:30:05Z": `seconds` since 1970, UTC.
std::string utcExtended(int64_t seconds);
// "2025-03-01T01:30:05.123456789Z": `nanoseconds` since 1970, UTC, always
// nine decimals (a time before 1970 as well: the second before, then the
// fraction after it).
std::string utcExtendedNanoseconds(int64_t nanoseconds);
// "20250301T013005Z": `seconds` since 1970, UTC.
std::string utcBasic(int64_t seconds);
// "2025-03-01T09:30:05+08:00": `wall`, a local time, with its zone's offset
// from UTC in minutes ("-03:30" west of Greenwich); "Z" for no offset.
std::string extendedWithOffset(const CivilTime& wall, int64_t offsetMinutes);

}  // namespace varnok
