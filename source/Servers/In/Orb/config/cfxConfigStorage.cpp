#include "source/Servers/In/Orb/config/cfxConfigStorage.h"

#include <cstdio>
#include <cwchar>
#include <new>
#include <string>

#include "objectdb/file/OrbFileStream.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/In/Orb/config/cfxWriterGate.h"
#include "source/Servers/In/Orb/config/cfxinorb.h"
#include "source/Servers/In/Orb/storage/CcfxOrbStorage.h"
#include "source/Servers/In/Orb/storage/cfxConfigFileVersion.h"
#include "source/Utilities/cfxBoundary.h"
#include "source/Utilities/cfxRegistrar.h"
#include "source/Utilities/cfxSettings.h"
#include "support/ComPtr.h"
#include "support/Tracer.h"
#include "zk/qal/osdep/Directories.h"
#include "zk/qal/osdep/FindFiles.h"
#include "zk/qal/osdep/Path.h"

using zk::qal::String;

namespace {

// Files of this size or smaller hold no configuration.
constexpr int64_t kLargestEmptyFile = 256;
constexpr uint32_t kNoSchemaVersion = 0xFFFFFFFF;
constexpr wchar_t kDefaultFileName[] = L"config3.cfx";
constexpr wchar_t kOfflineSuffix[] = L".cfx";

// Owns a cfxAlloc string.
struct AllocatedText {
  wchar_t* text = nullptr;
  AllocatedText() = default;
  AllocatedText(const AllocatedText&) = delete;
  AllocatedText& operator=(const AllocatedText&) = delete;
  ~AllocatedText() { cfxFree(text); }
  bool Empty() const { return text == nullptr || *text == L'\0'; }
};

// The options' storage name, when they carry one.
const wchar_t* StorageName(const cfxStartupOptions* options) {
  return (options->flags & CFX_STARTUP_NAME) != 0 ? options->storageName : nullptr;
}

bool IsExistingLargeFile(const String& path) {
  try {
    return zk::qal::osdep::path::IsFile(path) && zk::qal::osdep::GetFileSize(path) > kLargestEmptyFile;
  } catch (...) {
    return false;
  }
}

// The registrar of a storage name: offline, default or named.
HRESULT GetRegistrarFor(const wchar_t* name, bool offline, IcfxRegistrar** registrar) {
  if (offline) return cfxGetNamedRegistrar2(name, registrar, 1);
  if (name == nullptr || cfxIsDefaultStorage(name) != 0) return cfxGetRegistrar(registrar);
  return cfxGetNamedRegistrar(name, registrar);
}

// A new storage over the registrar of `name`, whose file `prepare` opens or creates:
// the storage in *out (null on failure) and the first failure or `prepare`'s result.
// A storage whose construction or preparation fails is deleted; a registrar that
// cannot be had is traced with `registrarFailure`. Never throws.
template <class Prepare>
HRESULT MakeStorage(const wchar_t* name, bool offline, const char* registrarFailure, const char* signature,
                    CcfxOrbStorage** out, Prepare prepare) {
  *out = nullptr;
  return cfx::utils::Guarded(signature, [&] {
    IcfxRegistrar* found = nullptr;
    HRESULT result = GetRegistrarFor(name, offline, &found);
    if (FAILED(result)) {
      cfTraceIfFlagged(registrarFailure, kCfTraceFailure);
      return result;
    }
    const CZKComPtr<IcfxRegistrar> registrar(found);
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(signature);
    auto* storage = new (std::nothrow) CcfxOrbStorage(result);
    if (storage == nullptr) return cfxOutOfMemory(signature);
    if (SUCCEEDED(result)) result = storage->SetRegistrar(registrar.get());
    if (SUCCEEDED(result)) result = prepare(storage);
    if (FAILED(result)) {
      storage->Release();
      return result;
    }
    *out = storage;
    return result;
  });
}

void TraceVersions(const char* format, uint32_t fileVersion, uint32_t localVersion, uint32_t category) {
  if ((cfTraceGetFlags() & category) == 0) return;
  char text[160];
  std::snprintf(text, sizeof text, format, static_cast<unsigned long>(fileVersion),
                static_cast<unsigned long>(localVersion));
  cfTraceIfFlagged(text, category);
}

// The checks of steps 2 and 3: a read-only configuration file is reported as such.
HRESULT ReadOnlyChecked(HRESULT result) {
  if (result == CFX_E_READONLYFILE)
    cfTraceIfFlagged("OpenConfigStorage: failed to open read only configuration file", kCfTraceFailure);
  return result;
}

// Whether another open holds the file's writer lock (the database's own, taken by
// every read-write open for as long as it stays open).
bool IsOpenForWriting(const String& path) { return OrbFileOpenForWriting(zk::qal::ANSIString(path).c_str()); }

HRESULT CopyPath(const String& path, AllocatedText& out) {
  cfxFree(out.text);
  out.text = nullptr;
  return cfxDuplicateString2(path.c_str(), &out.text);
}

}  // namespace

HRESULT cfxGetConfigDataDirectory(String& directory) {
  try {
    directory = zk::qal::osdep::GetPublicAppDataDirectory();
    if (directory.empty()) return E_FAIL;
    zk::qal::osdep::path::AddTrailingSeparator(directory);
    directory.append(String(L"cfx/Data/"));
    return zk::qal::osdep::path::IsDirectory(directory) ? S_OK : E_FAIL;
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT cfxGetOfflineName(const wchar_t* storageName, String& name) {
  return cfx::utils::Guarded("HRESULT cfxGetOfflineName(const wchar_t*, zk::qal::String&)", [&] {
    BOOL offline = 0;
    AllocatedText found;
    const HRESULT recognised = cfxIsOfflineStorage(storageName, &offline, &found.text);
    if (FAILED(recognised)) return recognised;
    // The name becomes a file name in the data directory.
    if (!offline || found.Empty() || std::wcschr(found.text, L'/') != nullptr || std::wcsstr(found.text, L"..") != nullptr)
      return E_FAIL;
    name = String(found.text);
    return S_OK;
  });
}

HRESULT cfxinOpenStorage4(cfxStartupOptions* options, IcfxStorage** out, BOOL offline, BOOL newConfiguration) {
  if (options == nullptr || out == nullptr) return E_POINTER;
  CcfxOrbStorage* storage = nullptr;
  const HRESULT result =
      MakeStorage(StorageName(options), offline != 0, "cfxinOpenStorage4 - failed to get registrar",
                  "HRESULT cfxinOpenStorage4(cfxStartupOptions*, IcfxStorage**, BOOL, BOOL)", &storage,
                  [&](CcfxOrbStorage* made) {
                    const HRESULT opened = made->Open2(options, newConfiguration);
                    if (FAILED(opened) && opened != CFX_E_RETRY)
                      cfTraceIfFlagged("cfxinOpenStorage4 - Failed to open the orb storage", kCfTraceFailure);
                    return opened;
                  });
  *out = storage;
  return result;
}

HRESULT cfxinCreateStorage2(cfxStartupOptions* options, IcfxStorage** out) {
  if (options == nullptr || out == nullptr) return E_POINTER;
  CcfxOrbStorage* storage = nullptr;
  const HRESULT result =
      MakeStorage(StorageName(options), false, "failed to get registrar",
                  "HRESULT cfxinCreateStorage2(cfxStartupOptions*, IcfxStorage**)", &storage,
                  [&](CcfxOrbStorage* made) { return made->Create(options); });
  *out = storage;
  return result;
}

HRESULT cfxinCreateConfiguration(const wchar_t* path) {
  if (path == nullptr) return E_POINTER;
  cfxStartupOptions options{};
  options.size = kCfxStartupOptionsSize;
  options.flags = CFX_STARTUP_NAME;
  options.storageName = const_cast<wchar_t*>(path);
  CcfxOrbStorage* storage = nullptr;
  const HRESULT result = MakeStorage(path, false, "failed to get registrar", "HRESULT cfxinCreateConfiguration(const WCHAR*)",
                                     &storage, [&](CcfxOrbStorage* made) {
                                       const HRESULT created = made->Create(&options);
                                       return FAILED(created) ? created : made->Commit(0, nullptr);
                                     });
  // The new file is closed again with its storage.
  if (storage != nullptr) storage->Release();
  return result;
}

HRESULT OpenConfigStorage(cfxStartupOptions* options, BOOL offline, IcfxRegistrar* registrar, IcfxStorage** out) {
  static constexpr char kSignature[] = "HRESULT OpenConfigStorage(cfxStartupOptions*, BOOL, IcfxRegistrar*, IcfxStorage**)";
  if (options == nullptr || registrar == nullptr || out == nullptr) return E_POINTER;
  *out = nullptr;
  return cfx::utils::Guarded(kSignature, [&] {
    IcfxRegistrar2* asked = nullptr;
    HRESULT result = registrar->QueryInterface(IID_IcfxRegistrar2, reinterpret_cast<void**>(&asked));
    if (FAILED(result)) return result;
    const CZKComPtr<IcfxRegistrar2> registrar2(asked);

    AllocatedText path;
    String dataDirectory;
    if (!offline) {
      result = ReadOnlyChecked(registrar->GetConfigFile(&path.text));
      if (result == CFX_E_READONLYFILE) return result;
      // Without a usable path the file cannot be told apart from another one: nothing
      // is opened or made, least of all the default file over a configuration.
      if (FAILED(result)) {
        cfTraceIfFlagged("OpenConfigStorage: the registrar could not name the configuration file", kCfTraceFailure);
        return result;
      }
      if (!path.Empty() && path.text[0] != L'/') {
        if ((cfTraceGetFlags() & kCfTraceFailure) != 0) {
          const std::string text = "OpenConfigStorage: the configuration file " +
                                   std::string(zk::qal::ANSIString(String(path.text)).c_str()) +
                                   " the registrar names is not an absolute path";
          cfTraceIfFlagged(text.c_str(), kCfTraceFailure);
        }
        return E_INVALIDARG;
      }
    } else {
      String name;
      if (FAILED(cfxGetOfflineName(StorageName(options), name)))
        return E_FAIL;
      result = cfxGetConfigDataDirectory(dataDirectory);
      if (SUCCEEDED(result)) {
        result = CopyPath(dataDirectory + name + String(kOfflineSuffix), path);
        if (SUCCEEDED(result)) result = ReadOnlyChecked(registrar->SetConfigFile(path.text));
        if (result == CFX_E_READONLYFILE) return result;
        if (FAILED(result)) return result;
      }
    }

    // No file named yet: the data directory's default file, which the registrar
    // learns, new or not.
    bool told = false;
    if (path.Empty()) {
      cfTraceIfFlagged("OpenConfigStorage: calling GetDataDirectory", kCfTraceProgress);
      if (FAILED(cfxGetConfigDataDirectory(dataDirectory))) {
        cfTraceIfFlagged("OpenConfigStorage: call to GetDataDirectory failed", kCfTraceFailure);
        return E_FAIL;
      }
      result = CopyPath(dataDirectory + String(kDefaultFileName), path);
      if (FAILED(result)) return result;
      cfTraceIfFlagged("OpenConfigStorage: calling registrar->SetConfigurationPath", kCfTraceProgress);
      result = registrar->SetConfigFile(path.text);
      if (FAILED(result)) return result;
      told = true;
    }

    // One writer per file: nothing of it is touched while another open holds it
    // or is on its way to holding it (the gate first, then the writer's lock).
    // An offline file is never made here: without one there is nothing to guard
    // (and no lock file is left beside the name).
    CcfxWriterGate gate;
    const bool guarded = !offline || zk::qal::osdep::path::IsFile(String(path.text));
    if (guarded && FAILED(gate.Enter(zk::qal::ANSIString(String(path.text)).c_str()))) return CFX_E_READONLYFILE;
    if (IsOpenForWriting(String(path.text))) {
      if ((cfTraceGetFlags() & kCfTraceFailure) != 0) {
        const std::string text = "OpenConfigStorage: the configuration file " +
                                 std::string(zk::qal::ANSIString(String(path.text)).c_str()) +
                                 " is open for writing elsewhere";
        cfTraceIfFlagged(text.c_str(), kCfTraceFailure);
      }
      return CFX_E_READONLYFILE;
    }
    // "New" is decided from the file chosen: one that holds data is never made again.
    BOOL newConfiguration = 0;
    if (!IsExistingLargeFile(String(path.text))) {
      cfTraceIfFlagged("OpenConfigStorage: creating new configuration file", kCfTraceProgress);
      if (!told) {
        cfTraceIfFlagged("OpenConfigStorage: calling registrar->SetConfigurationPath", kCfTraceProgress);
        result = registrar->SetConfigFile(path.text);
        if (FAILED(result)) return result;
      }
      cfTraceIfFlagged("OpenConfigStorage: calling registrar2->SetSchemaVersion", kCfTraceProgress);
      result = registrar2->SetSchemaVersion(kNoSchemaVersion);
      if (SUCCEEDED(result) && !offline) {
        cfTraceIfFlagged("OpenConfigStorage: calling cfxinCreateConfiguration", kCfTraceProgress);
        result = cfxinCreateConfiguration(path.text);
      }
      if (FAILED(result)) return result;
      newConfiguration = 1;
    }

    uint32_t local = kNoSchemaVersion;
    registrar->GetSchemaVersion(&local);
    if (local == kNoSchemaVersion) local = 0;
    uint32_t fileVersion = 0;
    const HRESULT read = ReadConfigFileVersion(String(path.text), &fileVersion);
    if (fileVersion >= local) {
      TraceVersions("OpenConfigStorage: Config file version (%lu) is GREATER THAN/EQUAL local version (%lu) -> "
                    "local version updated",
                    fileVersion, local, kCfTraceProgress);
      result = registrar->SetSchemaVersion(fileVersion);
    } else {
      TraceVersions("OpenConfigStorage: Config file version (%lu) is less than local version (%lu) -> file "
                    "version will be updated",
                    fileVersion, local, kCfTraceNote);
      result = read;
    }
    if (FAILED(result)) return result;

    // The caller's record names the file from now on; the block stays with it.
    options->flags |= CFX_STARTUP_NAME;
    options->storageName = path.text;
    path.text = nullptr;
    result = cfxinOpenStorage4(options, out, offline, newConfiguration);
    // The service's first request touched nothing; its load opens the file next.
    if (result == CFX_E_RETRY) gate.Keep();
    if (FAILED(result)) {
      if (result != CFX_E_RETRY)
        cfTraceIfFlagged("OpenConfigStorage: failed to open configuration for fragment import and use", kCfTraceNote);
      return result;
    }
    return newConfiguration ? CFX_S_NEWCONFIGURATION : result;
  });
}

// ---- Exported open and create functions

HRESULT cfxinOpenStorage(const wchar_t* name, uint32_t mode, IcfxStorage** out) {
  if (name == nullptr || out == nullptr) return E_POINTER;
  cfxStartupOptions options = cfxShortStartupOptions(name, mode);
  return cfxinOpenStorage2(&options, out);
}

HRESULT cfxinOpenStorage2(cfxStartupOptions* options, IcfxStorage** out) {
  HRESULT result = cfxinOpenStorage4(options, out, 0, 0);
  if (FAILED(result)) return result;
  // A plain storage runs no start-up passes: its open's initialisation window ends
  // here, before the caller commits anything a restore of the window's copy would lose.
  IcfxStorageInitialized* initialized = nullptr;
  HRESULT ended = (*out)->QueryInterface(IID_IcfxStorageInitialized, reinterpret_cast<void**>(&initialized));
  if (SUCCEEDED(ended)) {
    ended = initialized->EndInitialization(options);
    initialized->Release();
  }
  if (FAILED(ended)) {
    cfTraceIfFlagged("cfxinOpenStorage2 - the storage's initialisation could not be ended", kCfTraceFailure);
    (*out)->Release();
    *out = nullptr;
    return ended;
  }
  return result;
}

HRESULT cfxOpenStorage2(cfxStartupOptions* options, IcfxStorage** out) { return cfxinOpenStorage2(options, out); }

HRESULT cfxinCreateStorage(const wchar_t* name, uint32_t mode, IcfxStorage** out) {
  if (name == nullptr || out == nullptr) return E_POINTER;
  cfxStartupOptions options = cfxShortStartupOptions(name, mode);
  return cfxinCreateStorage2(&options, out);
}

HRESULT cfxCreateStorage2(cfxStartupOptions* options, IcfxStorage** out) { return cfxinCreateStorage2(options, out); }
