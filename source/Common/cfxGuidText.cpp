/*
 * Converts GUIDs between their binary form and text by way of the zk::qal Guid class, whose
 * exceptions are caught here. Formatting runs through cfxGuidToBracedString, which signals failure
 * by an empty string, so callers test for empty before they copy the text into a cfxAlloc block.
 * Parsing ends in cfxParseGuid, which turns an exception into S_FALSE and the nil GUID. The
 * exported functions are thin layers over these two steps.
 */
#include "source/Common/cfxGuidText.h"

#include <cstdio>
#include <cstring>

#include "rpc/RpcUuid.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxNumberText.h"
#include "source/Common/cfxTestPoint.h"
#include "support/GuidCompare.h"
#include "zk/qal/Guid.h"

namespace {

// The two GUID types share the stored layout: native-order numbers, then the
// eight bytes.
zk::qal::Guid ToQal(const GUID& guid) {
  // The value crosses between the two types through a byte buffer, so neither type is ever
  // accessed through a pointer to the other.
  uint8_t bytes[zk::qal::Guid::kSerializedSize];
  std::memcpy(bytes, &guid, sizeof bytes);
  const uint8_t* cursor = bytes;
  zk::qal::Guid value;
  value.deserialize(cursor, bytes + sizeof bytes);
  return value;
}

GUID FromQal(const zk::qal::Guid& value) {
  uint8_t bytes[zk::qal::Guid::kSerializedSize];
  uint8_t* cursor = bytes;
  value.serialize(cursor, bytes + sizeof bytes);
  GUID guid;
  std::memcpy(&guid, bytes, sizeof guid);
  return guid;
}

}  // namespace

zk::qal::String cfxGuidToBracedString(const GUID& guid) {
  try {
    zk::qal::String text;
    ToQal(guid).toString(text);
    return text;
  } catch (...) {
    return zk::qal::String();
  }
}

HRESULT cfxParseGuid(const wchar_t* text, GUID* out) {
  try {
    *out = FromQal(zk::qal::Guid(zk::qal::String(text)));
    return S_OK;
  } catch (...) {
    *out = kCfxNilID;
    return S_FALSE;
  }
}

GUID cfxGuidFromString(const zk::qal::String& text) {
  GUID guid = kCfxNilID;
  cfxParseGuid(text.c_str(), &guid);
  return guid;
}

extern "C" {

HRESULT cfxCreateGuid(GUID* out) {
  if (out == nullptr) return E_POINTER;
  return UuidCreate(out) == RPC_S_OK ? S_OK : E_FAIL;
}

HRESULT cfxStringFromCLSID(const GUID* guid, wchar_t** text) {
  static constexpr char kSignature[] = "HRESULT cfxStringFromCLSID(const GUID*, wchar_t**)";
  if (guid == nullptr || text == nullptr) return E_POINTER;
  const zk::qal::String braced = cfxGuidToBracedString(*guid);
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
  wchar_t* copy = braced.empty() ? nullptr : cfxCopyString(braced.c_str());
  // An empty text and a failed copy are both reported as out of memory, and the caller's pointer
  // keeps its old value.
  if (copy == nullptr) return cfxOutOfMemory(kSignature);
  *text = copy;
  return S_OK;
}

wchar_t* cfxGuidToString(GUID guid) {
  const zk::qal::String braced = cfxGuidToBracedString(guid);
  return braced.empty() ? nullptr : cfxCopyString(braced.c_str());
}

wchar_t* cfxGuidToStructString(GUID guid) {
  char text[128];
  // The longest result has 68 characters, well inside the buffer. The # flag puts no 0x before a
  // zero, so the nil GUID prints as {0,0,0,{0,0,0,0,0,0,0,0}}.
  std::snprintf(text, sizeof text, "{%#lx,%#hx,%#hx,{%#hx,%#hx,%#hx,%#hx,%#hx,%#hx,%#hx,%#hx}}",
                static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3,
                static_cast<unsigned short>(guid.Data4[0]), static_cast<unsigned short>(guid.Data4[1]),
                static_cast<unsigned short>(guid.Data4[2]), static_cast<unsigned short>(guid.Data4[3]),
                static_cast<unsigned short>(guid.Data4[4]), static_cast<unsigned short>(guid.Data4[5]),
                static_cast<unsigned short>(guid.Data4[6]), static_cast<unsigned short>(guid.Data4[7]));
  return cfxWidenToAlloc(text);
}

GUID cfxGuidFromString(const wchar_t* text) {
  if (text == nullptr) return kCfxNilID;
  try {
    zk::qal::String braced(text);
    if (braced.find(L'{') == zk::qal::String::npos) braced = L"{" + braced + L"}";
    // The argument is a String, so this picks the String overload and does not recurse.
    return cfxGuidFromString(braced);
  } catch (...) {
    return kCfxNilID;
  }
}

int32_t cfxDceGuidCompare(const GUID* a, const GUID* b) { return zk::qal::CompareGuids(*a, *b); }

}  // extern "C"
