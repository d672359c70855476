/*
 * Converts between calendar fields and counts since 1970 with std::chrono, and prints the fields
 * with snprintf. The utc functions chain civilFromSeconds with one of the two format functions and
 * append Z, while extendedWithOffset prints the fields it is given unshifted. Only isCivilDate
 * validates, so a date that may not exist has to go through it first.
 */
#include "base/calendar.h"

#include <chrono>
#include <cstdio>

namespace varnok {
namespace {

std::chrono::year_month_day civilDate(int year, int month, int day) {
  return std::chrono::year_month_day(std::chrono::year(year),
                                     std::chrono::month(static_cast<unsigned>(month)),
                                     std::chrono::day(static_cast<unsigned>(day)));
}

}  // namespace

bool isCivilDate(int year, int month, int day) {
  // The range tests come before the conversion because chrono's month and day hold only small
  // values: one beyond 255 would be stored as an unspecified value that ok() might accept.
  return day >= 1 && day <= 31 && month >= 1 && month <= 12 && civilDate(year, month, day).ok();
}

int64_t daysFromCivil(int year, int month, int day) {
  using namespace std::chrono;
  // From the month's first, so that a day outside the month counts on.
  const sys_days first(civilDate(year, month, 1));
  // Day 0 of March 2024 gives the first of March, 19783, minus one: 19782, which is 29 February.
  return first.time_since_epoch().count() + (day - 1);
}

int64_t secondsFromCivil(const CivilTime& time) {
  return daysFromCivil(time.year, time.month, time.day) * 86400 + time.hour * 3600 +
         time.minute * 60 + time.second;
}

CivilTime civilFromSeconds(int64_t seconds) {
  using namespace std::chrono;
  const sys_seconds at{std::chrono::seconds(seconds)};
  // floor, not truncation, keeps the time of day non-negative: -1 falls on day -1 with 86399
  // seconds left, which is 1969-12-31T23:59:59.
  const sys_days day = floor<days>(at);
  const year_month_day date(day);
  const hh_mm_ss<std::chrono::seconds> time(at - day);
  return CivilTime{static_cast<int>(date.year()),
                   static_cast<int>(static_cast<unsigned>(date.month())),
                   static_cast<int>(static_cast<unsigned>(date.day())),
                   static_cast<int>(time.hours().count()),
                   static_cast<int>(time.minutes().count()),
                   static_cast<int>(time.seconds().count())};
}

std::string formatExtended(const CivilTime& time) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", time.year, time.month,
                time.day, time.hour, time.minute, time.second);
  return text;
}

std::string formatBasic(const CivilTime& time) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d", time.year, time.month, time.day,
                time.hour, time.minute, time.second);
  return text;
}

std::string utcExtended(int64_t seconds) { return formatExtended(civilFromSeconds(seconds)) + "Z"; }

std::string utcExtendedNanoseconds(int64_t nanoseconds) {
  // Floor division: a time before 1970 still has a fraction in [0, 1 s).
  int64_t seconds = nanoseconds / 1000000000;
  int64_t rest = nanoseconds % 1000000000;
  // -1 ns divides to 0 seconds, rest -1, and becomes second -1 with 999999999 ns.
  if (rest < 0) {
    rest += 1000000000;
    --seconds;
  }
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(rest));
  return formatExtended(civilFromSeconds(seconds)) + fraction + "Z";
}

std::string utcBasic(int64_t seconds) { return formatBasic(civilFromSeconds(seconds)) + "Z"; }

std::string extendedWithOffset(const CivilTime& wall, int64_t offsetMinutes) {
  const std::string out = formatExtended(wall);
  if (offsetMinutes == 0) return out + "Z";
  // Sign and size are printed apart: -210 gives -03:30, and -30 keeps its minus as -00:30 although
  // its hours are zero.
  const int64_t magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  char text[32];
  std::snprintf(text, sizeof text, "%c%02d:%02d", offsetMinutes < 0 ? '-' : '+',
                static_cast<int>(magnitude / 60), static_cast<int>(magnitude % 60));
  return out + text;
}

}  // namespace varnok
