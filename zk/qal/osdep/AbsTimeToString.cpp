/*
 * Formats a time by building one strftime format and running it over the calendar fields.
 * AbsTimeToString picks the date and time formats, writes the rounded fraction into the time
 * format as literal digits, since standard strftime has no conversion for it, and joins the two. A
 * carry out of the fraction must reach `shown` before the calendar conversion, or the seconds and
 * the fraction would not belong together. Local and UTC conversion share UnixSeconds, which makes
 * the time relative to the Unix epoch.
 */
#include "zk/qal/osdep/AbsTimeToString.h"

#include <clocale>
#include <cstdio>

#include "zk/qal/Exception.h"
#include "zk/qal/IntegerText.h"

namespace zk::qal::osdep {

namespace {

constexpr int32_t kLocalFailedLine = 104;
constexpr int32_t kUtcFailedLine = 143;
constexpr int32_t kTooManyDigitsLine = 558;
constexpr uint32_t kMaxDigits = 6;
constexpr size_t kTextBytes = 512;

time_t UnixSeconds(const AbsTime& time, AbsTime::Rounding mode) {
  return static_cast<time_t>((time - AbsTime::UnixEpoch).toTimeT(mode));
}

struct tm& LocalFields(struct tm& out, const AbsTime& time, AbsTime::Rounding mode) {
  const time_t seconds = UnixSeconds(time, mode);
  if (localtime_r(&seconds, &out) == nullptr)
    exception::ThrowAt<exception::OutOfRange>(ZK_QAL_SOURCE_NAME, kLocalFailedLine);
  return out;
}

struct tm& UtcFields(struct tm& out, const AbsTime& time, AbsTime::Rounding mode) {
  const time_t seconds = UnixSeconds(time, mode);
  if (gmtime_r(&seconds, &out) == nullptr) exception::ThrowAt<exception::OutOfRange>(ZK_QAL_SOURCE_NAME, kUtcFailedLine);
  out.tm_isdst = -1;
  return out;
}

AbsTime::Rounding RoundingFor(bool roundToNearest) {
  return roundToNearest ? AbsTime::Rounding::kNearest : AbsTime::Rounding::kTowardZero;
}

String SeparatorText(int32_t separator) {
  if (separator == kDotSeparator) return String(L".");
  if (separator == kCommaSeparator) return String(L",");
  return GetLocaleDecimalPoint();
}

// The format with `fraction` after every seconds conversion ("%S", "%#S");
// "%%" is a literal percent sign and is passed over.
String WithFraction(const String& format, const String& fraction) {
  String out;
  const wchar_t* p = format.begin();
  const wchar_t* const end = format.end();
  while (p != end) {
    const wchar_t c = *p++;
    out += c;
    // A percent sign at the very end is copied as it is; p == end must be tested before *p is
    // read.
    if (c != L'%' || p == end) continue;
    // Taking both characters keeps the S of "%%S" from being read as part of a conversion.
    if (*p == L'%') {
      out += *p++;
    } else if (*p == L'S') {
      out += *p++;
      out += fraction;
    } else if (*p == L'#' && end - p >= 2 && p[1] == L'S') {
      out += *p++;
      out += *p++;
      out += fraction;
    }
  }
  return out;
}

}  // namespace

struct tm& ToLocalCalendarTime(struct tm& out, const AbsTime& time, bool roundToNearest) {
  return LocalFields(out, time, RoundingFor(roundToNearest));
}

struct tm& ToUtcCalendarTime(struct tm& out, const AbsTime& time, bool roundToNearest) {
  return UtcFields(out, time, RoundingFor(roundToNearest));
}

String GetLocaleDecimalPoint() { return String(std::localeconv()->decimal_point); }

String AbsTimeToString(const AbsTime& time, const wchar_t* dateFormat, const wchar_t* timeFormat,
                       uint32_t digits, int32_t zone, bool timeFirst, const wchar_t* suffix,
                       int32_t separator) {
  // The digit count is checked first, so a bad one throws even for AbsTime::Smallest.
  if (digits > kMaxDigits) exception::ThrowAt<exception::InvalidArgument>(ZK_QAL_SOURCE_NAME, kTooManyDigitsLine);
  if (time == AbsTime::Smallest) return String();

  const String date = dateFormat != nullptr ? String(dateFormat) : GetLocaleDateFormat();
  String clock = timeFormat != nullptr ? String(timeFormat) : GetLocaleTimeFormat();
  if (suffix != nullptr && *suffix != 0 && !clock.empty()) {
    clock += L' ';
    clock += suffix;
  }

  // With fraction digits the whole seconds print as the floor of the time, so
  // that the fraction, which counts up from the floor, completes them (also
  // before 1970).
  const AbsTime::Rounding rounding =
      digits > 0 ? AbsTime::Rounding::kTowardNegative : AbsTime::Rounding::kNearest;
  AbsTime shown = time;
  if (digits > 0 && !clock.empty()) {
    double scale = 1;
    for (uint32_t i = 0; i < digits; ++i) scale *= 10;
    // Adding 0.5 makes the cast below round to nearest. With two digits, 0.256 gives 26.1 and
    // prints 26, while 0.996 gives 100.1, which reaches the scale, so the time moves up by one
    // second and the fraction becomes 00.
    double scaled = 0.5 + time.displayFraction() * scale;
    if (scaled >= scale) {
      shown += AbsTime(1);
      scaled = 0;
    }
    char digitsText[16];
    // Zero padding keeps the place value: a fraction of 0.05 at three digits must print as 050,
    // not 50.
    std::snprintf(digitsText, sizeof digitsText, "%0*u", static_cast<int>(digits),
                  static_cast<unsigned>(scaled));
    String fraction = SeparatorText(separator);
    fraction += digitsText;
    clock = WithFraction(clock, fraction);
  }

  String format = timeFirst ? clock : date;
  const String& second = timeFirst ? date : clock;
  if (!format.empty() && !second.empty()) format += L' ';
  format += second;

  struct tm fields {};
  if (zone == 0) {
    UtcFields(fields, shown, rounding);
  } else {
    LocalFields(fields, shown, rounding);
  }
  const ANSIString narrowFormat(format);
  char text[kTextBytes];
  const size_t length = std::strftime(text, sizeof text, narrowFormat.c_str(), &fields);
  // strftime returns 0 when the text does not fit and leaves the buffer unspecified, so the length
  // alone decides what is read.
  return String(text, static_cast<uint32_t>(length));
}

}  // namespace zk::qal::osdep
