#pragma once
// Registrars a server configuration is made with in the benches, and the making and
// ending of such a configuration over a bench storage.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "source/Common/cfxComponent2.h"
#include "source/Common/cfxMemory.h"
#include "source/Servers/In/Orb/config/CcfxCfgConfiguration.h"
#include "tests/source/Servers/In/Orb/classmap/RegistrarStubs.h"

namespace cfxbench {

// What a configuration asks of a registrar when it is made and attaches a storage:
// nothing it could fail on, and no component, as a registry where none is
// registered answers.
class BenchRegistrar final : public cfxtest::RegistrarStubs {
 public:
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  HRESULT SetConfigFile(const wchar_t*) override { return S_OK; }
  HRESULT GetComponent(cfxID, cfxComponent2*) override { return E_FAIL; }
  HRESULT EnumComponents(uint32_t, IcfxEnumComponent** out) override {
    *out = new cfxtest::ComponentList(0, nullptr);
    return S_OK;
  }
};

// One expert component of `type`, in the library at `library`, bound to the class
// `bound`; `shared` marks it as one instance for all objects.
class OneExpertRegistrar final : public cfxtest::RegistrarStubs, public IcfxDynamicRegistrar {
 public:
  OneExpertRegistrar(uint32_t type, const GUID& id, const GUID& bound, const wchar_t* library, bool shared = false)
      : type_(type), id_(id), bound_(bound), library_(library), shared_(shared) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (std::memcmp(&iid, &IID_IcfxDynamicRegistrar, sizeof iid) != 0) return E_NOINTERFACE;
    *out = static_cast<IcfxDynamicRegistrar*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  HRESULT SetConfigFile(const wchar_t*) override { return S_OK; }
  HRESULT EnumComponents(uint32_t, IcfxEnumComponent**) override { return E_FAIL; }
  HRESULT GetComponent(cfxID id, cfxComponent2* record) override {
    if (std::memcmp(&id, &id_, sizeof id) != 0) return E_FAIL;
    *record = cfxComponent2{};
    record->type = type_;
    record->id = id_;
    record->fileName = cfxCopyString(library_);
    record->word56 = shared_ ? 1 : 0;
    return S_OK;
  }
  HRESULT GetComponentsForBindingClass(uint32_t type, GUID bindingClass, uint32_t* count, GUID** out) override {
    if (type != type_ || std::memcmp(&bindingClass, &bound_, sizeof bound_) != 0) return E_FAIL;
    *count = 1;
    *out = static_cast<GUID*>(cfxAlloc(sizeof(GUID)));
    **out = id_;
    return S_OK;
  }

 private:
  uint32_t type_;
  GUID id_;
  GUID bound_;
  const wchar_t* library_;
  bool shared_;
};

// A configuration made with `registrar`, attached to `storage`; a nonzero `mode`
// replaces its own before the attach.
inline CcfxCfgConfiguration* AttachConfiguration(IcfxRegistrar* registrar, IcfxStorage* storage,
                                                 uint32_t mode = 0) {
  HRESULT hr = E_FAIL;
  auto* configuration = new CcfxCfgConfiguration(registrar, nullptr, 0, hr);
  if (mode != 0) configuration->SetMode(mode);
  if (hr != S_OK || configuration->SetStorage(storage) != S_OK) std::abort();
  return configuration;
}

// Drops every reference left on `configuration`, which ends it.
inline void EndConfiguration(CcfxCfgConfiguration* configuration) {
  while (static_cast<IcfxConfiguration3*>(configuration)->Release() > 0) {
  }
}

}  // namespace cfxbench
