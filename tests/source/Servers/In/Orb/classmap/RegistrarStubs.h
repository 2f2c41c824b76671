#pragma once
// The registrar calls that the fake registrars of the class map's tests and benches do
// not serve: each fails. A fake derives from this and answers only the lookups it needs.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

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

// A fake's component list: `count` records, the i-th written by `fill`, then
// none; it frees itself at its last release.
class ComponentList final : public IcfxEnumComponent {
 public:
  using Fill = std::function<void(size_t, cfxComponent2&)>;
  ComponentList(size_t count, Fill fill) : count_(count), fill_(std::move(fill)) {}
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override {
    const uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT Next(uint32_t count, cfxComponent2* records, uint32_t* fetched) override {
    uint32_t n = 0;
    for (; n < count && next_ < count_; ++n) fill_(next_++, records[n]);
    if (fetched != nullptr) *fetched += n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(uint32_t) override { return E_NOTIMPL; }
  HRESULT Reset() override { return E_NOTIMPL; }
  HRESULT Clone(IcfxEnumComponent**) override { return E_NOTIMPL; }

 private:
  size_t count_;
  Fill fill_;
  size_t next_ = 0;
  uint32_t refs_ = 1;
};

}  // namespace cfxtest
