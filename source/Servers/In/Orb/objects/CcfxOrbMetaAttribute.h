#pragma once
// CcfxOrbMetaAttribute: the description of one attribute of a class, read from
// a member descriptor of the class's metaclass. Descriptors never change once
// registered and live for the process, so nothing here locks.
#include <cstdint>

#include "source/Common/IcfxObject.h"
#include "zk/qal/AtomicInteger.h"

class COrbMember;

inline constexpr IID IID_CcfxOrbMetaAttribute = {0x95f48675, 0x9d2a, 0x11d3, {0xaa, 0x06, 0x00, 0x50, 0x04, 0xd1, 0x31, 0xee}};

class CcfxOrbMetaAttribute final : public IcfxMetaAttribute {
 public:
  // Count 1.
  explicit CcfxOrbMetaAttribute(COrbMember* member) noexcept : member_(member) {}
  CcfxOrbMetaAttribute(const CcfxOrbMetaAttribute&) = delete;
  CcfxOrbMetaAttribute& operator=(const CcfxOrbMetaAttribute&) = delete;

  HRESULT QueryInterface(REFIID iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  // The external ID of the member's tag.
  HRESULT GetID(cfxAttributeID* out) override;
  HRESULT GetName(wchar_t** out) override;
  // The cfxAttributeType clients use; 0 for a member they cannot use.
  HRESULT GetType(uint32_t* out) override;
  // 0 for an attribute objects show, 1 for a class-level one.
  HRESULT GetFlags(uint32_t* out) override;

 private:
  ~CcfxOrbMetaAttribute() = default;

  zk::qal::AtomicInteger references_{1};
  COrbMember* member_;
};
