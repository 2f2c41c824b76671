#pragma once
// CcfxClientEnumAttribute: the attribute-ID enumerator a class proxy hands out,
// over its attribute values or its meta-attributes; created with Create.
//
// It keeps what it walks: a shared, never-changed copy of the IDs taken when
// it was made, so a reload of its class (which replaces the class's arrays)
// never leaves it pointing into freed memory; it walks the IDs its class had
// then. It holds one reference on its owner while it lives. It takes no lock:
// callers serialise their use of one enumerator; clones share the IDs safely.
#include <cstddef>
#include <memory>
#include <vector>

#include "source/Common/IcfxEnum.h"
#include "source/Servers/Out/Client/proxy/ZKComObject.h"

// The client library's private identity: its own objects answer it, so a
// foreign object handed in can be told apart.
inline constexpr IID IID_IcfxClientPrivate = {
    0x770ff738, 0xae50, 0x11d3, {0xaa, 0x08, 0x00, 0x50, 0x04, 0xd1, 0x31, 0xee}};

class CcfxClientEnumAttribute : public CZKComObjectRootEx<CZKComMultiThreadModelNoCS>, public IcfxEnumAttributeID {
 public:
  using IDs = std::shared_ptr<const std::vector<cfxAttributeID>>;

  static const ZKInterfaceMapEntry* InterfaceMap(CcfxClientEnumAttribute* object);

  // A new enumerator over `ids` (null walks nothing) at the first element,
  // holding a reference on `owner`, into *out with the caller's reference.
  // E_POINTER for a null out or owner; an allocation failure (or the test
  // point) is reported with `signature` and gives E_OUTOFMEMORY, *out null.
  static HRESULT Create(IUnknown* owner, IDs ids, const char* signature, IcfxEnumAttributeID** out);

  // Up to count IDs from the position; S_OK when count were copied (also for
  // count 0), else S_FALSE. E_POINTER for a null buffer or fetched.
  HRESULT Next(uint32_t count, cfxAttributeID* ids, uint32_t* fetched) override;
  // Moves up to count; S_OK when count were skipped, else S_FALSE.
  HRESULT Skip(uint32_t count) override;
  HRESULT Reset() override;
  // A new enumerator over the same IDs, at the first element.
  HRESULT Clone(IcfxEnumAttributeID** out) override;

  virtual ~CcfxClientEnumAttribute();

 protected:
  CcfxClientEnumAttribute() = default;

 private:
  IUnknown* owner_ = nullptr;
  IDs ids_;
  size_t position_ = 0;
};
