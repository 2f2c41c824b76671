/*
 * Converts between narrow, wide and UTF-16LE text through iconv, putting a question mark where
 * iconv cannot convert. The public functions work out the room, then call one of two helpers that
 * open a converter for that single call and run it over the bytes. The "Into" forms and the
 * functions they call write into the caller's buffer without a terminator. The pointer-returning
 * forms allocate a terminated buffer that the caller must release with delete[].
 */
#include "zk/qal/IConv.h"

#include <iconv.h>

#include <cstring>
#include <memory>

#include "zk/qal/Exception.h"
#include "zk/qal/NumericCast.h"
#include "zk/qal/SafeInteger.h"

namespace zk::qal::osdep::IConv {

namespace {

constexpr const char* kWide = "wchar_t";
constexpr const char* kUtf16 = "UTF-16LE";
constexpr int32_t kNoConverterLine = 71;

class Converter {
 public:
  // iconv_open takes the target encoding before the source. When this constructor throws, the
  // destructor does not run, so iconv_close is never given the failed handle.
  Converter(const char* target, const char* source) : handle_(::iconv_open(target, source)) {
    if (handle_ == reinterpret_cast<iconv_t>(-1)) ZK_QAL_THROW_AT(exception::InvalidLocale, kNoConverterLine);
  }
  ~Converter() { ::iconv_close(handle_); }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Converts the bytes [in, in + inLeft) into [out, out + outLeft), both
  // advanced. Whatever iconv cannot take while input and room remain becomes
  // one replacement unit for one skipped input unit.
  void run(const char*& in, std::size_t& inLeft, std::size_t inUnit, char*& out,
           std::size_t& outLeft, const void* replacement, std::size_t outUnit) {
    while (inLeft > 0 && outLeft > 0) {
      // iconv's signature wants a non-const input pointer, though it only reads the input.
      char* source = const_cast<char*>(in);
      const std::size_t result = ::iconv(handle_, &source, &inLeft, &out, &outLeft);
      in = source;
      // Success means all input was taken, so the loop condition then ends the loop. On failure
      // iconv has already advanced the pointers and counts past what it did convert.
      if (result != static_cast<std::size_t>(-1)) continue;
      if (inLeft == 0 || outLeft < outUnit) break;
      std::memcpy(out, replacement, outUnit);
      out += outUnit;
      outLeft -= outUnit;
      // The skip is limited to what is left, since a cut-off last unit would otherwise make inLeft
      // wrap around. With one-byte input units, an invalid byte between 'a' and 'b' gives "a?b".
      const std::size_t skip = inLeft < inUnit ? inLeft : inUnit;
      in += skip;
      inLeft -= skip;
    }
  }

 private:
  iconv_t handle_;
};

// Each replacement is stored in its target's own form, and the outUnit passed with it must equal
// its size, as that many bytes are copied. The UTF-16LE one has its low byte first.
const wchar_t kWideQuestion = L'?';
const char kNarrowQuestion = '?';
const unsigned char kUtf16Question[2] = {'?', 0};

// Narrow (or UTF-16LE) bytes to wide units; returns one past the last written.
wchar_t* NarrowToWide(const char* first, std::size_t bytes, const char* encoding,
                      std::size_t inUnit, wchar_t* out, wchar_t* outEnd) {
  Converter converter(kWide, encoding);
  char* o = reinterpret_cast<char*>(out);
  // iconv counts bytes, so room for 3 wide units of 4 bytes is passed as 12.
  std::size_t room = static_cast<std::size_t>(outEnd - out) * sizeof(wchar_t);
  converter.run(first, bytes, inUnit, o, room, &kWideQuestion, sizeof(wchar_t));
  return reinterpret_cast<wchar_t*>(o);
}

// Wide units to narrow (or UTF-16LE) bytes; returns one past the last written.
char* WideToNarrow(const wchar_t* first, const wchar_t* last, const char* encoding, char* out,
                   std::size_t room, const void* replacement, std::size_t outUnit) {
  Converter converter(encoding, kWide);
  const char* in = reinterpret_cast<const char*>(first);
  std::size_t bytes = static_cast<std::size_t>(last - first) * sizeof(wchar_t);
  converter.run(in, bytes, sizeof(wchar_t), out, room, replacement, outUnit);
  return out;
}

}  // namespace

uint32_t MultiByteInputSize(const char* first, const char* last, const char*) {
  return RangeSize(first, last);
}

uint32_t WideInputSize(const wchar_t* first, const wchar_t* last, const char*) {
  // WideToMultiByte also uses this byte count as its output room. With a 4-byte wchar_t that
  // allows 4 bytes per character, the most UTF-8 needs.
  return SafeInteger::multiply(RangeSize(first, last), sizeof(wchar_t));
}

void ConvertMultiByteToWide(const char* first, const char* last, const char* encoding,
                            wchar_t* out, wchar_t*& outEnd) {
  // outEnd works both ways: on entry it marks the end of the room, on return one past the last
  // unit written.
  outEnd = NarrowToWide(first, RangeSize(first, last), encoding, 1, out, outEnd);
}

uint32_t MultiByteToWideInto(const char* first, const char* last, const char* encoding,
                             wchar_t* out, wchar_t*& outEnd) {
  ConvertMultiByteToWide(first, last, encoding, out, outEnd);
  return static_cast<uint32_t>(outEnd - out);
}

void ConvertWideToMultiByte(const wchar_t* first, const wchar_t* last, char* out, char*& outEnd,
                            const char* encoding) {
  RangeSize(first, last);
  outEnd = WideToNarrow(first, last, encoding, out, static_cast<std::size_t>(outEnd - out),
                        &kNarrowQuestion, 1);
}

uint32_t WideToMultiByteInto(const wchar_t* first, const wchar_t* last, const char* encoding,
                             char* out, char*& outEnd) {
  ConvertWideToMultiByte(first, last, out, outEnd, encoding);
  return static_cast<uint32_t>(outEnd - out);
}

wchar_t* MultiByteToWide(const char* first, const char* last, const char* encoding) {
  // An empty range still gives an allocated terminator, so callers can release every result the
  // same way. Two null pointers also end here.
  if (first == last) return new wchar_t[1]{0};
  const uint32_t n = RangeSize(first, last);
  const uint32_t units = SafeInteger::add(n, 1);
  SafeInteger::multiply(units, sizeof(wchar_t));
  // The unique_ptr frees the buffer if opening the converter throws.
  std::unique_ptr<wchar_t[]> text(new wchar_t[units]);
  // Only n of the n + 1 units are offered to the converter, which keeps one for the terminator. A
  // wide unit takes at least one input byte, so n is enough.
  wchar_t* end = text.get() + n;
  ConvertMultiByteToWide(first, last, encoding, text.get(), end);
  *end = 0;
  return text.release();
}

wchar_t* MultiByteToWide(const char* text, int32_t limit, const char* encoding) {
  // Returns before the text is looked at, so the pointer may be null when the limit is zero or
  // negative.
  if (limit <= 0) return new wchar_t[1]{0};
  // The text ends at its first zero byte or at the limit, whichever comes first; the bytes 'a',
  // 'b', 0, 'c' with limit 4 convert as "ab".
  const void* zero = std::memchr(text, 0, static_cast<std::size_t>(limit));
  const char* last = zero != nullptr ? static_cast<const char*>(zero) : text + limit;
  return MultiByteToWide(text, last, encoding);
}

char* WideToMultiByte(const wchar_t* first, const wchar_t* last, const char* encoding) {
  if (first == last) return new char[1]{0};
  const uint32_t bytes = WideInputSize(first, last, encoding);
  std::unique_ptr<char[]> text(new char[SafeInteger::add(bytes, 1)]);
  char* end = text.get() + bytes;
  ConvertWideToMultiByte(first, last, text.get(), end, encoding);
  *end = 0;
  return text.release();
}

char* WideToMultiByte(const wchar_t* text, const char* encoding) {
  // wcslen requires a non-null, zero-terminated text.
  return WideToMultiByte(text, text + std::wcslen(text), encoding);
}

String Utf16LEToWide(const char* first, const char* last) {
  const uint32_t bytes = RangeSize(first, last);
  // Two input bytes yield at most one wide unit, so half the byte count is enough room.
  String text(bytes / 2, L'\0');
  wchar_t* end = NarrowToWide(first, bytes, kUtf16, 2, text.begin(), text.end());
  // Cuts the part that was not written. With a 4-byte wchar_t, a surrogate pair takes 4 bytes and
  // reserves 2 units but fills only one.
  text.erase(static_cast<uint32_t>(end - text.begin()), String::npos, true);
  return text;
}

uint32_t Utf16LESize(const String& text) {
  // One wide unit becomes at most 4 bytes of UTF-16LE, a surrogate pair, so 8 bytes per unit
  // cannot run out. The size is found by converting into a scratch buffer and counting.
  const uint32_t room = SafeInteger::multiply(text.size(), 8);
  std::unique_ptr<char[]> scratch(new char[room]);
  const char* end =
      WideToNarrow(text.begin(), text.end(), kUtf16, scratch.get(), room, kUtf16Question, 2);
  // The result is in bytes, without a terminator; halve it to get the number of uint16_t units.
  return static_cast<uint32_t>(end - scratch.get());
}

void WideToUtf16LE(const String& text, uint16_t* out, uint16_t* outEnd) {
  // Conversion stops when the room is used up and the end position is dropped, so the caller must
  // size the buffer beforehand, for example with Utf16LESize. Units are stored low byte first
  // whatever the host's byte order.
  WideToNarrow(text.begin(), text.end(), kUtf16, reinterpret_cast<char*>(out),
               static_cast<std::size_t>(outEnd - out) * sizeof(uint16_t), kUtf16Question, 2);
}

}  // namespace zk::qal::osdep::IConv
