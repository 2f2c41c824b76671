#pragma once
// The component registrar's interfaces: the registrar itself (IcfxRegistrar,
// IcfxRegistrar2), its component enumerator, and the three extension
// interfaces the in-process storage asks it for. Component records handed out
// are deep copies: the caller frees their strings with cfxutilsFreeComponent2.
#include <cstdint>

#include "source/Common/IcfxForward.h"
#include "source/Common/cfxComponent2.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Common/cfxTypes.h"

class IcfxEnumComponent;

inline constexpr IID IID_IcfxEnumComponent = {0xfcdfd764, 0x1181, 0x11d4, {0xaa, 0x1e, 0x00, 0x50, 0x04, 0xd1, 0x31, 0xee}};
inline constexpr IID IID_IcfxPharlapRegistrarEx = {0xc4cf07f4, 0xcb55, 0x434d, {0x89, 0x8c, 0x77, 0xe8, 0x55, 0x21, 0x03, 0x05}};
inline constexpr IID IID_IcfxDynamicRegistrar = {0x9f110591, 0x8ecc, 0x499c, {0x84, 0x8c, 0x7f, 0x0d, 0x88, 0x86, 0xa9, 0x4c}};
inline constexpr IID IID_IcfxDowngradeRegistrar = {0x906812e8, 0x732c, 0x4273, {0x85, 0xbe, 0x6b, 0xc0, 0xd6, 0xcb, 0x19, 0x5c}};

// Slots 5, 6 and 10 have no operation in the registrar and answer E_FAIL.
class IcfxRegistrar : public IUnknown {
 public:
  virtual HRESULT GetConfigFile(wchar_t** path) = 0;
  virtual HRESULT SetConfigFile(const wchar_t* path) = 0;
  virtual HRESULT Reserved5() = 0;
  virtual HRESULT Reserved6() = 0;
  virtual HRESULT GetSchemaVersion(uint32_t* version) = 0;
  virtual HRESULT SetSchemaVersion(uint32_t version) = 0;
  virtual HRESULT RegisterComponent(const cfxComponent2* component) = 0;
  virtual HRESULT UnregisterComponent() = 0;
  virtual HRESULT GetComponent(cfxID id, cfxComponent2* record) = 0;
  virtual HRESULT EnumComponents(uint32_t type, IcfxEnumComponent** out) = 0;
};

// Slots 15 to 18 have no operation and answer E_FAIL.
class IcfxRegistrar2 : public IcfxRegistrar {
 public:
  virtual HRESULT GetCacheSize(uint32_t* bytes) = 0;
  virtual HRESULT SetCacheSize(uint32_t bytes) = 0;
  virtual HRESULT Reserved15() = 0;
  virtual HRESULT Reserved16() = 0;
  virtual HRESULT Reserved17() = 0;
  virtual HRESULT Reserved18() = 0;
};

// Next copies up to count records and adds the number copied to *fetched
// (callers set it to 0 first): S_OK when count were copied, S_FALSE when the
// components ran out.
class IcfxEnumComponent : public IUnknown {
 public:
  virtual HRESULT Next(uint32_t count, cfxComponent2* records, uint32_t* fetched) = 0;
  virtual HRESULT Skip(uint32_t count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IcfxEnumComponent** out) = 0;
};

// Clears every non-zero "FragmentRegistered" mark of the registry.
class IcfxPharlapRegistrarEx : public IUnknown {
 public:
  virtual HRESULT ResetFragmentFlags() = 0;
};

// The experts bound to a class: type 4 object experts, 5 resource experts.
class IcfxDynamicRegistrar : public IUnknown {
 public:
  virtual HRESULT GetComponentsForBindingClass(uint32_t type, GUID bindingClass, uint32_t* count,
                                               GUID** components) = 0;
};

// The dictionary libraries of the previous successful open ("Last" folder).
class IcfxDowngradeRegistrar : public IUnknown {
 public:
  virtual HRESULT ListPreviousDictionaries(void* ignored, uint32_t* count, wchar_t*** paths) = 0;
  virtual HRESULT RemovePreviousDictionaries(const cfxStartupOptions* options) = 0;
};
