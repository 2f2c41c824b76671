#pragma once
// CcfxClientEnumChildObject: the enumerator of the target IDs of a
// reference-array value, as a class proxy holds it; created with Create.
//
// It keeps what it walks: a shared, never-changed copy of the target IDs taken
// when it was made, so a reload of its owner never reaches it. It holds one
// reference on its owner while it lives and takes no lock: callers serialise
// their use of one enumerator.
#include <cstddef>
#include <memory>
#include <vector>

#include "source/Common/IcfxEnum.h"
#include "source/Servers/Out/Client/proxy/ZKComObject.h"

class CcfxClientEnumChildObject : public CZKComObjectRootEx<CZKComMultiThreadModelNoCS>, public IcfxEnumID {
 public:
  using IDs = std::shared_ptr<const std::vector<cfxID>>;

  static const ZKInterfaceMapEntry* InterfaceMap(CcfxClientEnumChildObject* object);

  // A new enumerator over `ids` (null walks nothing) at `position`, holding a
  // reference on `owner`, into *out with the caller's reference. E_POINTER for
  // a null out or owner; an allocation failure (or the test point) is reported
  // with `signature` and gives E_OUTOFMEMORY, *out null.
  static HRESULT Create(IUnknown* owner, IDs ids, size_t position, const char* signature, IcfxEnumID** out);

  // E_POINTER for a null buffer or fetched, E_INVALIDARG for a count of 0;
  // otherwise up to count IDs: S_OK when count were copied, else S_FALSE.
  HRESULT Next(uint32_t count, cfxID* ids, uint32_t* fetched) override;
  // S_OK while the new position is before the end; otherwise the position
  // becomes the end and the answer is S_FALSE.
  HRESULT Skip(uint32_t count) override;
  HRESULT Reset() override;
  // A new enumerator over the same IDs at the same position.
  HRESULT Clone(IcfxEnumID** out) override;

  virtual ~CcfxClientEnumChildObject();

 protected:
  CcfxClientEnumChildObject() = default;

 private:
  size_t Size() const { return ids_ != nullptr ? ids_->size() : 0; }

  IUnknown* owner_ = nullptr;
  IDs ids_;
  size_t position_ = 0;
};
