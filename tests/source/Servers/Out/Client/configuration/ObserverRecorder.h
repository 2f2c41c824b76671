#pragma once
// What a client configuration's observer is told, for the tests and their
// client programs: "added <tag>", "modified <tag>" and "removed <tag>", the tag
// being an object ID's first word in hex.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "source/Common/IcfxStorageObserver.h"
#include "source/Servers/Out/Client/configuration/CcfxClientConfiguration.h"
#include "support/GuidCompare.h"

namespace outtest {

inline constexpr auto kObserverWait = std::chrono::seconds(30);

inline std::string Tag(const cfxID& id) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", id.Data1);
  return text;
}

inline std::string Tag(IcfxObject* object) {
  cfxID id{};
  if (object == nullptr || FAILED(object->GetID(&id))) return "?";
  return Tag(id);
}

inline std::string Braced(const cfxID& id) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", id.Data1, id.Data2, id.Data3,
                id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6],
                id.Data4[7]);
  return text;
}

// Records the events as the configuration's events thread tells them; the
// added objects' IDs are kept too.
class Recorder final : public IcfxStorageObserver2 {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (zk::qal::GuidEquals(iid, IID_IUnknown))
      *out = static_cast<IcfxStorageObserver*>(this);
    if (zk::qal::GuidEquals(iid, IID_IcfxStorageObserver2)) *out = static_cast<IcfxStorageObserver2*>(this);
    if (*out == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return ++references_; }
  uint32_t Release() override { return --references_; }
  HRESULT OnBeginChange(uint32_t) override { return S_OK; }
  HRESULT OnEndChange(uint32_t) override { return S_OK; }
  HRESULT Reserved5() override { return S_OK; }
  HRESULT OnObjectAdded(IcfxStorage*, IcfxObject* object) override {
    cfxID id{};
    if (object != nullptr && SUCCEEDED(object->GetID(&id))) {
      std::lock_guard<std::mutex> hold(lock_);
      added_.push_back(id);
      changed_.notify_all();  // tags of two IDs may be alike
    }
    return Add("added " + Tag(object));
  }
  HRESULT OnObjectRemoved(IcfxStorage*, cfxID object, uint32_t) override { return Add("removed " + Tag(object)); }
  HRESULT OnObjectModified(IcfxStorage*, IcfxObject* object, uint32_t, const cfxAttributeID*) override {
    return Add("modified " + Tag(object));
  }
  HRESULT Reserved9() override { return S_OK; }
  HRESULT OnObjectRemovedEx(IcfxStorage*, IcfxObject* object) override { return Add("removed " + Tag(object)); }
  HRESULT Reserved11() override { return S_OK; }

  bool WaitFor(const std::string& event) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, kObserverWait, [&] { return seen_.count(event) != 0; });
  }
  // Waits until `count` objects were told added; their IDs in order.
  std::vector<cfxID> WaitForAdded(size_t count) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait_for(hold, kObserverWait, [&] { return added_.size() >= count; });
    return added_;
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }

 private:
  HRESULT Add(const std::string& event) {
    std::lock_guard<std::mutex> hold(lock_);
    events_.push_back(event);
    if (seen_.insert(event).second) changed_.notify_all();
    return S_OK;
  }
  std::atomic<int> references_{0};
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::set<std::string> seen_;
  std::vector<cfxID> added_;
};

// A recorder registered with a configuration for one scope: it leaves before
// it goes, whatever the test's assertions did.
class Watching {
 public:
  Watching(CcfxClientConfiguration* configuration, Recorder& recorder)
      : configuration_(configuration), recorder_(recorder) {
    added_ = configuration_->AddObserver(0xFFFFFFFF, cfxID{}, &recorder_) == S_OK;
  }
  // Waits until the removal is applied: the limited wait may end while the
  // events thread still replays a long list into the recorder, which then goes.
  ~Watching() {
    if (added_) configuration_->RemoveObserver(&recorder_, 1);
  }
  Watching(const Watching&) = delete;
  Watching& operator=(const Watching&) = delete;
  bool added() const { return added_; }

 private:
  CcfxClientConfiguration* configuration_;
  Recorder& recorder_;
  bool added_ = false;
};

}  // namespace outtest
