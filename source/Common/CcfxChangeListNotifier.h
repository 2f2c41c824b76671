#pragma once
// CcfxChangeListNotifier: forwards each committed change list to an owner it
// does not hold, so that an owner holding a configuration can register for
// the configuration's committed lists without a reference cycle.
//
// The owner makes the notifier, holds a reference, registers it with the
// configuration's IcfxChangeListSource, and before it goes away unregisters it
// and releases its reference: the notifier keeps a plain pointer to the owner,
// which must outlive every registration. Destruction touches neither the owner
// nor any list. No lock; the reference count is atomic; NotifyChanges runs on
// whatever thread delivers.
#include <cstdint>

#include "source/Common/IcfxChange.h"
#include "zk/qal/AtomicInteger.h"

class CcfxChangeListNotifier final : public IcfxChangeListNotifier {
 public:
  // Reference count 0: the owner adds the first reference.
  explicit CcfxChangeListNotifier(IcfxChangeListNotifier* owner) noexcept : owner_(owner) {}

  // IUnknown and IcfxChangeListNotifier give the notifier; others E_NOINTERFACE.
  HRESULT QueryInterface(REFIID iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  // The owner's NotifyChanges with the same list, and its result.
  HRESULT NotifyChanges(IcfxChangeList* list) override;

 private:
  ~CcfxChangeListNotifier() = default;

  IcfxChangeListNotifier* owner_;
  zk::qal::AtomicInteger references_{0};
};
