/*
 * Forwards the string template's conversions to iconv or to the UTF-8 codec, chosen at compile
 * time by the encoding tag. Each direction is a pair: the Room function sizes the output that the
 * To function then fills.
 */
#include "zk/qal/StringCodec.h"

#include "zk/qal/IConv.h"
#include "zk/qal/NumericCast.h"
#include "zk/qal/Utf8.h"

namespace zk::qal::detail {

uint32_t IConvNarrowRoom(const char* encoding, const wchar_t* first, const wchar_t* last) {
  return osdep::IConv::WideInputSize(first, last, encoding);
}
uint32_t IConvToNarrow(const char* encoding, const wchar_t* first, const wchar_t* last, char* out,
                       char* outEnd) {
  return osdep::IConv::WideToMultiByteInto(first, last, encoding, out, outEnd);
}
uint32_t IConvWideRoom(const char* encoding, const char* first, const char* last) {
  return osdep::IConv::MultiByteInputSize(first, last, encoding);
}
uint32_t IConvToWide(const char* encoding, const char* first, const char* last, wchar_t* out,
                     wchar_t* outEnd) {
  return osdep::IConv::MultiByteToWideInto(first, last, encoding, out, outEnd);
}

// As a non-template, this overload wins over the header's equally good template match, whose
// IConvName call has no Utf8Encoding version and would not compile.
uint32_t NarrowRoom(Utf8Encoding, const wchar_t* first, const wchar_t* last) {
  return Utf8ByteCount(first, last);
}
uint32_t ToNarrow(Utf8Encoding, const wchar_t* first, const wchar_t* last, char* out,
                  char* outEnd) {
  return WideToUtf8(first, last, out, outEnd, Utf8Fit::kStrict);
}
// U+00E9, two bytes in UTF-8, counts as one unit here, while the iconv estimate would be two.
uint32_t WideRoom(Utf8Encoding, const char* first, const char* last) {
  return Utf8CharCount(first, last);
}
uint32_t ToWide(Utf8Encoding, const char* first, const char* last, wchar_t* out,
                wchar_t* outEnd) {
  return Utf8ToWide(first, last, out, outEnd, Utf8Fit::kStrict);
}

}  // namespace zk::qal::detail
