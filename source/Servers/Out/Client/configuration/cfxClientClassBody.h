#pragma once
// CcfxClientClassBody: what a class proxy holds of one schema class, as the
// service's class buffer gives it.
//
// Class buffer, read from the stream's position:
//   u32 version (1), GUID class ID, string name, GUID base class ID,
//   i32 database object number, u32 meta-attribute count n, n meta-attributes
//   (u32 ID, string name, i32 type, i32 flags), then the value list of
//   cfxClientValues.h (strictly ascending attribute IDs).
//
// Invariants: a Load that fails leaves the body exactly as it was, so nothing
// of a refused buffer is ever kept; a Load that succeeds replaces all of it at
// once. A version other than 1 is refused (CFX_E_INVALIDOBJECT). Both counts
// are checked against the bytes left before anything is allocated: each
// meta-attribute takes at least 16 bytes. A meta-attribute ID that repeats
// keeps the last one sent.
//
// Holds one reference on each meta-attribute. Not locked: its owner's lock
// covers every call.
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "source/Common/CcfxInputStream.h"
#include "source/Common/CcfxMetaAttributeImpl.h"
#include "source/Servers/Out/Client/configuration/cfxClientValues.h"
#include "support/ComPtr.h"

class CcfxClientClassBody {
 public:
  static constexpr uint32_t kVersion = 1;
  static constexpr uint32_t kMinMetaAttributeBytes = 16;

  CcfxClientClassBody() noexcept = default;
  CcfxClientClassBody(const CcfxClientClassBody&) = delete;
  CcfxClientClassBody& operator=(const CcfxClientClassBody&) = delete;

  // A read that fails answers as the stream gave it; a refused buffer gives
  // CFX_E_INVALIDOBJECT; an allocation failure is reported with the loader's
  // signature and gives E_OUTOFMEMORY.
  HRESULT Load(CcfxInputStream& stream) noexcept;

  const cfxID& ID() const noexcept { return id_; }
  // Null for a body never loaded; a loaded class without a name has "".
  const wchar_t* Name() const noexcept { return name_.get(); }
  const cfxID& BaseID() const noexcept { return base_; }
  int32_t DatabaseNumber() const noexcept { return number_; }
  const CcfxClientValues& Values() const noexcept { return values_; }
  CcfxValue* FindValue(cfxAttributeID id) const noexcept { return values_.Find(id); }
  // This class's own meta-attribute of that ID, null when it has none.
  CcfxMetaAttributeImpl* FindMetaAttribute(cfxAttributeID id) const noexcept;
  // The meta-attribute IDs, ascending.
  std::vector<cfxAttributeID> MetaAttributeIDs() const;

  void Clear() noexcept;
  void Swap(CcfxClientClassBody& other) noexcept;

 private:
  struct FreeText {
    void operator()(wchar_t* text) const noexcept;
  };
  using MetaAttributes = std::map<cfxAttributeID, CZKComPtr<CcfxMetaAttributeImpl>>;

  HRESULT LoadMetaAttributes(CcfxInputStream& stream);

  cfxID id_{};
  std::unique_ptr<wchar_t, FreeText> name_;
  cfxID base_{};
  int32_t number_ = 0;
  MetaAttributes metaAttributes_;
  CcfxClientValues values_;
};
