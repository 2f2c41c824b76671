/*
 * Forwards calls to one object expert, each through Guarded, which turns an exception into a
 * result code and a lasting disabled flag. Users get their wrapper from a prototype's Clone, call
 * Attach before the work and Detach after it, and end with Release. A clone that is not shared
 * takes over the prototype's library pointer and settings but starts with its own expert and a
 * clear flag.
 */
#include "source/Servers/In/Orb/experts/CcfxCfgObjectExpert.h"

#include <new>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/In/Orb/experts/CcfxCfgExpertLibrary.h"

CcfxCfgObjectExpert::CcfxCfgObjectExpert(CcfxCfgExpertLibrary* library, IcfxObjectExpert* expert,
                                         const GUID& component, const zk::qal::String& name, int32_t source,
                                         bool shared, bool notify)
    : library_(library),
      expert_(expert),
      component_(component),
      name_(name),
      source_(source),
      shared_(shared),
      notify_(notify) {
  // The creator still holds its own reference and releases it after the construction.
  expert_->AddRef();
}

CcfxCfgObjectExpert::~CcfxCfgObjectExpert() { expert_->Release(); }

int32_t CcfxCfgObjectExpert::Release() {
  // Clone counted nothing for a shared wrapper, so there is nothing to undo here.
  if (shared_) return 1;
  delete this;
  return 0;
}

HRESULT CcfxCfgObjectExpert::Clone(CcfxCfgObjectExpert** out) {
  static constexpr char kSignature[] = "HRESULT CcfxCfgObjectExpert::Clone(CcfxCfgObjectExpert**)";
  if (out == nullptr) return E_POINTER;
  if (shared_) {
    *out = this;
    return S_OK;
  }
  void* made = nullptr;
  const HRESULT created = library_->CreateObjectExpert(component_, &made);
  if (FAILED(created)) return created;
  IcfxObjectExpert* expert = static_cast<IcfxObjectExpert*>(made);
  *out = nullptr;
  // A success other than S_OK stays the result, so S_FALSE can reach the caller together with a
  // copy.
  HRESULT result = created;
  CcfxCfgObjectExpert* copy = nullptr;
  // A test point that fires leaves copy null and so takes the out-of-memory path.
  if (!CFX_TEST_POINT_NT())
    copy = new (std::nothrow) CcfxCfgObjectExpert(library_, expert, component_, name_, source_, shared_, notify_);
  if (copy == nullptr) result = cfxOutOfMemory(kSignature);
  else *out = copy;
  // The copy holds its own reference.
  expert->Release();
  return result;
}

template <class Call>
HRESULT CcfxCfgObjectExpert::Guarded(Call call) {
  // The test holds back calls that begin after the flag is set; one already running in another
  // thread is not stopped.
  if (IsDisabled()) return CFX_E_EXPERTDISABLED;
  try {
    return call();
  } catch (...) {
    disabled_.store(true, std::memory_order_release);
    return E_UNEXPECTED;
  }
}

HRESULT CcfxCfgObjectExpert::Attach(IcfxObject* object) {
  return Guarded([&] { return expert_->Attach(object); });
}

HRESULT CcfxCfgObjectExpert::Detach(IcfxObject* object) {
  return Guarded([&] { return expert_->Detach(object); });
}

HRESULT CcfxCfgObjectExpert::AttributeSet(IcfxObject* object, cfxAttributeID attribute) {
  return Guarded([&] { return notify_ ? expert_->AttributeSet(object, attribute) : S_OK; });
}

HRESULT CcfxCfgObjectExpert::AttributeRead(IcfxObject* object, cfxAttributeID attribute) {
  return Guarded([&] { return notify_ ? expert_->AttributeRead(object, attribute) : S_OK; });
}

HRESULT CcfxCfgObjectExpert::Check(IcfxObject* object, uint32_t count, cfxAttributeID* attributes) {
  return Guarded([&] { return expert_->Check(object, count, attributes); });
}

HRESULT CcfxCfgObjectExpert::Commit(IcfxObject* object, uint32_t count, cfxAttributeID* attributes) {
  return Guarded([&] { return expert_->Commit(object, count, attributes); });
}

HRESULT CcfxCfgObjectExpert::CallSeventh(IcfxObject* object, uint32_t value, cfxAttributeID attribute) {
  return Guarded([&] { return expert_->Seventh(object, value, attribute); });
}
