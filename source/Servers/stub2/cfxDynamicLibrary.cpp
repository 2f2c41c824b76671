#include "source/Servers/stub2/cfxDynamicLibrary.h"

#include <dlfcn.h>

#include <cstdio>
#include <new>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxTestPoint.h"

namespace {

constexpr char kSignature[] = "CcfxDynamicLibrary::CcfxDynamicLibrary(const wchar_t*)";

template <typename Entry>
Entry Resolve(zk::qal::osdep::SharedLibrary& library, const char* name) {
  return reinterpret_cast<Entry>(library.getSymbol(zk::qal::ANSIString(name), 1));
}

}  // namespace

CcfxDynamicLibrary::CcfxDynamicLibrary(const zk::qal::String& path) noexcept {
  try {
    if (CFX_TEST_POINT_NT()) {
      status_ = cfxOutOfMemory(kSignature);
      return;
    }
    library_ = std::make_unique<zk::qal::osdep::SharedLibrary>(path, true);
    if (!library_->isLoaded()) {
      std::printf("Failed to load %s with error %s\n", zk::qal::ANSIString(path).c_str(),
                  library_->getLoadError().c_str());
      std::fflush(stdout);
      return;
    }
    // The library's objects (its singleton, its open file, facades a caller still
    // holds) outlive the last finalisation: it stays mapped, so that a release
    // made afterwards never runs unmapped code and a later runtime finds it with
    // its state. The handle's own dlclose then only drops a count.
    if (void* pinned = ::dlopen(zk::qal::ANSIString(library_->getFileName()).c_str(),
                                RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE))
      ::dlclose(pinned);
    open_ = Resolve<StorageEntry>(*library_, "cfxOpenStorage2");
    create_ = Resolve<StorageEntry>(*library_, "cfxCreateStorage2");
    getConfiguration_ = Resolve<ConfigurationEntry>(*library_, "cfxGetConfiguration2");
    status_ = S_OK;
  } catch (const std::bad_alloc&) {
    library_.reset();
    status_ = cfxOutOfMemory(kSignature);
  } catch (...) {
    // Only texts are made above; anything else leaves the library failed.
  }
}

CcfxDynamicLibrary::~CcfxDynamicLibrary() = default;

template <typename Entry, typename Result>
HRESULT CcfxDynamicLibrary::Call(Entry entry, cfxStartupOptions* options, Result** result) const {
  if (FAILED(status_)) return status_;
  if (entry == nullptr) {
    if (result != nullptr) *result = nullptr;
    return E_NOTIMPL;
  }
  return entry(options, result);
}

HRESULT CcfxDynamicLibrary::GetConfiguration(cfxStartupOptions* options, IcfxConfiguration** result) const {
  return Call(getConfiguration_, options, result);
}

HRESULT CcfxDynamicLibrary::CreateStorage(cfxStartupOptions* options, IcfxStorage** result) const {
  return Call(create_, options, result);
}

HRESULT CcfxDynamicLibrary::OpenStorage(cfxStartupOptions* options, IcfxStorage** result) const {
  return Call(open_, options, result);
}
