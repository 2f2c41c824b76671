#pragma once
// CcfxRpcSingletonServer: the activation of the one server process. The first
// activation reads the offline storage (/OFFSTORE:) and local endpoint
// (/ENDPT:) switches, starts the control thread and so the listener, and
// starts loading the default storage at once; every activation records its
// launching client (/ID:) and signals that client's named event.
//
// Kept true:
// - An offline name is letters, digits, '-' and '_' and none of the store's
//   own file names ("tessel", "cfxjar", "cfx", "config", "config3"); anything
//   else fails the activation, so the clean-up deletes only that storage's
//   files ("<name>.*" in the data folder).
// - A client ID is a GUID text (36 characters, or 38 in braces); any other
//   /ID: value names no event and records no client.
// - A failed activation tells its launching client through the event
//   "<ID>ServerFailure".
// - BeginActivation runs under the activation lock, which admits no
//   re-entry; UnlockActivation does not check the calling thread.
#include <memory>
#include <mutex>
#include <vector>

#include "source/Common/cfxTypes.h"
#include "zk/qal/String.h"
#include "zk/qal/osdep/Event.h"
#include "zk/qal/osdep/Thread.h"

class CcfxRpcControlThread;

// A lock held as an auto-reset event, so any thread may release it.
class CcfxMsgEvent {
 public:
  CcfxMsgEvent() = default;
  virtual ~CcfxMsgEvent() = default;
  CcfxMsgEvent(const CcfxMsgEvent&) = delete;
  CcfxMsgEvent& operator=(const CcfxMsgEvent&) = delete;
  zk::qal::osdep::Event& Get() noexcept { return event_; }

 private:
  zk::qal::osdep::Event event_{false, true};
};

class CcfxRpcSingletonServer {
 public:
  // Makes the process's server (once); none after an allocation failure.
  static void Initialize();
  static CcfxRpcSingletonServer* Instance();
  // Ends it; the caller has released every activation first.
  static void Uninitialize();

  CcfxRpcSingletonServer() = default;
  CcfxRpcSingletonServer(const CcfxRpcSingletonServer&) = delete;
  CcfxRpcSingletonServer& operator=(const CcfxRpcSingletonServer&) = delete;

  // The activation handle for the first successful activation; null for a
  // later one (the server runs already) and for a failure.
  void* BeginActivation(const wchar_t* commandLine);
  void CompleteActivation(const cfxID& client);
  bool AddPendingClient(const wchar_t* commandLine);
  bool RemovePendingClient(const cfxID& client);
  void NotifyClient(const zk::qal::String& id, bool ready);
  void LockActivation(bool wait);
  void UnlockActivation();
  HRESULT RemoveOfflineStorage();

  const zk::qal::String& OfflineStorageName() const noexcept { return offlineName_; }
  const zk::qal::String& Endpoint() const noexcept { return endpoint_; }
  std::vector<cfxID> PendingClients();

  // The value of a switch ("/ENDPT:") up to the next blank; empty when absent.
  static zk::qal::String SwitchValue(const wchar_t* commandLine, const wchar_t* name);
  // The /ID: value: 38 characters after '{', else 36; empty when absent or
  // when it is not a GUID text.
  static zk::qal::String ClientId(const wchar_t* commandLine);
  // Letters, digits, '-' and '_', and none of the store's own names.
  static bool UsableOfflineName(const zk::qal::String& name);

 private:
  void* Activate(const wchar_t* commandLine);

  std::mutex pendingLock_;  // the pending list only; taken under the activation lock
  std::vector<cfxID> pending_;
  CcfxMsgEvent activationLock_;
  zk::qal::osdep::ThreadID lockOwner_;
  bool firstActivation_ = true;
  bool firstFailed_ = false;  // the first activation's switches were refused
  zk::qal::String offlineName_;
  zk::qal::String endpoint_;
  CcfxRpcControlThread* controlThread_ = nullptr;
};
