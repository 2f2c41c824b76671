/*
 * Starts the service on behalf of launching clients and tells them through named events whether it
 * is up. After Initialize, each command line goes to BeginActivation, which runs Activate under
 * the activation lock: the first call fixes the storage and endpoint, a call that finds no control
 * thread tries to start one, and calls after a successful start only signal their client. Client
 * IDs wait in pending_, under a lock of its own, until CompleteActivation removes them.
 * Uninitialize detaches the instance, removes an offline storage it served and deletes it.
 */
#include "source/Servers/Out/Server/CcfxRpcSingletonServer.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <new>
#include <string>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxGuidText.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/Out/Server/CcfxRpcContextManager.h"
#include "source/Servers/Out/Server/CcfxRpcControlThread.h"
#include "source/Servers/Out/Server/cfxStartFailure.h"
#include "source/Utilities/cfxJar.h"
#include "support/Lockdown.h"
#include "support/Tracer.h"
#include "zk/qal/osdep/Directories.h"
#include "zk/qal/osdep/FileOperations.h"
#include "zk/qal/osdep/FindFiles.h"
#include "zk/qal/osdep/NamedEvent.h"
#include "zk/qal/osdep/Path.h"

namespace {

constexpr wchar_t kOfflinePrefix[] = L"CFXOFFLINESTORAGE=";
// Must equal the length of kOfflinePrefix without its terminator: Activate both compares and cuts
// by it.
constexpr size_t kOfflinePrefixLength = 18;
// Compared with the manager's count of server contexts, not with the length of pending_.
constexpr uint32_t kMaxPendingContexts = 16;

// Guards the pointer only, not the object: a pointer got from Instance must no longer be in use
// when Uninitialize deletes it.
std::mutex g_instanceLock;
CcfxRpcSingletonServer* g_instance = nullptr;

void TraceWithText(const char* text, const zk::qal::String& value, uint32_t category) {
  if ((cfTraceGetFlags() & category) == 0) return;
  std::string line(text);
  line += zk::qal::ANSIString(value).c_str();
  cfTraceIfFlagged(line.c_str(), category);
}

// The bound of 0x7F shuts out non-ASCII characters that a locale might count as hexadecimal. A
// terminator is no digit, so a short text ends the loop before anything past it is read.
bool HexDigits(const wchar_t* text, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (!std::iswxdigit(static_cast<wint_t>(text[i])) || text[i] > 0x7F) return false;
  return true;
}

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", hexadecimal of either case.
bool GuidDigits(const wchar_t* text) {
  // The groups start at 0, 9, 14, 19 and 24 and the last ends at 36. The tests run from left to
  // right, so a shorter text fails at its terminator.
  return HexDigits(text, 8) && text[8] == L'-' && HexDigits(text + 9, 4) && text[13] == L'-' &&
         HexDigits(text + 14, 4) && text[18] == L'-' && HexDigits(text + 19, 4) && text[23] == L'-' &&
         HexDigits(text + 24, 12);
}

zk::qal::String GuidText(const cfxID& id) {
  wchar_t* text = cfxGuidToString(id);
  zk::qal::String result(text);
  cfxFree(text);
  return result;
}

}  // namespace

void CcfxRpcSingletonServer::Initialize() {
  const std::lock_guard<std::mutex> hold(g_instanceLock);
  if (g_instance != nullptr) return;
  if (CFX_TEST_POINT_NT()) {
    cfxReportAllocationFailure("static void CcfxRpcSingletonServer::Initialize()");
    return;
  }
  // A failed allocation leaves g_instance null, so a later call may try again.
  g_instance = new (std::nothrow) CcfxRpcSingletonServer();
  if (g_instance == nullptr) cfxReportAllocationFailure("static void CcfxRpcSingletonServer::Initialize()");
}

CcfxRpcSingletonServer* CcfxRpcSingletonServer::Instance() {
  const std::lock_guard<std::mutex> hold(g_instanceLock);
  return g_instance;
}

void CcfxRpcSingletonServer::Uninitialize() {
  CcfxRpcSingletonServer* ending = nullptr;
  {
    const std::lock_guard<std::mutex> hold(g_instanceLock);
    // Once swapped out, the instance is no longer handed out by Instance, and the slow removal and
    // deletion run without the lock.
    std::swap(ending, g_instance);
  }
  if (ending != nullptr && !ending->offlineName_.empty()) ending->RemoveOfflineStorage();
  delete ending;
}

// Takes the first place where the name occurs and reads up to the next space, so "/ENDPT:5000
// /ID:x" gives "5000" for "/ENDPT:". There is no quoting: a value cannot hold a space.
zk::qal::String CcfxRpcSingletonServer::SwitchValue(const wchar_t* commandLine, const wchar_t* name) {
  if (commandLine == nullptr) return zk::qal::String();
  const wchar_t* found = std::wcsstr(commandLine, name);
  if (found == nullptr) return zk::qal::String();
  const wchar_t* begin = found + std::wcslen(name);
  const wchar_t* end = begin;
  while (*end != L'\0' && *end != L' ') ++end;
  return zk::qal::String(begin, static_cast<size_t>(end - begin));
}

// Gives the GUID as written, braces included, because NotifyClient uses the text as the event's
// name and both sides must spell it alike. Text after the GUID is ignored.
zk::qal::String CcfxRpcSingletonServer::ClientId(const wchar_t* commandLine) {
  if (commandLine == nullptr) return zk::qal::String();
  const wchar_t* found = std::wcsstr(commandLine, L"/ID:");
  if (found == nullptr) return zk::qal::String();
  const wchar_t* id = found + 4;
  const size_t available = std::wcslen(id);
  // The text names a named event: only a GUID may.
  if (id[0] == L'{') {
    // 38 is the 36 characters of the GUID and two braces; testing the length first keeps id[37]
    // inside the text.
    if (available < 38 || !GuidDigits(id + 1) || id[37] != L'}') return zk::qal::String();
    return zk::qal::String(id, 38);
  }
  if (available < 36 || !GuidDigits(id)) return zk::qal::String();
  return zk::qal::String(id, 36);
}

// The name becomes part of the file pattern in RemoveOfflineStorage, so separators, dots and
// wildcards are refused: "trip-2" passes, "a.b" does not.
bool CcfxRpcSingletonServer::UsableOfflineName(const zk::qal::String& name) {
  if (name.empty()) return false;
  for (const wchar_t c : std::wstring(name.c_str())) {
    const bool plain = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
                       c == L'-' || c == L'_';
    if (!plain) return false;
  }
  // Compared without regard to case. For an accepted name "config", the removal pattern would be
  // "config.*" and match files of that stem that are not an offline storage's.
  for (const wchar_t* own : {L"tessel", L"cfxjar", L"cfx", L"config", L"config3"})
    if (::wcscasecmp(name.c_str(), own) == 0) return false;
  return true;
}

// The event serves as the lock: waiting takes it and setting gives it back. The owner is recorded
// only once it is held.
void CcfxRpcSingletonServer::LockActivation(bool) {
  activationLock_.Get().wait();
  lockOwner_ = zk::qal::osdep::GetCurrentThreadID();
}

void CcfxRpcSingletonServer::UnlockActivation() {
  // An empty owner means that nobody holds the lock, so a surplus unlock does not set the event
  // again. The owner is cleared before the set, or it could wipe out the next holder's entry.
  if (lockOwner_ == zk::qal::osdep::ThreadID()) return;
  lockOwner_ = zk::qal::osdep::ThreadID();
  activationLock_.Get().set();
}

void* CcfxRpcSingletonServer::BeginActivation(const wchar_t* commandLine) {
  LockActivation(true);
  void* activation = nullptr;
  try {
    activation = Activate(commandLine);
  } catch (...) {
    // Nothing may escape here, or the unlock below would be skipped and later activations would
    // wait for ever.
    cfTraceIfFlagged("Caught unexpected exception!", kCfTraceUnexpected);
  }
  UnlockActivation();
  return activation;
}

void* CcfxRpcSingletonServer::Activate(const wchar_t* commandLine) {
  CcfxRpcContextManager* manager = CcfxRpcContextManager::Instance();
  const bool first = firstActivation_;
  if (firstActivation_) {
    // Cleared before anything can fail, so the storage and endpoint switches are read from one
    // command line only. firstFailed_ is never reset here, so a refused first activation makes the
    // later ones fail too.
    firstActivation_ = false;
    const zk::qal::String storage = SwitchValue(commandLine, L"/OFFSTORE:");
    if (!storage.empty()) {
      // For "CFXOFFLINESTORAGE=trip" this gives "trip". A text no longer than the prefix gives an
      // empty name, which UsableOfflineName refuses.
      const zk::qal::String name(storage.size() > kOfflinePrefixLength ? storage.c_str() + kOfflinePrefixLength
                                                                       : L"");
      if (std::wcsncmp(storage.c_str(), kOfflinePrefix, kOfflinePrefixLength) != 0 || !UsableOfflineName(name)) {
        TraceWithText("BeginActivation: refusing the offline storage ", storage, kCfTraceUnexpected);
        firstFailed_ = true;
      } else if (manager != nullptr) {
        offlineName_ = name;
      }
    }
    if (!firstFailed_ && manager != nullptr) {
      // The manager gets the whole text with its prefix, while offlineName_ holds the bare name;
      // an empty text stands for the default storage.
      const int made = manager->SetOfflineStorageName(offlineName_.empty() ? zk::qal::String() : storage);
      if (made != 0) {
        cfTraceIfFlagged("BeginActivation: the local clients' notification region cannot be made",
                         kCfTraceUnexpected);
        cfxReportStartFailure(manager->LocalNotifier().FailureText());
        firstFailed_ = true;
      }
    }
    endpoint_ = SwitchValue(commandLine, L"/ENDPT:");
  }
  const bool offline = !offlineName_.empty();
  // The switch's endpoint serves the first activation and any offline one. A later attempt on the
  // default storage passes an empty text, which selects the endpoint from the settings.
  const zk::qal::String endpoint = first || offline ? endpoint_ : zk::qal::String();

  cfTraceIfFlagged("BeginActivation", kCfTraceProgress);
  cfTraceIfFlagged("Adding pending client", kCfTraceProgress);
  // Comes before any signal, since a client told that the service is ready may complete its
  // activation at once and its ID must be found then.
  AddPendingClient(commandLine);
  const zk::qal::String id = ClientId(commandLine);
  if (firstFailed_) {
    NotifyClient(id, false);
    return nullptr;
  }
  if (controlThread_ != nullptr) {
    NotifyClient(id, true);
    return nullptr;
  }
  CcfxRpcControlThread* control =
      CFX_TEST_POINT_NT() ? nullptr : new (std::nothrow) CcfxRpcControlThread(*this);
  if (control == nullptr) {
    cfxReportAllocationFailure("void* CcfxRpcSingletonServer::BeginActivation(wchar_t*)");
    cfTraceIfFlagged("Failed to create RPC Control thread. Out of memory error.", kCfTraceUnexpected);
    NotifyClient(id, false);
    return nullptr;
  }
  // The default storage's load starts before anything listens: its first step
  // takes the file's writer gate, so no in-process open elsewhere can slip in
  // between the service's start and its load (clients get CFX_E_RETRY meanwhile).
  if (manager != nullptr && !offline && manager->LoadConfiguration() == CFX_E_READONLYFILE) {
    // Held by another writer: a service that cannot load would answer every client with a failure.
    cfxReportStorageHeld(std::string());
    // controlThread_ is still null here, so a later activation can try again; the same holds when
    // Start fails below.
    delete control;
    NotifyClient(id, false);
    return nullptr;
  }
  cfTraceIfFlagged("Starting new control thread", kCfTraceProgress);
  if (FAILED(control->Start(endpoint, offline))) {
    cfTraceIfFlagged("Failed to start the RPC server thread.", kCfTraceUnexpected);
    delete control;
    NotifyClient(id, false);
    return nullptr;
  }
  // Recorded only after a successful start, because a non-null pointer makes later activations
  // report the service as ready.
  controlThread_ = control;
  NotifyClient(id, true);
  return control->RunThread();
}

void CcfxRpcSingletonServer::CompleteActivation(const cfxID& client) {
  cfTraceIfFlagged("CompleteActivation", kCfTraceProgress);
  if (RemovePendingClient(client))
    cfTraceIfFlagged("CompleteActivation: Removed pending client successfully", kCfTraceProgress);
}

// Activate ignores the result: a client that is not listed is still told whether the service is
// up.
bool CcfxRpcSingletonServer::AddPendingClient(const wchar_t* commandLine) {
  CcfxRpcContextManager* manager = CcfxRpcContextManager::Instance();
  if (manager == nullptr) return false;
  const zk::qal::String id = ClientId(commandLine);
  if (manager->GetServerContextCount() >= kMaxPendingContexts) {
    TraceWithText("\t AddPendingClient -- ignoring pending client (too many already): ", id, kCfTraceProgress);
    return false;
  }
  TraceWithText("\t AddPendingClient -- adding pending client: ", id, kCfTraceProgress);
  if (id.empty()) return false;
  try {
    const cfxID client = cfxGuidFromString(id.c_str());
    CFX_TEST_POINT();
    const std::lock_guard<std::mutex> hold(pendingLock_);
    pending_.push_back(client);
    return true;
  } catch (const std::bad_alloc&) {
    cfxReportAllocationFailure("bool CcfxRpcSingletonServer::AddPendingClient(wchar_t*)");
    return false;
  }
}

bool CcfxRpcSingletonServer::RemovePendingClient(const cfxID& client) {
  const zk::qal::String text = GuidText(client);
  bool removed = false;
  {
    const std::lock_guard<std::mutex> hold(pendingLock_);
    // IDs are compared byte by byte and one entry is erased per call, so an ID that was added
    // twice needs two completions.
    const auto at = std::find_if(pending_.begin(), pending_.end(),
                                 [&](const cfxID& id) { return std::memcmp(&id, &client, sizeof id) == 0; });
    if (at != pending_.end()) {
      pending_.erase(at);
      removed = true;
    }
  }
  TraceWithText(removed ? "\t\t RemovePendingClient -- pending client removed: "
                        : "\t\t RemovePendingClient -- pending client not found: ",
                text, kCfTraceProgress);
  return removed;
}

// Returns a copy made under the lock, so the caller can walk it while clients come and go.
std::vector<cfxID> CcfxRpcSingletonServer::PendingClients() {
  const std::lock_guard<std::mutex> hold(pendingLock_);
  return pending_;
}

// An ID of "{...}" signals the event "{...}" for ready and "{...}ServerFailure" for failure.
// ClientId also gives an empty text for a malformed ID, so such a client is not signalled at all.
void CcfxRpcSingletonServer::NotifyClient(const zk::qal::String& id, bool ready) {
  if (id.empty()) {
    cfTraceIfFlagged("NotifyClient: Client ready event not found, assumed launching server standalone",
                     kCfTraceProgress);
    return;
  }
  zk::qal::String name(id);
  if (!ready) name.append(zk::qal::String(L"ServerFailure"));
  try {
    zk::qal::osdep::NamedEvent event(name, /*manualReset=*/false, /*initiallySet=*/false);
    event.set();
  } catch (...) {
    TraceWithText("NotifyClient: the client's event cannot be signalled: ", name, kCfTraceFailure);
    return;
  }
  cfTraceIfFlagged(ready ? "NotifyClient: Client ready event found and signaled"
                         : "NotifyClient: Server failed to launch, notifying client",
                   kCfTraceProgress);
}

// For the name "trip" this removes the files matching "trip.*" in the data directory and then the
// jar entry, whose result is returned. A missing directory ends it with E_FAIL before the jar is
// touched.
HRESULT CcfxRpcSingletonServer::RemoveOfflineStorage() {
  try {
    zk::qal::String directory = zk::qal::osdep::GetPublicAppDataDirectory();
    if (directory.empty()) return E_FAIL;
    zk::qal::osdep::path::AddTrailingSeparator(directory);
    directory.append(zk::qal::String(L"cfx/Data/"));
    if (!zk::qal::osdep::path::IsDirectory(directory)) return E_FAIL;
    zk::qal::String pattern(directory);
    pattern.append(offlineName_);
    pattern.append(zk::qal::String(L".*"));
    try {
      for (const zk::qal::String& file : zk::qal::osdep::FindFiles(pattern))
        zk::qal::osdep::path::RemoveFile(file, zk::qal::osdep::path::kRemoveQuiet);
    } catch (...) {
      // A file that cannot be listed or removed stays; the jar entry still goes.
    }
    return cfxRemoveOfflineStorageFromJar(offlineName_.c_str());
  } catch (...) {
    return E_FAIL;
  }
}
