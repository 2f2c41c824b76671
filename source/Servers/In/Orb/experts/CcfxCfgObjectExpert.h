#pragma once
// CcfxCfgObjectExpert: the store's wrapper of one object-expert instance. Every
// call reaches the expert inside a catch-all: a call that throws answers
// E_UNEXPECTED and disables the wrapper, which from then on answers
// CFX_E_EXPERTDISABLED without calling the expert (for the attribute notices
// before the notify test). Nothing is traced.
//
// A shared wrapper serves every object of its expert: Clone hands out the
// wrapper itself and Release keeps it, so all its users share one expert and one
// disabled flag, possibly from several threads (the flag is atomic). Any other
// wrapper is a clone owned by one user, with its own expert instance, and is
// destroyed by its Release. Prototypes are owned by the expert manager.
//
// The library is not counted: the manager's library cache keeps it loaded until
// every wrapper is gone.
#include <atomic>
#include <cstdint>

#include "source/Common/IcfxExpert.h"
#include "zk/qal/String.h"

class CcfxCfgExpertLibrary;

class CcfxCfgObjectExpert {
 public:
  // How the expert was found.
  static constexpr int32_t kThroughAttribute = 2;
  static constexpr int32_t kThroughBinding = 3;

  // Adds a reference to the expert.
  CcfxCfgObjectExpert(CcfxCfgExpertLibrary* library, IcfxObjectExpert* expert, const GUID& component,
                      const zk::qal::String& name, int32_t source, bool shared, bool notify);
  ~CcfxCfgObjectExpert();
  CcfxCfgObjectExpert(const CcfxCfgObjectExpert&) = delete;
  CcfxCfgObjectExpert& operator=(const CcfxCfgObjectExpert&) = delete;

  // Hands the wrapper back: 1 and kept when shared, else 0 and destroyed.
  int32_t Release();
  // The wrapper itself when shared, else a copy over a new expert instance (any
  // success of the entry point is accepted and passed on); E_POINTER for a null
  // output, the entry's failure with the output untouched.
  HRESULT Clone(CcfxCfgObjectExpert** out);

  HRESULT Attach(IcfxObject* object);
  HRESULT Detach(IcfxObject* object);
  // S_OK without a call unless the expert asked for notices.
  HRESULT AttributeSet(IcfxObject* object, cfxAttributeID attribute);
  HRESULT AttributeRead(IcfxObject* object, cfxAttributeID attribute);
  HRESULT Check(IcfxObject* object, uint32_t count, cfxAttributeID* attributes);
  HRESULT Commit(IcfxObject* object, uint32_t count, cfxAttributeID* attributes);
  HRESULT CallSeventh(IcfxObject* object, uint32_t value, cfxAttributeID attribute);

  int32_t GetSource() const { return source_; }
  bool IsShared() const { return shared_; }
  bool WantsNotices() const { return notify_; }
  bool IsDisabled() const { return disabled_.load(std::memory_order_acquire); }
  const GUID& GetComponentID() const { return component_; }
  const zk::qal::String& GetName() const { return name_; }

 private:
  template <class Call>
  HRESULT Guarded(Call call);

  CcfxCfgExpertLibrary* library_;
  IcfxObjectExpert* expert_;
  GUID component_;
  zk::qal::String name_;
  int32_t source_;
  bool shared_;
  bool notify_;
  std::atomic<bool> disabled_{false};
};
