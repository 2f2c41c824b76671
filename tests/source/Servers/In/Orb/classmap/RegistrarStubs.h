#pragma once
// The registrar calls that the fake registrars of the class map's tests and benches do
// not serve: each fails. A fake derives from this and answers only the lookups it needs.
#include <cstdint>

#include "source/Common/IcfxRegistrar.h"

namespace cfxtest {

// `Base` is IcfxRegistrar or an interface derived from it.
template <class Base>
class RegistrarStubsOf : public Base {
 public:
  HRESULT GetConfigFile(wchar_t**) override { return E_FAIL; }
  HRESULT SetConfigFile(const wchar_t*) override { return E_FAIL; }
  HRESULT Reserved5() override { return E_FAIL; }
  HRESULT Reserved6() override { return E_FAIL; }
  HRESULT GetSchemaVersion(uint32_t*) override { return E_FAIL; }
  HRESULT SetSchemaVersion(uint32_t) override { return E_FAIL; }
  HRESULT RegisterComponent(const cfxComponent2*) override { return E_FAIL; }
  HRESULT UnregisterComponent() override { return E_FAIL; }
};

using RegistrarStubs = RegistrarStubsOf<IcfxRegistrar>;

}  // namespace cfxtest
