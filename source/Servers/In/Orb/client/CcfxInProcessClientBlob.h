#pragma once
// CcfxInProcessClientBlob: the blob an in-process caller holds in place of a
// stored blob. Writable when it came from an object wrapper, read-only when it came
// from a class. It writes API records for its three byte operations; a write asks
// the facade for the server's transaction lock, after the read-only refusal, and
// goes on whatever the lock request answers. No lockdown test of its own; no
// exception leaves it.
//
// Invariants: one reference on its facade and one on the inner blob for its whole
// life; the read-only flag only goes from false to true, before it is handed out.
#include <cstdint>

#include "source/Common/IcfxObject.h"
#include "source/Servers/In/Orb/client/cfxClientCall.h"
#include "zk/qal/AtomicInteger.h"

class CcfxInProcessClientCfg;

class CcfxInProcessClientBlob final : public IcfxBlob {
 public:
  // Adds a reference to both.
  CcfxInProcessClientBlob(CcfxInProcessClientCfg* facade, IcfxBlob* inner);
  CcfxInProcessClientBlob(const CcfxInProcessClientBlob&) = delete;
  CcfxInProcessClientBlob& operator=(const CcfxInProcessClientBlob&) = delete;

  void SetReadOnly() { readOnly_ = true; }
  bool IsReadOnly() const { return readOnly_; }

  // IUnknown and IcfxBlob.
  HRESULT QueryInterface(REFIID iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  // Read-only: CFX_E_READONLY (SetBytes still writes its exit record, AppendBytes
  // none).
  HRESULT SetBytes(uint32_t count, unsigned char* bytes) override;
  HRESULT AppendBytes(uint32_t count, unsigned char* bytes) override;
  HRESULT GetBytes(uint32_t capacity, unsigned char* buffer, uint32_t* fetched) override;

 private:
  ~CcfxInProcessClientBlob();

  // Every operation's frame: the facade's end answered first (cfxclient::Alive).
  template <class Work>
  HRESULT Guarded(const char* signature, Work&& work) const noexcept {
    return cfxclient::Alive(facade_, signature, static_cast<Work&&>(work));
  }

  zk::qal::AtomicInteger references_{1};
  CcfxInProcessClientCfg* facade_;
  IcfxBlob* inner_;
  bool readOnly_ = false;
};
