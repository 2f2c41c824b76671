#pragma once
// CcfxHandleWrapper: a reference-counted owner of one operating-system event,
// handed out as IcfxHandleWrapper. A request queued for another thread and the
// caller who waits for it each hold a reference, so either may finish first;
// the event goes with the last reference, whichever thread drops it.
//
// Handle types: 0, a heap cell holding an Event*; 1, a heap record holding a
// NamedEvent* and its name. Any other type is stored but never freed here.
#include <atomic>
#include <cstdint>

#include "source/Common/IcfxForward.h"
#include "zk/qal/String.h"
#include "zk/qal/osdep/Event.h"
#include "zk/qal/osdep/NamedEvent.h"
#include "zk/qal/osdep/RecursiveMutex.h"

using CfxSupportedHandleType = uint32_t;
inline constexpr CfxSupportedHandleType kCfxLocalEventHandle = 0;
inline constexpr CfxSupportedHandleType kCfxNamedEventHandle = 1;

// What a type-0 handle points to.
struct CfxLocalEventCell {
  zk::qal::osdep::Event* event;
};

// What a type-1 handle points to.
struct CfxNamedEventRecord {
  zk::qal::osdep::NamedEvent* event;
  zk::qal::String name;
};

class IcfxHandleWrapper : public IUnknown {
 public:
  // E_POINTER for a null out; the handle is read under the wrapper's lock.
  virtual HRESULT GetHandle(void** handle) = 0;
};

class CcfxHandleWrapper final : public IcfxHandleWrapper {
 public:
  CcfxHandleWrapper() = default;
  CcfxHandleWrapper(const CcfxHandleWrapper&) = delete;
  CcfxHandleWrapper& operator=(const CcfxHandleWrapper&) = delete;

  HRESULT QueryInterface(REFIID iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  HRESULT GetHandle(void** handle) override;

  // E_INVALIDARG for a null handle. The wrapper owns the handle from here on.
  HRESULT SetHandle(void* handle, CfxSupportedHandleType type);

 private:
  ~CcfxHandleWrapper();

  std::atomic<int32_t> references_{0};
  void* handle_ = nullptr;
  zk::qal::osdep::RecursiveMutex lock_;  // guards handle_ and type_
  CfxSupportedHandleType type_ = kCfxLocalEventHandle;
};

// A new wrapper owning `handle`, with one reference, in *out. E_POINTER for a
// null out; E_INVALIDARG (and *out = null) for a null handle; E_OUTOFMEMORY
// (reported, *out untouched) when the wrapper cannot be had.
HRESULT cfxCreateHandleWrapper(void* handle, IcfxHandleWrapper** out, CfxSupportedHandleType type);
// The same with the type fixed to a process-local event (0) or a named event (1).
HRESULT cfxCreateLocalEventWrapper(void* handle, IcfxHandleWrapper** out);
HRESULT cfxCreateNamedEventWrapper(void* handle, IcfxHandleWrapper** out);
// A new wrapper, with one reference, owning a fresh manual-reset process-local
// event, clear: what a waiter for another thread's work waits on. E_OUTOFMEMORY
// (reported with `signature`, *out null) when it cannot be had.
HRESULT cfxCreateCompletionWrapper(const char* signature, IcfxHandleWrapper** out);
