#pragma once
// CcfxClientObject: the client-side proxy of one stored object of a remote
// configuration, as far as the configuration's object cache and the service's
// object buffer need it: made with CZKComObject<CcfxClientObject> (count 0, no
// attributes), filled and refilled by Load, kept by the cache through
// IcfxCachedObject (its count and its state word).
//
// What stays true:
// - the held attributes are exactly those of the last buffer accepted
//   (CcfxClientObjectState: all of a buffer or none of it);
// - the state word only gains bits through SetStateBits and loses them through
//   ClearStateBits (the kcfxProxy* bits of IcfxCachedProxy.h); reading it
//   needs no lock.
//
// Not locked itself: the configuration's lock serialises loads and reads.
#include <atomic>
#include <cstdint>

#include "source/Servers/Out/Client/IcfxCachedProxy.h"
#include "source/Servers/Out/Client/ZKComObject.h"
#include "source/Servers/Out/Client/cfxClientObjectState.h"

class CcfxClientObject : public CZKComObjectRootEx<CZKComMultiThreadModelNoCS>, public IcfxCachedObject {
 public:
  static const ZKInterfaceMapEntry* InterfaceMap(CcfxClientObject* object);

  uint32_t ReferenceCount() const override { return static_cast<uint32_t>(refCount_); }
  void SetStateBits(uint32_t bits) override { state_.fetch_or(bits, std::memory_order_acq_rel); }
  cfxID CachedID() const override { return values_.ObjectID(); }

  void ClearStateBits(uint32_t bits) { state_.fetch_and(~bits, std::memory_order_acq_rel); }
  uint32_t StateBits() const { return state_.load(std::memory_order_acquire); }

  // Reads one object buffer into the proxy (CcfxClientObjectState::Load): on
  // any failure the proxy holds what it held.
  HRESULT Load(CcfxInputStream* stream) { return values_.Load(stream); }
  const CcfxClientObjectState& Values() const { return values_; }

 protected:
  CcfxClientObject() = default;
  virtual ~CcfxClientObject() = default;

 private:
  CcfxClientObjectState values_;
  std::atomic<uint32_t> state_{0};
};
