/*
 * Implements parser steps that move the caller's cursor only on success, so after a failure it
 * still points at the character that did not match, or at the end.
 */
#include "zk/qal/HexParse.h"

namespace zk::qal {

uint32_t ParseHexDigit(const wchar_t*& cursor, const wchar_t* end, bool& ok) {
  if (!ok) return 0;
  if (cursor == end) {
    ok = false;
    return 0;
  }
  const wchar_t c = *cursor;
  uint32_t value;
  if (c >= L'0' && c <= L'9') {
    value = static_cast<uint32_t>(c - L'0');
  } else if (c >= L'A' && c <= L'F') {
    value = static_cast<uint32_t>(c - L'A' + 10);
  } else if (c >= L'a' && c <= L'f') {
    // For example, 'b' gives 1 + 10 = 11.
    value = static_cast<uint32_t>(c - L'a' + 10);
  } else {
    ok = false;
    return 0;
  }
  ++cursor;
  return value;
}

void ParseExpectChar(const wchar_t*& cursor, const wchar_t* end, wchar_t expected, bool& ok) {
  if (!ok) return;
  if (cursor == end || *cursor != expected) {
    ok = false;
    return;
  }
  ++cursor;
}

}  // namespace zk::qal
