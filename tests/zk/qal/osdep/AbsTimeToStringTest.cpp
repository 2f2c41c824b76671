/*
 * Checks how a time becomes text and calendar fields: choice and order of formats, rounding of the
 * seconds, separators, locale defaults and refused input. Most cases go through Utc, which calls
 * AbsTimeToString and hands back a std::wstring to compare. Unix builds the input from seconds
 * since 1970 and a 64-bit binary fraction. Some tests change the environment or the C locale,
 * which belong to the whole process, and set them back to a plain state afterwards.
 */
#include "zk/qal/osdep/AbsTimeToString.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "zk/qal/Exception.h"

namespace zk::qal::osdep {
namespace {

// A fraction counts units of 2^-64 second, so 2^63 is half a second and 2^62 a quarter.
constexpr uint64_t kHalf = uint64_t{1} << 63;
constexpr uint64_t kQuarter = uint64_t{1} << 62;

// 2001-02-03 04:05:06 UTC.
constexpr int64_t kUnixSample = 981173106;

// AbsTime counts from the start of 1904, as the zero case in the table shows, so Unix seconds have
// to be shifted by UnixEpoch. The fraction always adds: -1 second and a half is 23:59:59.5 on the
// last day of 1969.
AbsTime Unix(int64_t seconds, uint64_t fraction = 0) {
  return AbsTime::FromParts(seconds, fraction) + AbsTime::UnixEpoch;
}

uint64_t FractionOf(double x) { return AbsTime::FromDouble(x).fractionBits(); }

std::wstring Utc(const AbsTime& t, const wchar_t* date, const wchar_t* time, uint32_t digits,
                 bool timeFirst = false, const wchar_t* suffix = nullptr, int32_t separator = kDotSeparator) {
  const String s = AbsTimeToString(t, date, time, digits, 0, timeFirst, suffix, separator);
  return std::wstring(s.begin(), s.end());
}

TEST(AbsTimeToStringTest, FormatsInUtc) {
  const AbsTime t = Unix(kUnixSample);
  struct Case {
    AbsTime time;
    const wchar_t* date;
    const wchar_t* clock;
    uint32_t digits;
    const wchar_t* expected;
  };
  // With a clock format and 0 digits the time is rounded to whole seconds, and the carry runs
  // through all fields: half a second before 1970 prints as the first second of 1970. With digits,
  // the rounding happens at the last digit, so 0.9996 in three digits becomes 1.000 and moves 06
  // to 07.
  const Case cases[] = {
      {t, L"%Y-%m-%d", L"%H:%M:%S", 0, L"2001-02-03 04:05:06"},
      {t, L"%Y%m%d", L"", 0, L"20010203"},
      {t, L"", L"%H:%M:%S", 0, L"04:05:06"},
      {t, L"[%m/%d/%Y", L"%H:%M:%S]", 0, L"[02/03/2001 04:05:06]"},
      {Unix(kUnixSample, kQuarter), L"", L"%H:%M:%S", 3, L"04:05:06.250"},
      {Unix(kUnixSample, FractionOf(0.9996)), L"", L"%H:%M:%S", 3, L"04:05:07.000"},  // rounds into the next second
      {Unix(kUnixSample, FractionOf(0.9996)), L"", L"%H:%M:%S", 0, L"04:05:07"},
      {Unix(kUnixSample, kHalf), L"", L"%H:%M:%S", 0, L"04:05:06"},   // tie to even
      {Unix(kUnixSample + 1, kHalf), L"", L"%H:%M:%S", 0, L"04:05:08"},
      {Unix(kUnixSample, FractionOf(0.75)), L"%d", L"%H:%M:%S", 1, L"03 04:05:06.8"},
      {Unix(kUnixSample, FractionOf(0.000042)), L"", L"%S", 6, L"06.000042"},
      {Unix(kUnixSample, kQuarter), L"", L"%H:%M", 3, L"04:05"},      // no seconds: no fraction
      {Unix(kUnixSample, kQuarter), L"", L"%S|%#S|%%S", 2, L"06.25|06.25|%S"},
      {Unix(kUnixSample, FractionOf(0.75)), L"%Y", L"", 2, L"2001"},  // date only: truncated
      {Unix(-1, kHalf), L"%Y-%m-%d", L"%H:%M:%S", 3, L"1969-12-31 23:59:59.500"},
      {Unix(-1, kHalf), L"%Y-%m-%d", L"%H:%M:%S", 0, L"1970-01-01 00:00:00"},
      {Unix(4102444800), L"%Y-%m-%d", L"%H:%M:%S", 0, L"2100-01-01 00:00:00"},  // past 2038
      {AbsTime(0u), L"%Y-%m-%d", L"%H:%M:%S", 0, L"1904-01-01 00:00:00"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Utc(c.time, c.date, c.clock, c.digits), c.expected) << "format " << std::wstring(c.clock);
}

TEST(AbsTimeToStringTest, OrderSuffixAndSeparators) {
  const AbsTime t = Unix(kUnixSample, kQuarter);
  EXPECT_EQ(Utc(t, L"%d", L"%H:%M", 0, true), L"04:05 03");
  EXPECT_EQ(Utc(t, L"%d", L"%H:%M", 0, false, L"UTC"), L"03 04:05 UTC");
  EXPECT_EQ(Utc(t, L"%d", L"", 0, false, L"UTC"), L"03") << "no time format: no suffix";
  // A quarter second is 2.5 tenths and prints as 3, so this tie goes up, unlike the whole-second
  // ties above, which go to the even second.
  EXPECT_EQ(Utc(t, L"", L"%S", 1, false, nullptr, kCommaSeparator), L"06,3");
  // Fixes the locale's decimal point as '.', since separator 0 takes the point from the locale.
  std::setlocale(LC_NUMERIC, "C");
  EXPECT_EQ(Utc(t, L"", L"%S", 1, false, nullptr, 0), L"06.3") << "the locale's point";
  EXPECT_EQ(std::wstring(GetLocaleDecimalPoint().c_str()), L".");
}

TEST(AbsTimeToStringTest, DefaultFormatsAreTheLocales) {
  // LC_ALL overrides the other locale variables, so null formats give the C locale's
  // month/day/year and 24-hour clock on any machine.
  setenv("LC_ALL", "C", 1);
  const AbsTime t = Unix(kUnixSample);
  EXPECT_EQ(Utc(t, nullptr, nullptr, 0), L"02/03/01 04:05:06");
  unsetenv("LC_ALL");
  // Keeps later tests in this process independent of the time locale used here.
  std::setlocale(LC_TIME, "C");
}

TEST(AbsTimeToStringTest, BadArgumentsAndTheNoTimeValue) {
  try {
    // Six digits is the most that is accepted.
    Utc(Unix(kUnixSample), L"%Y", L"%S", 7);
    ADD_FAILURE() << "seven digits accepted";
  } catch (const exception::InvalidArgument& e) {
    EXPECT_EQ(e.line(), 558);
  }
  // Smallest stands for no time at all and gives an empty text, with given formats as well as with
  // default ones.
  EXPECT_EQ(Utc(AbsTime::Smallest, L"%Y", L"%S", 3), L"");
  EXPECT_EQ(Utc(AbsTime::Smallest, nullptr, nullptr, 0), L"");
  // A result that does not fit the text buffer is empty, not cut.
  const std::wstring longFormat(600, L'x');
  EXPECT_EQ(Utc(Unix(kUnixSample), longFormat.c_str(), L"", 0), L"");
}

TEST(AbsTimeToStringTest, CalendarFields) {
  struct tm fields {};
  // One unit above a half is no tie, so rounding must give 7 where truncation gives 6.
  ToUtcCalendarTime(fields, Unix(kUnixSample, kHalf + 1), false);
  EXPECT_EQ(fields.tm_sec, 6);
  EXPECT_EQ(fields.tm_isdst, -1);
  ToUtcCalendarTime(fields, Unix(kUnixSample, kHalf + 1), true);
  EXPECT_EQ(fields.tm_sec, 7);
  // tm_year counts from 1900 and tm_mon from 0, so 101 and 1 mean February 2001.
  EXPECT_EQ(fields.tm_year, 101);
  EXPECT_EQ(fields.tm_mon, 1);
  EXPECT_EQ(fields.tm_mday, 3);

  // Makes local time equal to UTC, so the expected hour holds on any machine. tzset makes the C
  // library take up the changed variable, both here and after it is removed. The local conversion
  // sets tm_isdst to 0, where the UTC one leaves -1.
  setenv("TZ", "UTC", 1);
  tzset();
  ToLocalCalendarTime(fields, Unix(kUnixSample), false);
  EXPECT_EQ(fields.tm_hour, 4);
  EXPECT_EQ(fields.tm_min, 5);
  EXPECT_EQ(fields.tm_isdst, 0);
  unsetenv("TZ");
  tzset();

  // Beyond what the C library's calendar can hold.
  try {
    // About 4.6 x 10^18 seconds are some 146 billion years, more than the int in tm_year can
    // count. The UTC and the local conversion report different line numbers, which tells them
    // apart.
    ToUtcCalendarTime(fields, AbsTime::FromParts(INT64_MAX / 2, 0), false);
    ADD_FAILURE() << "converted a time far beyond any calendar";
  } catch (const exception::OutOfRange& e) {
    EXPECT_EQ(e.line(), 143);
  }
  try {
    ToLocalCalendarTime(fields, AbsTime::FromParts(INT64_MAX / 2, 0), false);
    ADD_FAILURE() << "converted a time far beyond any calendar";
  } catch (const exception::OutOfRange& e) {
    EXPECT_EQ(e.line(), 104);
  }
}

}  // namespace
}  // namespace zk::qal::osdep
