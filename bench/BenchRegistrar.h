#pragma once
// What a server configuration asks of a registrar when it is made and attaches a
// storage: nothing it could fail on, and no component.
#include "tests/source/Servers/In/Orb/classmap/RegistrarStubs.h"

namespace cfxbench {

class BenchRegistrar final : public cfxtest::RegistrarStubs {
 public:
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  HRESULT SetConfigFile(const wchar_t*) override { return S_OK; }
  HRESULT GetComponent(cfxID, cfxComponent2*) override { return E_FAIL; }
  HRESULT EnumComponents(uint32_t, IcfxEnumComponent**) override { return E_FAIL; }
};

}  // namespace cfxbench
