#pragma once
// The component-object vocabulary the system uses on Linux without a platform
// component runtime: GUIDs as interface identifiers, HRESULT results, and the
// root interface whose three first operations every interface shares.
#include <cstdint>

#include "support/HResult.h"

// The standard 16-byte GUID layout; the numeric fields are in native byte order.
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
using IID = GUID;
using REFIID = const IID&;

// {00000000-0000-0000-C000-000000000046}
inline constexpr IID IID_IUnknown = {0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Query-interface, add-reference and release, in that order, open every interface.
class IUnknown {
 public:
  virtual HRESULT QueryInterface(REFIID iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};

// Releases one reference of `held` when it holds an interface.
template <class Interface>
void cfxReleaseIf(Interface* held) {
  if (held != nullptr) held->Release();
}
