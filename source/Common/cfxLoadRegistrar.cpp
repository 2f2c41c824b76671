/*
 * Finds the registrar export at run time and calls it, and separately lists files by suffix.
 * cfxLoadRegistrar tries the library already in the process first and loads one by base name only
 * if there is none. Exceptions from the library and search classes become a null function or a
 * result code.
 */
#include "source/Common/cfxLoadRegistrar.h"

#include <dlfcn.h>

#include <new>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxTestPoint.h"
#include "zk/qal/osdep/FindFiles.h"
#include "zk/qal/osdep/SharedLibrary.h"

namespace {

constexpr char kUtilitiesSharedObjectName[] = "libcfxutils.so.5";
constexpr wchar_t kUtilitiesBaseName[] = L"cfxutils";
constexpr char kGetRegistrar[] = "cfxGetRegistrar";

using GetRegistrarFunction = HRESULT (*)(IcfxRegistrar**);

// Looking the library up by its base name alone could map a second copy when
// the name resolves to another file than the one the process linked.
GetRegistrarFunction FindGetRegistrar() {
  // RTLD_NOLOAD yields a handle only if the library is already mapped. If that copy lacks the
  // symbol, null is returned without trying the base name.
  if (void* loaded = ::dlopen(kUtilitiesSharedObjectName, RTLD_NOW | RTLD_NOLOAD))
    return reinterpret_cast<GetRegistrarFunction>(::dlsym(loaded, kGetRegistrar));
  try {
    zk::qal::osdep::SharedLibrary library(zk::qal::String(kUtilitiesBaseName), false);
    return reinterpret_cast<GetRegistrarFunction>(library.getSymbol(zk::qal::ANSIString(kGetRegistrar), 1));
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

HRESULT cfxLoadRegistrar(IcfxRegistrar** out) {
  if (out == nullptr) return E_POINTER;
  GetRegistrarFunction getRegistrar = FindGetRegistrar();
  if (getRegistrar == nullptr) return E_FAIL;
  return getRegistrar(out);
}

HRESULT cfxFindFiles(const zk::qal::String& directory, const zk::qal::String& suffix,
                     zk::qal::StringVector* found) {
  if (found == nullptr) return E_POINTER;
  try {
    zk::qal::StringVector paths = zk::qal::osdep::FindFiles(directory + L"*." + suffix);
    found->swap(paths);
    return found->empty() ? S_FALSE : S_OK;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory("HRESULT cfxFindFiles(const zk::qal::String&, const zk::qal::String&, StringVector*)");
  } catch (...) {
    return E_FAIL;
  }
}
