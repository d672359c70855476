// The calendar: dates from seconds and back, and the layouts of times the
// ledger, the signer and the history write.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "base/calendar.h"

namespace varnok {
namespace {

// Checks the calendar functions against tables of known values, chosen around the places where
// date arithmetic tends to break: times before 1970, century years, the 32-bit limit and the ends
// of the 64-bit range. Seconds are also converted to a date and back, so the two directions must
// agree with each other as well as with the table. The remaining tests cover nanoseconds, the
// validity of dates, day counts and offsets from UTC.
TEST(Calendar, SecondsToDatesAndBack) {
  struct Case {
    const char* name;
    int64_t seconds;
    const char* extended;  // utcExtended
    const char* basic;     // utcBasic
  };
  // Negative times must round down, not toward zero: -1 is day -1 at second 86399, hence 23:59:59
  // on 31 December, and -86401 is day -2 at that same second.
  const Case cases[] = {
      {"epoch", 0, "1970-01-01T00:00:00Z", "19700101T000000Z"},
      {"a second before", -1, "1969-12-31T23:59:59Z", "19691231T235959Z"},
      {"end of the first day", 86399, "1970-01-01T23:59:59Z", "19700101T235959Z"},
      {"two days before, less a second", -86401, "1969-12-30T23:59:59Z", "19691230T235959Z"},
      {"leap day of a 400th year", 951782400, "2000-02-29T00:00:00Z", "20000229T000000Z"},
      {"after it", 951868800, "2000-03-01T00:00:00Z", "20000301T000000Z"},
      {"1900 has no leap day", -2203891200, "1900-03-01T00:00:00Z", "19000301T000000Z"},
      {"nor has 2100", 4107542400, "2100-03-01T00:00:00Z", "21000301T000000Z"},
      {"last second of 32 bits", 2147483647, "2038-01-19T03:14:07Z", "20380119T031407Z"},
      {"first past 32 bits", 2147483648, "2038-01-19T03:14:08Z", "20380119T031408Z"},
      {"a time of the service", 1702743657, "2023-12-16T16:20:57Z", "20231216T162057Z"},
      {"year 9999", 253402300799, "9999-12-31T23:59:59Z", "99991231T235959Z"},
      {"year 1", -62135596800, "0001-01-01T00:00:00Z", "00010101T000000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utcExtended(c.seconds), c.extended);
    EXPECT_EQ(utcBasic(c.seconds), c.basic);
    EXPECT_EQ(secondsFromCivil(civilFromSeconds(c.seconds)), c.seconds);
  }
}

TEST(Calendar, NanosecondsKeepNineDecimalsBeforeAndAfter1970) {
  struct Case {
    int64_t nanoseconds;
    const char* want;
  };
  // Here too the seconds round down and the fraction stays positive: -1000000001 is second -2 plus
  // 999999999 ns, so it ends in 58.999999999. The smallest value has no positive counterpart in 64
  // bits, so code that negates its input first would overflow on it.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000000000Z"},
      {1, "1970-01-01T00:00:00.000000001Z"},
      {999999999, "1970-01-01T00:00:00.999999999Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {-1000000000, "1969-12-31T23:59:59.000000000Z"},
      {-1000000001, "1969-12-31T23:59:58.999999999Z"},
      {1740792605123456789, "2025-03-01T01:30:05.123456789Z"},
      {std::numeric_limits<int64_t>::max(), "2262-04-11T23:47:16.854775807Z"},
      {std::numeric_limits<int64_t>::min(), "1677-09-21T00:12:43.145224192Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nanoseconds);
    EXPECT_EQ(utcExtendedNanoseconds(c.nanoseconds), c.want);
  }
}

TEST(Calendar, DatesThatExistAndDaysCountedOn) {
  struct Case {
    int year, month, day;
    bool exists;
  };
  // Year 0 is accepted, while month 0 and day 0 are not. Of the century years, 2000 has a 29
  // February because 400 divides it, and 1900 has none.
  const Case cases[] = {
      {2024, 2, 29, true}, {2023, 2, 29, false}, {2000, 2, 29, true}, {1900, 2, 29, false},
      {2025, 4, 30, true}, {2025, 4, 31, false}, {2025, 12, 31, true}, {2025, 13, 1, false},
      {2025, 0, 1, false}, {2025, 1, 0, false},  {2025, 1, 300, false}, {0, 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.year) + "-" + std::to_string(c.month) + "-" +
                 std::to_string(c.day));
    EXPECT_EQ(isCivilDate(c.year, c.month, c.day), c.exists);
  }
  EXPECT_EQ(daysFromCivil(1970, 1, 1), 0);
  EXPECT_EQ(daysFromCivil(2024, 2, 29), 19782);
  // The same day as in the seconds table: -25508 times 86400 is -2203891200.
  EXPECT_EQ(daysFromCivil(1900, 3, 1), -25508);
  // A day outside the month counts on from its first, as a broken-down time
  // the C library did not fill in would give.
  EXPECT_EQ(daysFromCivil(1970, 1, 0), -1);
  // 1 February plus 28 days is 1 March in 2023. The count does not refuse such a date, so a caller
  // that needs a real one has to ask isCivilDate.
  EXPECT_EQ(daysFromCivil(2023, 2, 29), daysFromCivil(2023, 3, 1));
}

TEST(Calendar, LocalTimesCarryTheirOffset) {
  // The wall time is already local: the offset is only written after it and never shifts the
  // digits.
  const CivilTime wall{2025, 3, 1, 9, 30, 5};
  struct Case {
    int64_t offsetMinutes;
    const char* want;
  };
  // Hours and minutes come from the size of the offset and the sign is written separately: -210 is
  // 3 times 60 plus 30, so -03:30. Offset 0 is written as Z, not +00:00.
  const Case cases[] = {
      {0, "2025-03-01T09:30:05Z"},       {480, "2025-03-01T09:30:05+08:00"},
      {330, "2025-03-01T09:30:05+05:30"}, {-210, "2025-03-01T09:30:05-03:30"},
      {840, "2025-03-01T09:30:05+14:00"}, {-720, "2025-03-01T09:30:05-12:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offsetMinutes);
    EXPECT_EQ(extendedWithOffset(wall, c.offsetMinutes), c.want);
  }
  // Without an offset, neither layout adds a suffix, not even Z, so the text alone does not tell
  // which zone it is in.
  EXPECT_EQ(formatExtended(wall), "2025-03-01T09:30:05");
  EXPECT_EQ(formatBasic(wall), "20250301T093005");
}

}  // namespace
}  // namespace varnok
