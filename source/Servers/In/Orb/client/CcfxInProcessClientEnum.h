#pragma once
// The enumerators an in-process caller holds. CcfxInProcessClientEnumID guards and
// forwards an ID enumerator; CcfxInProcessClientEnumObject hands every object it
// fetches out as a new writable object wrapper. Neither writes API records nor has a
// lockdown test; no exception leaves them.
//
// Invariants: each holds one reference on its inner enumerator (which may be null:
// then every operation but the three of IUnknown answers E_FAIL); the object
// enumerator also holds one on its facade. Their position is the inner one's, and a
// clone wraps an independent inner clone. No lock: the inner enumerators guard
// their own state.
#include <cstdint>

#include "source/Common/IcfxEnum.h"
#include "source/Servers/In/Orb/client/cfxClientCall.h"
#include "zk/qal/AtomicInteger.h"

class CcfxInProcessClientCfg;

class CcfxInProcessClientEnumID final : public IcfxEnumID {
 public:
  // Adds a reference to `inner`.
  explicit CcfxInProcessClientEnumID(IcfxEnumID* inner);
  CcfxInProcessClientEnumID(const CcfxInProcessClientEnumID&) = delete;
  CcfxInProcessClientEnumID& operator=(const CcfxInProcessClientEnumID&) = delete;

  // IUnknown and IcfxEnumID.
  HRESULT QueryInterface(REFIID iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  // Count 0: E_INVALIDARG; a null array: E_POINTER; else forwarded.
  HRESULT Next(uint32_t count, cfxID* ids, uint32_t* fetched) override;
  HRESULT Skip(uint32_t count) override;
  HRESULT Reset() override;
  // A wrapper over the inner clone. Null output: E_POINTER.
  HRESULT Clone(IcfxEnumID** out) override;

 private:
  ~CcfxInProcessClientEnumID();

  zk::qal::AtomicInteger references_{1};
  IcfxEnumID* inner_;
};

class CcfxInProcessClientEnumObject final : public IcfxEnumObjectBiDirectional {
 public:
  // Adds a reference to both.
  CcfxInProcessClientEnumObject(CcfxInProcessClientCfg* facade, IcfxEnumObject* inner);
  CcfxInProcessClientEnumObject(const CcfxInProcessClientEnumObject&) = delete;
  CcfxInProcessClientEnumObject& operator=(const CcfxInProcessClientEnumObject&) = delete;

  // IUnknown, IcfxEnumObject and IcfxEnumObjectBiDirectional, whether or not the
  // inner enumerator can move backwards.
  HRESULT QueryInterface(REFIID iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  // Count 0: E_INVALIDARG; a null array: E_POINTER. Otherwise as cfxChunkedNext
  // over the inner enumerator, each object wrapped as a new object wrapper: all or
  // none, and work and memory follow what the inner enumerator yields.
  HRESULT Next(uint32_t count, IcfxObject** objects, uint32_t* fetched) override;
  HRESULT Skip(uint32_t count) override;
  HRESULT Reset() override;
  HRESULT Clone(IcfxEnumObject** out) override;
  // The inner enumerator's backward skip; its query's failure when it has none.
  HRESULT SkipBack(uint32_t count) override;

 private:
  ~CcfxInProcessClientEnumObject();

  // Every operation's frame: the facade's end answered first (cfxclient::Alive).
  template <class Work>
  HRESULT Guarded(const char* signature, Work&& work) const noexcept {
    return cfxclient::Alive(facade_, signature, static_cast<Work&&>(work));
  }

  zk::qal::AtomicInteger references_{1};
  CcfxInProcessClientCfg* facade_;
  IcfxEnumObject* inner_;
};

// What an ID enumeration of the layer below gave (`got`, `inner`), wrapped: *out
// receives a new CcfxInProcessClientEnumID when `got` succeeded with an enumerator,
// and stays null otherwise (a success without an enumerator hands out nothing);
// `inner` is released. The result is `got`, or E_OUTOFMEMORY (reported under
// `signature`) when `pointActed`() acts or the memory is not there.
template <class Point>
HRESULT cfxWrapEnumID(HRESULT got, IcfxEnumID* inner, IcfxEnumID** out, const char* signature, Point pointActed) {
  *out = nullptr;
  HRESULT result = got;
  if (SUCCEEDED(got) && inner != nullptr) {
    *out = cfxclient::Make<CcfxInProcessClientEnumID>(pointActed(), signature, inner);
    if (*out == nullptr) result = E_OUTOFMEMORY;
  }
  if (inner != nullptr) inner->Release();
  return result;
}
