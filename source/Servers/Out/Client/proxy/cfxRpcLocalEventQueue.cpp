#include "source/Servers/Out/Client/proxy/cfxRpcLocalEventQueue.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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
#include "zk/qal/osdep/Thread.h"

namespace {

using zk::qal::osdep::NamedEvent;

constexpr char kSigCreate[] =
    "static HRESULT CcfxRpcLocalEventQueue::Create(const WCHAR*, const WCHAR*, IcfxRemoteEventQueue**)";
constexpr char kSigInit[] = "HRESULT CcfxRpcLocalEventQueue::Initialize(const WCHAR*, const WCHAR*)";
constexpr char kSigDispatch[] = "virtual HRESULT CcfxRpcLocalEventQueue::DispatchData(IcfxRemoteEventHandler*)";
constexpr uint32_t kServerIndex = 3;
constexpr uint32_t kReaderStackSize = 0x20000;

void Trace(const std::string& text) { cfTraceIfFlagged(text.c_str(), kCfTraceFailure); }

struct CfxFreeText {
  void operator()(wchar_t* text) const { cfxFree(text); }
};
using OwnedText = std::unique_ptr<wchar_t, CfxFreeText>;

// The service names a client's events in plain ASCII only.
bool Narrow(const wchar_t* text, std::string* out) {
  for (; text != nullptr && *text != L'\0'; ++text) {
    if (*text <= 0 || *text >= 0x7F) return false;
    *out += static_cast<char>(*text);
  }
  return !out->empty();
}

zk::qal::String Widen(const std::string& text) {
  const std::wstring wide(text.begin(), text.end());
  return zk::qal::String(wide.c_str());
}

// Opens the service's event of the client `client` (manual reset) into
// *event. E_OUTOFMEMORY, or E_FAIL (traced) when it cannot be opened.
HRESULT OpenServiceEvent(std::unique_ptr<NamedEvent>* event, const std::string& client, const char* what,
                         bool initiallySet) {
  const std::string name = cfxNotifyEventName(client, what);
  try {
    *event = std::make_unique<NamedEvent>(Widen(name), true, initiallySet);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigInit);
  } catch (...) {
    Trace("CcfxRpcLocalEventQueue::Initialize: the event " + name + " cannot be opened");
    return E_FAIL;
  }
}

}  // namespace

// One connection's channel: the connection name's events and the region mapped.
struct CcfxRpcLocalEventQueue::Channel {
  std::unique_ptr<NamedEvent> dataAvailable;
  std::unique_ptr<NamedEvent> clientReady;
  std::string path;
  int file = -1;
  const unsigned char* view = nullptr;
  uint64_t number = 0;       // counts the queue's channels
  bool lossTold = false;     // reader thread
  bool framingLost = false;  // reader thread: no chunk is read as a message any more
  bool withdrawn = false;    // reader thread: its events are gone, it is never waited on again

  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() {
    dataAvailable.reset();
    clientReady.reset();
    if (view != nullptr) ::munmap(const_cast<unsigned char*>(view), kCfxNotifyRegionSize);
    if (file >= 0) ::close(file);
  }

  // 0, or the errno of the failed step (traced with the path).
  int Map() {
    const auto fail = [this](int error, const char* step) {
      Trace("CcfxRpcLocalEventQueue::Initialize: " + path + ": " + step + " (" + std::strerror(error) + ")");
      return error;
    };
    // Non-blocking, so that a FIFO planted at the name cannot hold the open.
    file = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) return fail(errno, "failed to create file descriptor");
    struct stat found{};
    if (::fstat(file, &found) != 0) return fail(errno, "cannot examine the file");
    if (!S_ISREG(found.st_mode)) return fail(EINVAL, "not a regular file");
    if (found.st_size < static_cast<off_t>(kCfxNotifyRegionSize)) return fail(EINVAL, "shorter than the region");
    // The lengths the reader trusts come from this file: only the service may write it.
    if (found.st_uid != 0 && found.st_uid != ::geteuid()) return fail(EPERM, "owned by another user");
    void* mapped = ::mmap(nullptr, kCfxNotifyRegionSize, PROT_READ, MAP_SHARED, file, 0);
    if (mapped == MAP_FAILED) return fail(errno, "failed to map memory");
    view = static_cast<const unsigned char*>(mapped);
    return 0;
  }

  // The region was removed (a new service put its own in its place), or the
  // service's lock on it is gone with its process. Anything the check cannot
  // tell counts as the service still there.
  bool ServiceGone() const {
    struct stat found{};
    if (::fstat(file, &found) == 0 && found.st_nlink == 0) return true;
    if (::flock(file, LOCK_SH | LOCK_NB) != 0) return false;
    ::flock(file, LOCK_UN);
    return true;
  }
};

// The reader of the queue's channels; it holds no reference to the queue,
// whose last release stops and joins it.
class CcfxRpcLocalEventQueue::XReaderThread final : public zk::qal::osdep::Thread {
 public:
  explicit XReaderThread(CcfxRpcLocalEventQueue& queue) : queue_(queue) {}

 protected:
  int32_t run() override {
    queue_.Read();
    return 0;
  }

 private:
  CcfxRpcLocalEventQueue& queue_;
};

CcfxRpcLocalEventQueue::CcfxRpcLocalEventQueue() = default;

CcfxRpcLocalEventQueue::~CcfxRpcLocalEventQueue() { Stop(); }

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
  object->AddRef();
  HRESULT hr = object->Initialize(serverUrl, connectionName);
  if (SUCCEEDED(hr)) hr = object->QueryInterface(IID_IcfxRemoteEventQueue, reinterpret_cast<void**>(queue));
  object->Release();  // the query's reference keeps a queue that was made
  return FAILED(hr) ? hr : S_OK;
}

HRESULT CcfxRpcLocalEventQueue::Initialize(const wchar_t* serverUrl, const wchar_t* connectionName) {
  if (const HRESULT hr = OpenControlEvents(kSigInit); FAILED(hr)) return hr;
  if (const HRESULT hr = cfxRpcMakeEvent(&receivedEvent_, kSigInit); FAILED(hr)) return hr;
  if (const HRESULT hr = cfxRpcMakeEvent(&wakeEvent_, kSigInit); FAILED(hr)) return hr;
  std::unique_ptr<Channel> channel;
  const HRESULT hr = OpenChannel(serverUrl, connectionName, &channel);
  if (FAILED(hr)) return hr;
  Offer(std::move(channel), true);
  std::lock_guard<std::mutex> once(stopLock_);
  if (thread_ != nullptr) return hr;
  try {
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigInit);
    thread_ = std::make_unique<XReaderThread>(*this);
    thread_->start("CfxLocalChanges", kReaderStackSize);
  } catch (...) {
    thread_.reset();  // never started: nothing to join
    return cfxOutOfMemory(kSigInit);
  }
  return hr;
}

HRESULT CcfxRpcLocalEventQueue::Reinitialize(const wchar_t* serverUrl, const wchar_t* connectionName) {
  std::unique_ptr<Channel> channel;
  const HRESULT hr = OpenChannel(serverUrl, connectionName, &channel);
  if (FAILED(hr)) return hr;
  Offer(std::move(channel), false);
  try {
    wakeEvent_->set();  // a wait on the old channel's event ends
  } catch (...) {
    // The reader takes the channel up at its next look at the service.
  }
  return hr;
}

void CcfxRpcLocalEventQueue::Offer(std::unique_ptr<Channel> channel, bool first) {
  std::lock_guard<std::mutex> hold(nextLock_);
  latestPath_ = channel->path;
  channel->number = ++latestChannel_;
  if (first)
    current_ = std::move(channel);
  else
    next_.swap(channel);  // one made before and never taken up goes here
}

HRESULT CcfxRpcLocalEventQueue::SignalTerminate() {
  const HRESULT result = CcfxRpcEventQueueBase::SignalTerminate();
  Stop();
  return result;
}

void CcfxRpcLocalEventQueue::Stop() noexcept {
  std::lock_guard<std::mutex> once(stopLock_);
  if (thread_ == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(receivedLock_);
    stopping_ = true;
  }
  taken_.notify_all();
  try {
    wakeEvent_->set();
  } catch (...) {
    // The reader sees the stop at its next look at its wake.
  }
  thread_->stop();
  thread_.reset();
}

std::string CcfxRpcLocalEventQueue::SharedFilePath() {
  std::lock_guard<std::mutex> hold(nextLock_);
  return latestPath_;
}

HRESULT CcfxRpcLocalEventQueue::OpenChannel(const wchar_t* serverUrl, const wchar_t* connectionName,
                                            std::unique_ptr<Channel>* out) {
  BOOL offline = 0;
  wchar_t* offlineText = nullptr;
  const HRESULT offlineCheck = cfxIsOfflineStorage(serverUrl, &offline, &offlineText);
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
  std::unique_ptr<Channel> channel;
  try {
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigInit);
    channel = std::make_unique<Channel>();
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigInit);
    if (const HRESULT hr = OpenServiceEvent(&channel->dataAvailable, client, "DataAvailable", false); FAILED(hr))
      return hr;
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigInit);
    if (const HRESULT hr = OpenServiceEvent(&channel->clientReady, client, "ClientReady", true); FAILED(hr))
      return hr;

    // The file keeps the offline name as given; its settings are found by the
    // name in upper case, as the service finds them.
    std::wstring upper;
    if (offline && offlineName != nullptr) {
      upper = offlineName.get();
      for (wchar_t& c : upper) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    }
    wchar_t* append = nullptr;
    const BOOL useName = offline && offlineName != nullptr ? 1 : 0;
    const HRESULT settings =
        cfxGetServerSettings(kServerIndex, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             &append, nullptr, useName, useName ? upper.c_str() : nullptr, nullptr, nullptr,
                             nullptr, nullptr);
    const OwnedText suffix(append);
    channel->path = cfxNotifySharedMemoryPath(useName ? offlineName.get() : L"",
                                              SUCCEEDED(settings) ? suffix.get() : nullptr);
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigInit);
  }
  const int error = channel->path.empty() ? EINVAL : channel->Map();
  if (channel->path.empty()) Trace("CcfxRpcLocalEventQueue::Initialize: the storage name cannot name the shared file");
  if (error != 0) {
    Trace("CcfxRpcLocalEventQueue::Initialize: status " + std::to_string(error) + " converted to CFX_E_TRANSPORT");
    return CFX_E_TRANSPORT;
  }
  *out = std::move(channel);
  return offlineCheck;
}

// ---- The reader thread

void CcfxRpcLocalEventQueue::TakeUpNext() {
  std::unique_ptr<Channel> old;
  std::lock_guard<std::mutex> hold(nextLock_);
  if (next_ == nullptr) return;
  old = std::move(current_);
  current_ = std::move(next_);
  reader_.Abandon();
}

void CcfxRpcLocalEventQueue::Read() {
  auto lastCheck = std::chrono::steady_clock::now();
  for (;;) {
    TakeUpNext();
    if (!WaitForRoom()) return;
    Channel& channel = *current_;
    Signal signal = Signal::kTimedOut;
    try {
      signal = WaitForSignal(channel, static_cast<uint32_t>(kServiceCheckInterval.count()));
    } catch (...) {
      Withdrawn(channel);
    }
    if (signal == Signal::kData) {
      // Once a newer channel is made, this one's messages are old news, and a
      // buffer sent to both connections would otherwise come twice: answered,
      // never read.
      if (Superseded(channel))
        Acknowledge(channel);
      else
        ReadMessage(channel);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - lastCheck >= kServiceCheckInterval) {
      lastCheck = now;
      CheckService(channel);
    }
  }
}

bool CcfxRpcLocalEventQueue::Superseded(const Channel& channel) {
  std::lock_guard<std::mutex> hold(nextLock_);
  return channel.number != latestChannel_;
}

bool CcfxRpcLocalEventQueue::WaitForRoom() {
  std::unique_lock<std::mutex> hold(receivedLock_);
  taken_.wait(hold, [this] { return stopping_ || heldBytes_ < heldBound_.load(); });
  return !stopping_;
}

bool CcfxRpcLocalEventQueue::Hand(Received& item) {
  {
    std::lock_guard<std::mutex> hold(receivedLock_);
    try {
      received_.push_back(std::move(item));
    } catch (const std::bad_alloc&) {
      Trace("CcfxRpcLocalEventQueue: a received change cannot be kept");
      return false;
    }
    heldBytes_ += received_.back().length;
  }
  try {
    receivedEvent_->set();
  } catch (...) {
    Trace("CcfxRpcLocalEventQueue: the pump cannot be woken");
  }
  return true;
}

void CcfxRpcLocalEventQueue::CheckService(Channel& channel) {
  if (channel.lossTold || !channel.ServiceGone()) return;
  channel.lossTold = true;
  Trace("CcfxRpcLocalEventQueue: the service is gone (its region removed or no longer held)");
  Received loss;
  loss.kind = Received::kLost;
  loss.channel = channel.number;
  Hand(loss);
}

CcfxRpcLocalEventQueue::Signal CcfxRpcLocalEventQueue::WaitForSignal(Channel& channel, uint32_t milliseconds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(milliseconds);
  const auto slice = static_cast<int64_t>(kWakeSlice.count());
  for (;;) {
    if (wakeEvent_->tryWait()) return Signal::kWoken;
    const int64_t left =
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (channel.withdrawn) return wakeEvent_->wait(static_cast<uint32_t>(left)) ? Signal::kWoken : Signal::kTimedOut;
    if (channel.dataAvailable->wait(static_cast<uint32_t>(std::min(left, slice)))) return Signal::kData;
    if (left <= slice) return wakeEvent_->tryWait() ? Signal::kWoken : Signal::kTimedOut;
  }
}

bool CcfxRpcLocalEventQueue::Acknowledge(Channel& channel) {
  try {
    // Reset first, so that the service's next set is always a new signal.
    channel.dataAvailable->reset();
    channel.clientReady->set();
    return true;
  } catch (...) {
    Trace("CcfxRpcLocalEventQueue: the change-notification events cannot be answered");
    return false;
  }
}

void CcfxRpcLocalEventQueue::TellLoss(Channel& channel, Received::Kind kind) {
  if (channel.lossTold) return;
  channel.lossTold = true;
  Received loss;
  loss.kind = kind;
  loss.channel = channel.number;
  Hand(loss);
}

void CcfxRpcLocalEventQueue::LoseFraming(Channel& channel, const std::string& why) {
  Trace("CcfxRpcLocalEventQueue: change message dropped: " + why);
  reader_.Abandon();
  channel.framingLost = true;
  TellLoss(channel, Received::kLost);
}

void CcfxRpcLocalEventQueue::Withdrawn(Channel& channel) {
  if (channel.withdrawn) return;
  Trace("CcfxRpcLocalEventQueue: the service cut this client off (its events are withdrawn)");
  channel.withdrawn = true;
  channel.framingLost = true;
  reader_.Abandon();
  TellLoss(channel, Received::kCutOff);
}

void CcfxRpcLocalEventQueue::ReadMessage(Channel& channel) {
  if (channel.view == nullptr) return;
  if (channel.framingLost) {
    if (!Acknowledge(channel)) Withdrawn(channel);
    return;
  }
  const unsigned char* const view = channel.view;
  // What this process queued before the message came goes first.
  const uint64_t arrival = cfxRpcNextArrival();
  // Every chunk read is answered, whatever becomes of its message. A chunk
  // whose answer fails may have been another's: the service had withdrawn
  // the events before it wrote the region again.
  CcfxRpcChunkReader::Step step = reader_.First(view, CFX_TEST_POINT_NT());
  if (!Acknowledge(channel)) return Withdrawn(channel);
  while (step == CcfxRpcChunkReader::Step::kMore) {
    Signal signal = Signal::kTimedOut;
    try {
      signal = WaitForSignal(channel, continuationLimitMs_.load());
    } catch (...) {
      return Withdrawn(channel);
    }
    if (signal == Signal::kTimedOut) {
      // The service is gone, or has cut this client off mid-message: the
      // handler hears the channel is lost, as from a remote stream that ends.
      LoseFraming(channel, "no next chunk in time");
      return;
    }
    if (signal == Signal::kWoken) {
      bool stopping = false;
      {
        std::lock_guard<std::mutex> hold(receivedLock_);
        stopping = stopping_;
      }
      if (!stopping) continue;  // a new channel waits for the end of this message
      Trace("CcfxRpcLocalEventQueue: change message dropped: the queue ends before its last chunk");
      reader_.Abandon();
      return;
    }
    step = reader_.Next(view);
    if (!Acknowledge(channel)) return Withdrawn(channel);
  }
  switch (step) {
    case CcfxRpcChunkReader::Step::kComplete: {
      Received message;
      message.length = reader_.Size();
      message.bytes = reader_.Take();
      message.arrival = arrival;
      message.channel = channel.number;
      if (!Hand(message)) LoseFraming(channel, "no memory to keep it");
      return;
    }
    case CcfxRpcChunkReader::Step::kRefused:
      LoseFraming(channel, reader_.Refusal());
      return;
    default: {
      // The pump reports the failure; a continuation of the message must not
      // be read as a message, and the change is missed: the channel is lost.
      Received failure;
      failure.kind = Received::kOutOfMemory;
      Hand(failure);
      LoseFraming(channel, "no memory for the message");
      return;
    }
  }
}

// ---- The pump thread

bool CcfxRpcLocalEventQueue::Latest(uint64_t channel) {
  std::lock_guard<std::mutex> hold(nextLock_);
  return channel == latestChannel_;
}

zk::qal::osdep::Event* CcfxRpcLocalEventQueue::DataEvent() noexcept {
  return receivedEvent_.get();
}

HRESULT CcfxRpcLocalEventQueue::DispatchData(IcfxRemoteEventHandler* handler) {
  for (;;) {
    Received item;
    {
      std::lock_guard<std::mutex> hold(receivedLock_);
      if (received_.empty()) return 0;
      item = std::move(received_.front());
      received_.pop_front();
      heldBytes_ -= item.length;
    }
    taken_.notify_all();
    switch (item.kind) {
      case Received::kMessage:
        // Read before a newer channel was made and not handed over yet: the
        // newer connection brings what it still needs.
        if (!Latest(item.channel)) break;
        DispatchChangesBefore(handler, item.arrival);
        handler->HandleNotifyChanges(kCfxServerChangesCookie, item.length, item.bytes.get());
        break;
      case Received::kLost:
      case Received::kCutOff:
        // A newer connection's channel is made: the end of this one is old news.
        if (Latest(item.channel))
          handler->HandleConnectionStatusChange(0, item.kind == Received::kCutOff ? cfxRpcCutOffMark() : nullptr);
        break;
      case Received::kOutOfMemory:
        try {
          receivedEvent_->set();  // what follows is taken by the next pass
        } catch (...) {
        }
        return cfxOutOfMemory(kSigDispatch);
    }
  }
}
