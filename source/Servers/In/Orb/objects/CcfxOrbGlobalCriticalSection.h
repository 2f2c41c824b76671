#pragma once
// CcfxOrbGlobalCriticalSection: the process-wide database mutex handed to code
// outside the library, so that a caller can hold the database lock across
// several calls. Every such object locks the same mutex; destroying one does
// not touch the mutex, so a caller that still holds the lock keeps it.
//
// Made with a reference count of 0; the maker asks it for IcfxCriticalSection,
// which gives the caller the one reference.
#include "source/Common/IcfxService.h"
#include "zk/qal/AtomicInteger.h"

class CcfxOrbGlobalCriticalSection final : public IcfxCriticalSection {
 public:
  CcfxOrbGlobalCriticalSection() noexcept = default;
  CcfxOrbGlobalCriticalSection(const CcfxOrbGlobalCriticalSection&) = delete;
  CcfxOrbGlobalCriticalSection& operator=(const CcfxOrbGlobalCriticalSection&) = delete;

  // IUnknown and IcfxCriticalSection; any other IID answers E_NOINTERFACE and
  // leaves the output as it was.
  HRESULT QueryInterface(REFIID iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  // One more level of the mutex for the calling thread; always S_OK.
  HRESULT Lock() override;
  // One level less; always S_OK.
  HRESULT Unlock() override;

 private:
  ~CcfxOrbGlobalCriticalSection() = default;

  zk::qal::AtomicInteger references_{0};
};
