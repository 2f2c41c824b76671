// Binding a storage to its file: the registrar attached, an existing file opened
// (with the service handshake and the recovery of the default database first) or a
// new one created.
//
// The handshake with the out-of-process service: an in-process opener of the default
// storage resets the completed event, sets the initiated event and holds the named
// open mutex until its open ends; the completed event is set on every way out. A
// service that sees the initiated event set and the completed one clear can take the
// mutex without waiting only when the opener died mid-open (the system frees a dead
// holder's lock), so a running open is never mistaken for an abandoned one.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "objectdb/database/OrbEnvironment.h"
#include "objectdb/schema/OrbRecyclable.h"
#include "objectdb/schema/OrbString.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/In/Orb/storage/CcfxOrbStorage.h"
#include "source/Servers/In/Orb/storage/cfxConfigFileVersion.h"
#include "source/Servers/In/Orb/objects/cfxOrbDatabaseLock.h"
#include "source/Utilities/cfxSettings.h"
#include "zk/qal/Exception.h"
#include "zk/qal/osdep/Directories.h"
#include "zk/qal/osdep/Mutex.h"
#include "zk/qal/osdep/NamedEvent.h"

namespace {

constexpr char kSigOpen2[] = "HRESULT CcfxOrbStorage::Open2(const cfxStartupOptions*, BOOL)";
constexpr uint32_t kCacheBytesPerCommit = 61440;
// Files of this size or smaller hold no configuration.
constexpr off_t kLargestEmptyFile = 256;

// Set when the first open of the default storage in this process came from the
// service; read and written under the database mutex only.
bool gOutOfProcessFirst = false;

// The storages that attached a registrar, by the cookie the engine hands back to its
// notification callback (a 32-bit cookie cannot carry a pointer on every host).
// Under the database mutex.
std::map<uint32_t, CcfxOrbStorage*>& NotifyTargets() {
  static auto* targets = new std::map<uint32_t, CcfxOrbStorage*>;
  return *targets;
}
uint32_t gLastNotifyCookie = 0;

int32_t EngineNotify(uint32_t code, const COrbDatabase*, void* data, uint32_t cookie) {
  CcfxOrbLock lock;
  const auto found = NotifyTargets().find(cookie);
  if (found == NotifyTargets().end()) return 0;
  const auto classID = static_cast<int32_t>(reinterpret_cast<intptr_t>(data));
  return CcfxOrbStorage::OnEnvironmentNotify(code, data, classID, found->second);
}

std::string Narrow(const wchar_t* text) {
  return text == nullptr ? std::string() : std::string(zk::qal::ANSIString(zk::qal::String(text)).c_str());
}

bool IsDefault(const cfxStartupOptions* options) {
  return options == nullptr || (options->flags & CFX_STARTUP_NAME) == 0 || options->storageName == nullptr ||
         options->storageName[0] == L'\0' || cfxIsDefaultStorage(options->storageName) != 0;
}

// "<public>/cfx/Data/".
std::string DataDirectory() {
  std::string directory = Narrow(zk::qal::osdep::GetPublicAppDataDirectory().c_str());
  if (directory.empty()) return directory;
  if (directory.back() != '/') directory += '/';
  return directory + "cfx/Data/";
}

// The data directory exists as a directory.
bool DataDirectoryExists() {
  const std::string directory = DataDirectory();
  if (directory.empty()) return false;
  struct stat info{};
  return ::stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void TraceCode(const CcfxOrbStorage& storage, const char* format, int32_t code) {
  char text[128];
  std::snprintf(text, sizeof text, format, static_cast<unsigned long>(static_cast<uint32_t>(code)));
  storage.LogMessage(text, 1);
}

}  // namespace

// ---- The registrar

HRESULT CcfxOrbStorage::SetRegistrar(IcfxRegistrar* newRegistrar) {
  if (newRegistrar == nullptr) return E_POINTER;
  CcfxOrbLock lock;
  newRegistrar->AddRef();
  if (registrar != nullptr) registrar->Release();
  registrar = newRegistrar;
  classMap.SetRegistrar(registrar);

  IcfxRegistrar2* sized = nullptr;
  HRESULT hr = registrar->QueryInterface(IID_IcfxRegistrar2, reinterpret_cast<void**>(&sized));
  if (SUCCEEDED(hr) && sized != nullptr) {
    uint32_t bytes = 0;
    hr = sized->GetCacheSize(&bytes);
    sized->Release();
    if (SUCCEEDED(hr)) {
      commitBatchLimit = bytes / kCacheBytesPerCommit;
      const auto size = static_cast<int32_t>(std::min<uint32_t>(bytes, INT32_MAX));
      COrbRecyclable::SetCacheSize(size, size / 2);
    }
  }
  InstallEnvironmentNotify();
  return hr;
}

void CcfxOrbStorage::InstallEnvironmentNotify() {
  if (notifyCookie == 0) {
    // Cookie 0 stands for none; a wrapped counter skips it and any cookie in use.
    do {
      ++gLastNotifyCookie;
    } while (gLastNotifyCookie == 0 || NotifyTargets().count(gLastNotifyCookie) != 0);
    notifyCookie = gLastNotifyCookie;
    NotifyTargets()[notifyCookie] = this;
  }
  if (COrbEnvironment::FEnvironment != nullptr) COrbEnvironment::FEnvironment->setNotifyFunc(&EngineNotify, notifyCookie);
}

void CcfxOrbStorage::RemoveEnvironmentNotify() {
  if (notifyCookie == 0) return;
  NotifyTargets().erase(notifyCookie);
  notifyCookie = 0;
}

// ---- Opening

HRESULT CcfxOrbStorage::Open(const cfxStartupOptions* options) { return Open2(options, 0); }

HRESULT CcfxOrbStorage::Load(const wchar_t* fileName, uint32_t mode) {
  if (fileName == nullptr) return E_POINTER;
  CcfxOrbLock lock;
  cfxStartupOptions options{};
  options.size = kCfxStartupOptionsSize;
  options.flags = CFX_STARTUP_NAME | CFX_STARTUP_MODE;
  options.storageName = const_cast<wchar_t*>(fileName);
  options.mode = mode;
  return Open(&options);
}

zk::qal::ANSIString CcfxOrbStorage::OpenMutexPath() {
  return zk::qal::ANSIString((DataDirectory() + "AsyncGetCfgOpenMutex.lock").c_str());
}

HRESULT CcfxOrbStorage::Open2(const cfxStartupOptions* options, BOOL) {
  CcfxOrbLock lock;
  // A storage whose handshake events could not be made opens nothing.
  if (cfgInitiatedEvent == nullptr || cfgCompletedEvent == nullptr) return E_FAIL;
  const bool isDefault = IsDefault(options);
  const bool portConfiguration = options != nullptr && (options->flags & CFX_STARTUP_CHECKSCHEMA) != 0;
  namedStorage = !isDefault && !portConfiguration;
  if (!isDefault || portConfiguration) journalingOption = journalingActive = 0;

  std::unique_ptr<zk::qal::osdep::Mutex> openMutex;
  if (isDefault && !gOutOfProcessFirst) {
    if (options != nullptr && (options->flags & CFX_STARTUP_MODE) != 0 && (options->mode & CFX_MODE_SERVER) != 0) {
      LogMessage("Out of process client is first in to call GetCfg, returning retry code because long operation may "
                 "be expected",
                 0x20);
      gOutOfProcessFirst = true;
      return CFX_E_RETRY;
    }
    LogMessage("In process client is first in to call GetCfg, setting event to alert cfxsvr when out of process "
               "clients call",
               0x20);
    try {
      openMutex = std::make_unique<zk::qal::osdep::Mutex>(zk::qal::osdep::Mutex::PrivateFile{OpenMutexPath()});
      // Only another opener of this database can hold it, and only while it opens.
      if (!openMutex->lockFor(openMutexWaitMilliseconds)) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "CcfxOrbStorage::Open2 - the open mutex %s stayed held for %" PRIu32
                      " ms; the configuration is not opened",
                      OpenMutexPath().c_str(), openMutexWaitMilliseconds);
        LogMessage(text, 1);
        return CFX_E_SERVERBUSY;
      }
      // Completed is cleared first, so the service never sees a new open as finished.
      cfgCompletedEvent->reset();
      cfgInitiatedEvent->set();
    } catch (const std::bad_alloc&) {
      return cfxOutOfMemory(kSigOpen2);
    } catch (const zk::qal::exception::Exception& error) {
      // A refused lock file names itself and the reason.
      const std::string text = std::string("CcfxOrbStorage::Open2 - the open handshake with the service failed: ") +
                               error.what();
      LogMessage(text.c_str(), 1);
      return E_FAIL;
    } catch (...) {
      LogMessage("CcfxOrbStorage::Open2 - the open handshake with the service failed", 1);
      return E_FAIL;
    }
  }
  const HRESULT hr = OpenDatabase(options, isDefault);
  // Also after a failure: a service left waiting for a failed open would never let
  // its clients in.
  try {
    if (cfgInitiatedEvent->isSet()) {
      LogMessage("In process client completed getting the configuration, setting completed event to alert cfxsvr to "
                 "let out of process callers in",
                 0x20);
      cfgCompletedEvent->set();
    }
  } catch (...) {
    LogMessage("CcfxOrbStorage::Open2 - could not signal the end of the open to the service", 1);
  }
  return hr;
}

HRESULT CcfxOrbStorage::OpenDatabase(const cfxStartupOptions* options, bool isDefault) {
  if (!DataDirectoryExists()) return E_FAIL;
  LogMessage("Checking for schema changes", 0x20);
  try {
    classMap.InitializeAndCheckForSchemaChanges(options);
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigOpen2);
  }

  // The steps after recovery open the file by name: the default storage's is the
  // registrar's configuration file. Only the fields every size of the record has are
  // copied.
  cfxStartupOptions named{};
  named.size = kCfxStartupOptionsSize;
  if (options != nullptr) {
    named.flags = options->flags;
    named.storageName = options->storageName;
    named.mode = options->mode;
  }
  std::wstring databasePath;
  HRESULT hr = S_OK;
  if (isDefault) {
    if (registrar == nullptr) return E_FAIL;
    wchar_t* configFile = nullptr;
    hr = registrar->GetConfigFile(&configFile);
    if (FAILED(hr) || configFile == nullptr || configFile[0] == L'\0') {
      cfxFree(configFile);
      return FAILED(hr) ? hr : E_FAIL;
    }
    databasePath = configFile;
    cfxFree(configFile);
    named.flags |= CFX_STARTUP_NAME;
    named.storageName = databasePath.data();
    hr = RecoverDefaultDatabase(options, zk::qal::String(databasePath.c_str()));
  }

  if (SUCCEEDED(hr)) {
    if (classMap.HasDowngradedDictionaries()) {
      LogMessage("Downgrade detected! Performing downgrade", 0x20);
      hr = PerformDataDowngrade(&named);
      // Never S_OK after a downgrade that did not finish: the open fails and keeps
      // its init marker, and the next open restores the copy taken before it (the
      // open never runs a downgrade without one) and tries again.
      if (FAILED(hr)) LogMessage("CFX attempted to downgrade and failed", 4);
    }
    try {
      if (SUCCEEDED(hr)) hr = classMap.GetDictionaryInfoForDowngrade(downgradeInfo);
    } catch (const std::bad_alloc&) {
      hr = cfxOutOfMemory(kSigOpen2);
    }
  }
  classMap.Clear();
  if (FAILED(hr)) return hr;

  LogMessage("Checking schema versions", 0x20);
  uint32_t version = 0;
  // The file is read under its own version first: under another one the engine
  // would convert every record on opening it, before any class is loaded.
  if (!namedStorage && named.storageName != nullptr &&
      SUCCEEDED(ReadConfigFileVersion(zk::qal::String(named.storageName), &version)))
    SetDefaultUserFormat(version);
  SchemaList added, removed;
  UpgradeList upgraded, downgraded;
  try {
    hr = UpdateSchemaVersions(&named, &version, added, removed, upgraded, downgraded);
    if (SUCCEEDED(hr)) hr = InitClassMap(&named, version, added, removed, upgraded, downgraded);
  } catch (const std::bad_alloc&) {
    hr = cfxOutOfMemory(kSigOpen2);
  }
  if (FAILED(hr)) {
    LogMessage("Failed to open orb storage", 0x20);
    return hr;
  }
  LogMessage("Successfully opened orb storage", 0x20);
  hr = ValidateDBStructuralIntegrity();
  if (SUCCEEDED(hr)) hr = RestoreAbandonedRemovals();
  if (FAILED(hr)) return hr;
  try {
    hr = classMap.UpdateLastFolder(&named);
  } catch (const std::bad_alloc&) {
    hr = cfxOutOfMemory(kSigOpen2);
  }
  if (FAILED(hr)) LogMessage("Failed to copy some dictionaries", 4);
  return hr;
}

HRESULT CcfxOrbStorage::LogSchemaChangesIfAny(const cfxStartupOptions* options) {
  if (!IsDefault(options) || !classMap.HasSchemaChanges()) return S_OK;
  zk::qal::String path;
  const HRESULT hr = GetSchemaLogPath(path);
  if (FAILED(hr)) return hr;
  return classMap.LogSchemaChanges(path);
}

HRESULT CcfxOrbStorage::GetSchemaLogPath(zk::qal::String& path) {
  try {
    zk::qal::String directory = zk::qal::osdep::GetPublicAppDataDirectory();
    if (directory.empty()) return E_FAIL;
    if (directory.c_str()[directory.size() - 1] != L'/') directory += L"/";
    directory += L"cfx/DataDictionaries";
    if (FAILED(EnsureDirectory(directory))) return E_FAIL;
    path = directory + zk::qal::String(L"cfxSchema.log");
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// ---- Creating

HRESULT CcfxOrbStorage::Create(const cfxStartupOptions* options) {
  CcfxOrbLock lock;
  if (options == nullptr || options->storageName == nullptr) return E_POINTER;
  const std::string path = Narrow(options->storageName);
  // The engine keeps a path in a length-prefixed string: a longer one would name
  // another file once cut.
  if (path.empty() || path.size() > kMaxFileName) return E_INVALIDARG;
  if (cfxIsDefaultStorage(options->storageName) != 0) {
    classMap.RemovePreviousDictionaries(options);
    ::unlink((path + ".bak").c_str());
  }
  // A file of a header's size or less holds no configuration: it is made anew, not
  // opened first (an open would refuse a header with no database behind it).
  struct stat found {};
  if (::lstat(path.c_str(), &found) == 0 && S_ISREG(found.st_mode) && found.st_size <= kLargestEmptyFile &&
      ::unlink(path.c_str()) != 0) {
    LogMessage("failed to remove an empty storage file in CcfxOrbStorage::Create", 1);
    return CFX_E_DATABASE;
  }
  uint32_t version = 0;
  SchemaList added, removed;
  UpgradeList upgraded, downgraded;
  cfxStartupOptions named{};
  named.size = kCfxStartupOptionsSize;
  named.flags = options->flags | CFX_STARTUP_NAME;
  named.storageName = options->storageName;
  named.mode = options->mode;
  HRESULT hr = UpdateSchemaVersions(&named, &version, added, removed, upgraded, downgraded);
  if (FAILED(hr)) return hr;
  hr = classMap.Initialize(options->storageName, true, false);
  if (FAILED(hr)) return hr;
  try {
    SetDefaultUserFormat(version);
    COrbDatabaseBase::GetDBByType(database, kOrbDBTypeFile, 0, 0);
    database->setUserFormat(version);
    database->setFileSpec(COrbString(path.c_str()));
    int32_t code = database->create();
    if (code != 0) {
      TraceCode(*this, "failed to create storage in CcfxOrbStorage::Create, error 0x%08lX", code);
      return CFX_E_DATABASE;
    }
    database->setJournalling(journalingActive != 0);
    code = database->open(COrbString(path.c_str()), kOrbPermReadWrite, true);
    if (code != 0) {
      TraceCode(*this, "failed to open storage in CcfxOrbStorage::Create, error 0x%08lX", code);
      return CFX_E_DATABASE;
    }
    return ApplySchemaChanges(added, removed, upgraded, downgraded, database);
  } catch (...) {
    LogMessage("failed to create storage in CcfxOrbStorage::Create, unknown exception", 1);
    return CFX_E_DATABASE;
  }
}
