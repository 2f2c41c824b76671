/*
 * Translates class cache items between their ini text and cfxClassCacheEntry. An item's name is
 * "orb" followed by the class number; its value is the class GUID, the parent's number and the
 * class object's number, separated by commas. The parsers return false for text of another shape
 * and write their output only on success, and the two builders produce the text from the same
 * fields.
 */
#include "source/Servers/In/Orb/classmap/cfxClassCacheEntry.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "source/Common/cfxGuidText.h"
#include "source/Common/cfxNumberText.h"
#include "zk/qal/String.h"

namespace {

// The range from tab to carriage return also covers line feed, vertical tab and form feed,
// whatever the locale.
bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Leading white space, an optional sign, at least one digit: the shape "%ld" reads.
bool ReadsAsNumber(const char* text) {
  while (IsSpace(static_cast<unsigned char>(*text))) ++text;
  if (*text == '+' || *text == '-') ++text;
  return IsDigit(static_cast<unsigned char>(*text));
}

// Byte by byte, so that the result is the same whether char is signed or not.
std::wstring Widen(const std::string& text) {
  std::wstring wide;
  wide.reserve(text.size());
  for (const char c : text) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return wide;
}

int32_t ToI32(const std::string& text) { return cfxI32FromString(Widen(text).c_str()); }

bool IsNil(const GUID& guid) {
  const GUID nil{};
  return std::memcmp(&guid, &nil, sizeof guid) == 0;
}

}  // namespace

bool cfxParseClassItemName(const char* name, int32_t* orbClassID) {
  // "orb12" gives 12, while "orb" alone and "orbx" are refused.
  if (name == nullptr || std::strncmp(name, "orb", 3) != 0 || !ReadsAsNumber(name + 3)) return false;
  *orbClassID = ToI32(name + 3);
  return true;
}

bool cfxParseClassItemValue(const char* value, cfxClassCacheEntry* out) {
  if (value == nullptr) return false;
  const char* first = std::strchr(value, ',');
  if (first == nullptr) return false;
  const char* second = std::strchr(first + 1, ',');
  if (second == nullptr) return false;
  GUID guid{};
  // Checked before out is touched, so a bad or nil GUID leaves the caller's entry as it was.
  if (cfxParseGuid(Widen(std::string(value, first)).c_str(), &guid) != S_OK || IsNil(guid)) return false;
  out->classGuid = guid;
  out->parentOrbClassID = ToI32(std::string(first + 1, second));
  out->classObjectID = ToI32(second + 1);
  return true;
}

std::string cfxClassItemName(int32_t orbClassID) { return "orb" + std::to_string(orbClassID); }

// Parent 3 and object 7 end the text with ",3,7".
std::string cfxClassItemValue(const cfxClassCacheEntry& entry) {
  const zk::qal::ANSIString guid(cfxGuidToBracedString(entry.classGuid));
  return std::string(guid.c_str()) + "," + std::to_string(entry.parentOrbClassID) + "," +
         std::to_string(entry.classObjectID);
}
