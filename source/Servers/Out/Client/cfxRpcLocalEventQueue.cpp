/*
 * Receives the service's change notifications on the same machine through a shared file and a pair
 * of named events. Create makes the queue and Initialize opens the events, works out the file's
 * path and maps it read-only. When the data event is signalled, DispatchData reads a chunk from
 * the region, answers it with Acknowledge, and repeats until the message is complete, then passes
 * it to the handler. If a chunk is refused or does not come in time, framingLost_ is set and later
 * signals are answered without being read.
 */
#include "source/Servers/Out/Client/cfxRpcLocalEventQueue.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cwctype>
#include <cstring>
#include <new>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/Out/Interface/cfxNotifyChannel.h"
#include "source/Utilities/cfxSettings.h"
#include "support/Tracer.h"
#include "zk/qal/osdep/NamedEvent.h"
#include "zk/qal/osdep/WaitForMultiple.h"

namespace {

using zk::qal::osdep::NamedEvent;

constexpr char kSigCreate[] =
    "static HRESULT CcfxRpcLocalEventQueue::Create(const WCHAR*, const WCHAR*, IcfxRemoteEventQueue**)";
constexpr char kSigInit[] = "HRESULT CcfxRpcLocalEventQueue::Initialize(const WCHAR*, const WCHAR*)";
constexpr char kSigWait[] = "virtual HRESULT CcfxRpcLocalEventQueue::WaitForEvents(IcfxRemoteEventHandler*, i32)";
constexpr uint32_t kServerIndex = 3;
constexpr uint32_t kPollMilliseconds = 25;

void Trace(const std::string& text) { cfTraceIfFlagged(text.c_str(), kCfTraceFailure); }

// These texts come from the storage allocator, so the owning pointer must return them with cfxFree
// and not with delete.
struct CfxFreeText {
  void operator()(wchar_t* text) const { cfxFree(text); }
};
using OwnedText = std::unique_ptr<wchar_t, CfxFreeText>;

// The service names a client's events in plain ASCII only.
bool Narrow(const wchar_t* text, std::string* out) {
  for (; text != nullptr && *text != L'\0'; ++text) {
    // wchar_t can be signed, so the lower bound catches negative values too. A letter such as
    // U+00E9 (0xE9) is refused, not replaced.
    if (*text <= 0 || *text >= 0x7F) return false;
    *out += static_cast<char>(*text);
  }
  // A null or empty name leaves nothing to build event names from and counts as a failure.
  return !out->empty();
}

zk::qal::String Widen(const std::string& text) {
  // Widens char by char, which is right for ASCII only; names passed here are built on text that
  // Narrow has accepted.
  const std::wstring wide(text.begin(), text.end());
  return zk::qal::String(wide.c_str());
}

}  // namespace

CcfxRpcLocalEventQueue::CcfxRpcLocalEventQueue() = default;

// Each resource is tested on its own, because Initialize can fail at any stage and leaves its
// cleanup to this destructor.
CcfxRpcLocalEventQueue::~CcfxRpcLocalEventQueue() {
  dataAvailable_.reset();
  clientReady_.reset();
  if (view_ != nullptr) ::munmap(const_cast<unsigned char*>(view_), kCfxNotifyRegionSize);
  if (file_ >= 0) ::close(file_);
}

const ZKInterfaceMapEntry* CcfxRpcLocalEventQueue::InterfaceMap(CcfxRpcLocalEventQueue* object) {
  static const ZKInterfaceMapEntry map[] = {zkMapEntry<IcfxRemoteEventQueue>(object, &IID_IcfxRemoteEventQueue),
                                            kZKMapEndEntry};
  return map;
}

HRESULT CcfxRpcLocalEventQueue::Create(const wchar_t* connectionName, const wchar_t* serverUrl,
                                       IcfxRemoteEventQueue** queue) {
  if (queue == nullptr) return E_POINTER;
  *queue = nullptr;
  CZKComObject<CcfxRpcLocalEventQueue>* object = nullptr;
  if (FAILED(CZKComObject<CcfxRpcLocalEventQueue>::CreateInstance(&object))) return cfxOutOfMemory(kSigCreate);
  // Holds the object through Initialize, so that the Release below destroys it if either step
  // fails.
  object->AddRef();
  // Initialize takes the URL first and the connection name second, the reverse of Create. Both are
  // wide strings, so the compiler would not notice a mix-up.
  HRESULT hr = object->Initialize(serverUrl, connectionName);
  if (SUCCEEDED(hr)) hr = object->QueryInterface(IID_IcfxRemoteEventQueue, reinterpret_cast<void**>(queue));
  object->Release();  // the query's reference keeps a queue that was made
  return FAILED(hr) ? hr : S_OK;
}

HRESULT CcfxRpcLocalEventQueue::Reinitialize(const wchar_t*, const wchar_t*) { return E_NOTIMPL; }

HRESULT CcfxRpcLocalEventQueue::Initialize(const wchar_t* serverUrl, const wchar_t* connectionName) {
  zk::qal::String guid;
  if (const HRESULT hr = OpenControlEvents(L"LocalEventQueue_Terminate", L"LocalEventQueue_Queued", kSigInit, &guid);
      FAILED(hr))
    return hr;

  BOOL offline = 0;
  wchar_t* offlineText = nullptr;
  const HRESULT offlineCheck = cfxIsOfflineStorage(serverUrl, &offline, &offlineText);
  // Takes ownership before the status is tested, so the text is freed on the failure path as well.
  const OwnedText offlineName(offlineText);
  if (FAILED(offlineCheck)) {
    Trace("CcfxRpcLocalEventQueue::Initialize: status " + std::to_string(static_cast<long>(offlineCheck)) +
          " converted to CFX_E_TRANSPORT");
    return CFX_E_TRANSPORT;
  }

  std::string client;
  if (!Narrow(connectionName, &client)) {
    Trace("CcfxRpcLocalEventQueue::Initialize: the connection name cannot name the service's events");
    return E_INVALIDARG;
  }
  try {
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigInit);
    connectionName_ = connectionName;
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigInit);
    if (const HRESULT hr = cfxRpcOpenEvent(&dataAvailable_, Widen(cfxNotifyEventName(client, "DataAvailable")), true,
                                           false, kSigInit);
        FAILED(hr))
      return hr;
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigInit);
    if (const HRESULT hr = cfxRpcOpenEvent(&clientReady_, Widen(cfxNotifyEventName(client, "ClientReady")), true,
                                           true, kSigInit);
        FAILED(hr))
      return hr;

    // The file keeps the offline name as given; its settings are found by the
    // name in upper case, as the service finds them.
    std::wstring upper;
    if (offline && offlineName != nullptr) {
      upper = offlineName.get();
      for (wchar_t& c : upper) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    }
    wchar_t* append = nullptr;
    // The name counts only if the storage is offline and a name was returned; otherwise the
    // settings are asked for without one and the path is built from an empty name.
    const BOOL useName = offline && offlineName != nullptr ? 1 : 0;
    // A failure here does not stop the queue: the path is then built without the suffix.
    const HRESULT settings =
        cfxGetServerSettings(kServerIndex, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             &append, nullptr, useName, useName ? upper.c_str() : nullptr, nullptr, nullptr,
                             nullptr, nullptr);
    const OwnedText suffix(append);
    path_ = cfxNotifySharedMemoryPath(useName ? offlineName.get() : L"",
                                      SUCCEEDED(settings) ? suffix.get() : nullptr);
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigInit);
  }
  // An empty path skips the open and is reported as EINVAL, so it takes the same exit as a failed
  // mapping.
  const int error = path_.empty() ? EINVAL : MapSharedFile();
  if (path_.empty()) Trace("CcfxRpcLocalEventQueue::Initialize: the storage name cannot name the shared file");
  if (error != 0) {
    Trace("CcfxRpcLocalEventQueue::Initialize: status " + std::to_string(error) + " converted to CFX_E_TRANSPORT");
    return CFX_E_TRANSPORT;
  }
  // Passes on the offline check's own success code, which need not be S_OK.
  return offlineCheck;
}

int CcfxRpcLocalEventQueue::MapSharedFile() {
  // The error number comes in as an argument, so the tracing cannot change the value that is
  // returned. What was opened so far stays in file_ for the destructor to close.
  const auto fail = [this](int error, const char* step) {
    Trace("CcfxRpcLocalEventQueue::Initialize: " + path_ + ": " + step + " (" + std::strerror(error) + ")");
    return error;
  };
  // Non-blocking, so that a FIFO planted at the name cannot hold the open.
  file_ = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (file_ < 0) return fail(errno, "failed to create file descriptor");
  struct stat found{};
  // Examines the open descriptor and not the path, so the checks below apply to the very file that
  // is mapped.
  if (::fstat(file_, &found) != 0) return fail(errno, "cannot examine the file");
  if (!S_ISREG(found.st_mode)) return fail(EINVAL, "not a regular file");
  // Touching mapped pages beyond the end of a file raises SIGBUS, so a file shorter than the
  // region must be refused before it is mapped.
  if (found.st_size < static_cast<off_t>(kCfxNotifyRegionSize)) return fail(EINVAL, "shorter than the region");
  // The lengths the reader trusts come from this file: only the service may write it.
  if (found.st_uid != 0 && found.st_uid != ::geteuid()) return fail(EPERM, "owned by another user");
  // A shared mapping is needed to see what the service writes later; this side only reads.
  void* view = ::mmap(nullptr, kCfxNotifyRegionSize, PROT_READ, MAP_SHARED, file_, 0);
  if (view == MAP_FAILED) return fail(errno, "failed to map memory");
  view_ = static_cast<const unsigned char*>(view);
  return 0;
}

NamedEvent* CcfxRpcLocalEventQueue::DataEvent() noexcept {
  // Null until Initialize has opened the event.
  return dataAvailable_ != nullptr ? dataAvailable_->event.get() : nullptr;
}

bool CcfxRpcLocalEventQueue::Acknowledge() {
  try {
    // Reset first, so that the service's next set is always a new signal.
    dataAvailable_->event->reset();
    // Setting this before the reset would let the service signal the next chunk in between; the
    // reset would then wipe that signal and the wait would run into its time limit.
    clientReady_->event->set();
    return true;
  } catch (...) {
    Trace("CcfxRpcLocalEventQueue: the change-notification events cannot be answered");
    return false;
  }
}

HRESULT CcfxRpcLocalEventQueue::LoseFraming(IcfxRemoteEventHandler* handler, const std::string& why) {
  Trace("CcfxRpcLocalEventQueue: change message dropped: " + why);
  // The half-built message is discarded and the handler is told through the connection status. The
  // return value stays 0, because the loss has been reported and is not an error of the wait.
  reader_.Abandon();
  framingLost_ = true;
  handler->HandleConnectionStatusChange(0, nullptr);
  return 0;
}

HRESULT CcfxRpcLocalEventQueue::DispatchData(IcfxRemoteEventHandler* handler) {
  if (view_ == nullptr) return 0;
  // With the framing lost there is no telling whether a chunk starts a message or continues one,
  // so it is answered but not read.
  if (framingLost_) return Acknowledge() ? 0 : E_FAIL;
  // What this process queued before the message came goes first.
  const uint64_t arrival = cfxRpcNextArrival();
  // Every chunk read is answered, whatever becomes of its message.
  CcfxRpcChunkReader::Step step = reader_.First(view_, CFX_TEST_POINT_NT());
  // The answer comes after the read because the service may then put the next chunk into the same
  // region.
  if (!Acknowledge()) return E_FAIL;
  while (step == CcfxRpcChunkReader::Step::kMore) {
    NamedEvent* const events[2] = {dataAvailable_->event.get(), TerminateEvent()};
    uint32_t index = zk::qal::osdep::kWaitTimedOut;
    try {
      // Index 0 is the next chunk, index 1 the end of the queue. The limit applies to each wait
      // and not to the message: one of 4 chunks waits 3 times, so it can take up to three times
      // the limit.
      index = zk::qal::osdep::WaitForMultiple(2, events, false, continuationLimitMs_.load(), kPollMilliseconds);
    } catch (...) {
      Trace("CcfxRpcLocalEventQueue: the change-notification events cannot be tested");
      return E_FAIL;
    }
    if (index == zk::qal::osdep::kWaitTimedOut) {
      // The service is gone, or has cut this client off mid-message: the
      // handler hears the channel is lost, as from a remote stream that ends.
      return LoseFraming(handler, "no next chunk in time");
    }
    // The terminate event was signalled: the partial message is dropped, but the handler is not
    // told of a lost connection as it is after a timeout.
    if (index != 0) {
      Trace("CcfxRpcLocalEventQueue: change message dropped: the queue ends before its last chunk");
      reader_.Abandon();
      return Terminated();
    }
    step = reader_.Next(view_);
    if (!Acknowledge()) return E_FAIL;
  }
  switch (step) {
    case CcfxRpcChunkReader::Step::kComplete:
      // `arrival` was drawn before the first chunk was read, so a change this process queues while
      // later chunks are still coming is not put ahead of this message.
      DispatchChangesBefore(handler, arrival);
      handler->HandleNotifyChanges(kCfxServerChangesCookie, reader_.Size(), reader_.Data());
      return 0;
    case CcfxRpcChunkReader::Step::kRefused:
      return LoseFraming(handler, reader_.Refusal());
    default:
      // Reached for a step that is neither kMore, kComplete nor kRefused; the chunk itself has
      // already been answered.
      return cfxOutOfMemory(kSigWait);
  }
}
