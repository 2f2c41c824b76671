/*
 * Runs the client's end of a change stream that arrives over TCP. Create makes the queue and
 * Initialize opens a listener on the host and port taken from the storage name. The listener is
 * built on socketData_, the same event DataEvent offers the pump, and DispatchData then takes what
 * has arrived and hands it to the handler. Initialize, Reinitialize and SignalTerminate share
 * initLock_, so among them the stream is opened or stopped by one thread at a time; DispatchData
 * does not take that lock.
 */
#include "source/Servers/Out/Client/proxy/cfxRpcRemoteEventQueue.h"

#include <cstdio>
#include <new>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/Out/Client/proxy/cfxRemoteEventAddress.h"
#include "support/Tracer.h"
#include "zk/qal/String.h"

namespace {

constexpr char kInitialize[] = "HRESULT CcfxRpcRemoteEventQueue::Initialize(const WCHAR*, const WCHAR*)";

// A call with text alone picks this overload over the template, so a '%' in the text is not read
// as a format.
void Trace(const char* text) { cfTraceIfFlagged(text, kCfTraceFailure); }

void Trace(const char* format, auto... values) {
  // snprintf cuts a longer message to 319 characters and its terminator.
  char text[320];
  std::snprintf(text, sizeof text, format, values...);
  cfTraceIfFlagged(text, kCfTraceFailure);
}

}  // namespace

const ZKInterfaceMapEntry* CcfxRpcRemoteEventQueue::InterfaceMap(CcfxRpcRemoteEventQueue* object) {
  // Built once, from the object of the first call, and reused for later ones, so an entry may hold
  // only what is the same for every object of the class.
  static const ZKInterfaceMapEntry map[] = {zkMapEntry<IcfxRemoteEventQueue>(object, &IID_IcfxRemoteEventQueue),
                                            kZKMapEndEntry};
  return map;
}

HRESULT CcfxRpcRemoteEventQueue::Create(const wchar_t* connectionName, const wchar_t* serverUrl,
                                        IcfxRemoteEventQueue** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (connectionName == nullptr || serverUrl == nullptr) return E_POINTER;
  CZKComObject<CcfxRpcRemoteEventQueue>* object = nullptr;
  if (FAILED(CZKComObject<CcfxRpcRemoteEventQueue>::CreateInstance(&object)) || object == nullptr)
    return E_OUTOFMEMORY;
  // This reference keeps the object alive through Initialize and QueryInterface. On success the
  // count goes from 1 to 2 and back to 1, which leaves the caller's reference in *out.
  object->AddRef();
  HRESULT result = object->Initialize(serverUrl, connectionName);
  if (SUCCEEDED(result)) result = object->QueryInterface(IID_IcfxRemoteEventQueue, reinterpret_cast<void**>(out));
  object->Release();  // the last one when anything failed
  return result;
}

CcfxRpcRemoteEventQueue::CcfxRpcRemoteEventQueue() = default;

CcfxRpcRemoteEventQueue::~CcfxRpcRemoteEventQueue() {
  listener_.reset();  // joins the listen thread before its event goes
  socketData_.reset();
}

HRESULT CcfxRpcRemoteEventQueue::Initialize(const wchar_t* serverUrl, const wchar_t* connectionName) {
  if (serverUrl == nullptr || connectionName == nullptr) return E_POINTER;
  const std::lock_guard<std::mutex> hold(initLock_);
  return InitializeLocked(serverUrl, connectionName);
}

HRESULT CcfxRpcRemoteEventQueue::Reinitialize(const wchar_t* serverUrl, const wchar_t* connectionName) {
  if (serverUrl == nullptr || connectionName == nullptr) return E_POINTER;
  const std::lock_guard<std::mutex> hold(initLock_);
  // The null checks come first, so a bad argument leaves the old stream running. After this stop a
  // failed reopening does not bring the old stream back.
  if (listener_ != nullptr) listener_->Stop();
  return InitializeLocked(serverUrl, connectionName);
}

HRESULT CcfxRpcRemoteEventQueue::SignalTerminate() {
  // The base is signalled before initLock_ is taken, so the pump's notice does not wait for an
  // Initialize in progress; only stopping the listener does.
  const HRESULT result = CcfxRpcEventQueueBase::SignalTerminate();
  const std::lock_guard<std::mutex> hold(initLock_);
  if (listener_ != nullptr) listener_->Stop();
  return result;
}

HRESULT CcfxRpcRemoteEventQueue::InitializeLocked(const wchar_t* serverUrl, const wchar_t* connectionName) {
  if (const HRESULT hr = OpenControlEvents(kInitialize); FAILED(hr)) return hr;
  if (const HRESULT hr = cfxRpcMakeEvent(&socketData_, kInitialize); FAILED(hr)) return hr;
  uint16_t port = 0;
  std::string host;
  std::wstring portText;
  try {
    // A Reinitialize finds the listener already made and reuses it, still tied to the same event.
    if (listener_ == nullptr) {
      if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kInitialize);
      listener_ = std::make_unique<CcfxRpcChangesListener>(*socketData_);
    }
    portText = cfxEventPortText(serverUrl);
    host_ = cfxEventHost(serverUrl);
    connectionName_ = connectionName;
    host = zk::qal::ANSIString(zk::qal::String(host_.c_str())).c_str();
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kInitialize);
  }
  // A refused port, such as 0 or 70000, returns before Open, so no connection is tried.
  if (!cfxParseEventPort(portText, port)) {
    Trace("CcfxRpcRemoteEventQueue::Initialize: event port \"%s\" refused (1 to 65535) converted to CFX_E_TRANSPORT",
          std::string(portText.begin(), portText.end()).c_str());
    return CFX_E_TRANSPORT;
  }
  return listener_->Open(host, port, connectionName_);
}

zk::qal::osdep::Event* CcfxRpcRemoteEventQueue::DataEvent() noexcept {
  return socketData_.get();
}

HRESULT CcfxRpcRemoteEventQueue::DispatchData(IcfxRemoteEventHandler* handler) {
  if (listener_ == nullptr) return 0;
  bool ended = false;
  // One call yields both the waiting messages and the end mark, so the loss is reported only after
  // the loop has delivered what came before it.
  std::deque<CcfxRpcChangesListener::Message> messages = listener_->Take(ended);
  // Each buffer goes as soon as the handler is done with it, after what this
  // process queued before it came.
  for (; !messages.empty(); messages.pop_front()) {
    DispatchChangesBefore(handler, messages.front().arrival);
    handler->HandleNotifyChanges(kCfxServerChangesCookie, messages.front().length, messages.front().bytes.get());
  }
  if (ended) {
    // The service ends a stream that fell behind; its own end looks the same,
    // and a connection attempt then finds it gone.
    Trace("CcfxRpcRemoteEventQueue: the change stream ended; the handler is told the connection is lost");
    handler->HandleConnectionStatusChange(0, cfxRpcCutOffMark());
  }
  return 0;
}
