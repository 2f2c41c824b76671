#pragma once
// Calendar fields and text of an AbsTime. Seconds stay 64-bit through the
// calendar conversion, so dates past 2038 format correctly on the 32-bit
// target.
#include <cstdint>
#include <ctime>

#include "zk/qal/AbsTime.h"
#include "zk/qal/String.h"

namespace zk::qal::osdep {

// Fills `out` with the local or UTC calendar fields of the time, rounded to
// the nearest second (halves to even) or truncated toward zero. The UTC form
// sets tm_isdst to -1. exception::OutOfRange when the C library cannot
// convert the time.
struct tm& ToLocalCalendarTime(struct tm& out, const AbsTime& time, bool roundToNearest);
struct tm& ToUtcCalendarTime(struct tm& out, const AbsTime& time, bool roundToNearest);

// The current locale's decimal point (localeconv).
String GetLocaleDecimalPoint();

// Decimal separators for AbsTimeToString; any other value takes the locale's.
inline constexpr int32_t kDotSeparator = 1;
inline constexpr int32_t kCommaSeparator = 2;

// The time as strftime text. A null date or time format takes the locale's
// ("%x" / "%X", setting the process's LC_TIME from the environment). A
// non-empty suffix is appended to a non-empty time format after a space.
// With `digits` (at most 6) above 0 and a non-empty time format, every
// seconds conversion ("%S", "%#S") is followed by the separator and the
// fraction rounded to that many digits, carrying into the next second; the
// whole seconds are then the time's floor, else it is rounded to the nearest
// second. The two formats are joined by a space, the time first when asked.
// `zone` 0 is UTC, anything else local time. AbsTime::Smallest gives "".
// Throws exception::InvalidArgument for more than 6 digits and
// exception::OutOfRange when the calendar conversion fails; a result longer
// than 511 bytes gives "".
String AbsTimeToString(const AbsTime& time, const wchar_t* dateFormat, const wchar_t* timeFormat,
                       uint32_t digits, int32_t zone, bool timeFirst, const wchar_t* suffix,
                       int32_t separator);

}  // namespace zk::qal::osdep
