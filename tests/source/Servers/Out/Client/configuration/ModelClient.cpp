// One client process of the model test (ClientModelTest.cpp): random reads,
// edits, removals, commits, reverts and reconnections of the objects the test
// made, through one private configuration, while other such processes do the
// same against the same service.
//
//   cfxtest_model_client DIR INDEX SEED STEPS URL CLIENTS WAYS
//
// WAYS (letters, "-" for none): "s" the configuration is the shared one of
// the library's entry, which a lost connection has opened again rather than
// reconnected; "o" its observer is slow (5 ms a call); "k" now and then a
// commit's answer is lost after the service applied it: the client asks the
// test to kill the service ("kill.INDEX", removed once the service runs
// again) before it takes the answer, once every client is past half its steps; "c" it also creates objects, and checks
// at the end that it reads each as the service holds it (one whose commit was
// told done must be there): "created OBJECT LOCAL SERVICE" otherwise.
//
// DIR holds "objects" (the objects' IDs, 16 bytes each), and "lock" and
// "counter": a commit takes the lock, gives every object it changes the next
// counter values and commits before it lets go, so that an object's value in
// the store only grows, in commit order. Its observer reads every object it
// is told changed, on the events thread, as a caller would.
//
// Besides reads through the configuration it reads through the storage proxy
// with the proxy's replies dropped first, so that the read reaches the service
// (its kept bodies, or its storage). A commit told done is heard as the
// observer hears a change; its values are written to "told.INDEX", and those
// of a commit whose answer the connection lost (it may stand) to "maybe.INDEX".
//
// What it checks, printing a line for each fault:
// - "stale OBJECT VALUE LOWER": a read returned a value older than what the
//   observer had read of a change it was told, or than a commit of this
//   process was told done, before the read began, or an object it was told
//   removed came back; reads of objects with changes of this process not yet
//   committed are not judged (a proxy read is always judged);
// - "never OBJECT VALUE": at the end, a value a read returned that no process
//   committed (neither told done nor lost on its way), nor the objects' first;
// - "stranded RESULT": what is pending at the end cannot be committed (a
//   refusal while connected is taken as news not yet heard, for 10 s);
// - "enum FORM RESULT after N, COUNT a call": now and then it walks an
//   enumeration to its end, which must end or fail with a lost connection
//   (then it reconnects); "enum twice OBJECT": one handed out twice. The
//   last line says how many walks ended, lost their connection and failed;
// - after the steps it commits what is pending, writes "done.INDEX" and waits
//   for "truth" (written by the test from a fresh read of the store) and
//   "verify", then waits until it holds what the store holds: "final ok", or
//   "final OBJECT HAVE WANT" for what it still holds otherwise.
// Exit status 0 when nothing went wrong, 1 otherwise, 2 for bad usage.
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Common/CcfxInputStream.h"
#include "source/Common/cfxMemory.h"
#include "source/Servers/Out/Client/configuration/CcfxClientConfiguration.h"
#include "source/Servers/Out/Client/configuration/cfxClientValues.h"
#include "source/Servers/Out/Client/configuration/cfxoutEntry.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcStorageProxy.h"
#include "source/Servers/Out/Client/proxy/cfxRpcBufferCache.h"
#include "source/Servers/Out/Client/proxy/cfxRpcProxyCalls.h"
#include "tests/source/Servers/Out/Client/ManyDevices.h"
#include "tests/source/Servers/Out/Client/configuration/ObserverRecorder.h"

namespace {

constexpr uint32_t kProductNumber = 0x58C00010;
constexpr int64_t kGone = std::numeric_limits<int64_t>::max();
using Clock = std::chrono::steady_clock;

// The "k" way: set by main, read by the commit step below.
std::string g_dir;
int g_index = 0;
int g_clients = 0;
std::mt19937* g_killRandom = nullptr;

bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Once every client is past half its steps (all opened), as the test's own
// kills wait.
bool AllUnderWay() {
  static bool all = false;
  for (int i = 0; !all && i < g_clients; ++i)
    if (!FileExists(g_dir + "/half." + std::to_string(i))) return false;
  all = true;
  return true;
}

// Commits through the real step; now and then the service is then killed (by
// the test, on request) before the answer is taken, which is then lost.
HRESULT CommitThenMaybeKill(NDR_CCONTEXT context, uint32_t identity, uint32_t size, const unsigned char* changes,
                            unsigned char** serverChanges, uint32_t* serverSize, uint32_t* changeNumber,
                            BOOL returnChanged, uint32_t* changedCount, unsigned char** changed,
                            uint32_t* changedSize) {
  const HRESULT result = cfxRealProxyCalls().commitChanges(context, identity, size, changes, serverChanges,
                                                           serverSize, changeNumber, returnChanged, changedCount,
                                                           changed, changedSize);
  if (result != S_OK || (*g_killRandom)() % 16 != 0 || !AllUnderWay()) return result;
  const std::string request = g_dir + "/kill." + std::to_string(g_index);
  std::ofstream(request) << "kill\n";
  for (int i = 0; i < 6000 && FileExists(request); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (unsigned char** reply : {serverChanges, changed}) {
    cfxFree(*reply);
    *reply = nullptr;
  }
  return CFX_E_NOSERVER;
}

bool Lost(HRESULT result) {
  return result == CFX_E_DISCONNECTED || result == CFX_E_NOSERVER || result == CFX_E_TRANSPORT ||
         result == CFX_E_RECONNECTFAILED;
}

// What the observer heard of each object, and the judgement of every read.
class Reads {
 public:
  // A read that began at `began`; `heard`: the observer's, of a change it was
  // told; `pending`: this process has uncommitted changes of the object.
  void Record(const cfxID& id, int64_t value, Clock::time_point began, bool heard, bool pending) {
    const std::lock_guard<std::mutex> hold(lock_);
    if (pending) return;
    std::vector<Heard>& known = heard_[outtest::Braced(id)];
    int64_t lower = std::numeric_limits<int64_t>::min();
    for (const Heard& earlier : known)
      if (earlier.ended < began && earlier.value > lower) lower = earlier.value;
    if (value < lower) {
      std::printf("stale %s %" PRId64 " %" PRId64 "\n", outtest::Braced(id).c_str(), value, lower);
      std::fflush(stdout);
      ++faults_;
    }
    if (heard) known.push_back(Heard{Clock::now(), value});
    seen_.insert({outtest::Braced(id), value});
  }
  // This process's commit of `value` was told done.
  void Told(const cfxID& id, int64_t value) {
    const std::lock_guard<std::mutex> hold(lock_);
    heard_[outtest::Braced(id)].push_back(Heard{Clock::now(), value});
  }
  // Every value read that is not among `committed` (the objects' first, 0, and
  // a removal are).
  void CheckCommitted(const std::set<std::pair<std::string, int64_t>>& committed) {
    const std::lock_guard<std::mutex> hold(lock_);
    for (const auto& read : seen_) {
      if (read.second == 0 || read.second == kGone || committed.count(read) != 0) continue;
      std::printf("never %s %" PRId64 "\n", read.first.c_str(), read.second);
      ++faults_;
    }
    std::fflush(stdout);
  }
  int Faults() {
    const std::lock_guard<std::mutex> hold(lock_);
    return faults_;
  }

 private:
  struct Heard {
    Clock::time_point ended;
    int64_t value;
  };
  std::mutex lock_;
  std::map<std::string, std::vector<Heard>> heard_;
  std::set<std::pair<std::string, int64_t>> seen_;  // every value judged
  int faults_ = 0;
};

// The objects this process changed and has not committed.
class Pending {
 public:
  void Edit(const cfxID& id) { Add(edited_, id); }
  void Remove(const cfxID& id) { Add(removed_, id); }
  bool Holds(const cfxID& id) {
    const std::lock_guard<std::mutex> hold(lock_);
    return edited_.count(outtest::Braced(id)) != 0 || removed_.count(outtest::Braced(id)) != 0;
  }
  // Counts every edit and removal: a read on another thread that saw it change
  // may have read an edit made meanwhile.
  uint64_t Generation() {
    const std::lock_guard<std::mutex> hold(lock_);
    return generation_;
  }
  std::set<std::string> Edited() {
    const std::lock_guard<std::mutex> hold(lock_);
    return edited_;
  }
  void Clear() {
    const std::lock_guard<std::mutex> hold(lock_);
    edited_.clear();
    removed_.clear();
  }

 private:
  void Add(std::set<std::string>& set, const cfxID& id) {
    const std::lock_guard<std::mutex> hold(lock_);
    set.insert(outtest::Braced(id));
    ++generation_;
  }
  std::mutex lock_;
  uint64_t generation_ = 0;
  std::set<std::string> edited_;
  std::set<std::string> removed_;
};

// A read as a caller makes it: the value, or kGone for an object the
// configuration has not; false when the read failed otherwise.
bool ReadValue(IcfxObject* object, int64_t* value) {
  uint32_t u = 0;
  const HRESULT result = object->GetU32(kProductNumber, &u);
  if (result == CFX_E_NOOBJECT) {
    *value = kGone;
    return true;
  }
  *value = u;
  return result == S_OK;
}

// Reads each object it is told changed, on the configuration's events thread.
class Observer final : public IcfxStorageObserver2 {
 public:
  Observer(Reads& reads, Pending& pending) : reads_(reads), pending_(pending) {}
  void MakeSlow() { slow_ = true; }
  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (zk::qal::GuidEquals(iid, IID_IUnknown)) *out = static_cast<IcfxStorageObserver*>(this);
    if (zk::qal::GuidEquals(iid, IID_IcfxStorageObserver2)) *out = static_cast<IcfxStorageObserver2*>(this);
    return *out == nullptr ? E_NOINTERFACE : S_OK;
  }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  HRESULT OnBeginChange(uint32_t) override { return S_OK; }
  HRESULT OnEndChange(uint32_t) override { return S_OK; }
  HRESULT Reserved5() override { return S_OK; }
  HRESULT OnObjectAdded(IcfxStorage*, IcfxObject*) override { return S_OK; }
  HRESULT OnObjectRemoved(IcfxStorage*, cfxID id, uint32_t) override {
    reads_.Record(id, kGone, Clock::now(), true, pending_.Holds(id));
    return S_OK;
  }
  HRESULT OnObjectModified(IcfxStorage*, IcfxObject* object, uint32_t, const cfxAttributeID*) override {
    if (slow_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cfxID id{};
    if (object == nullptr || FAILED(object->GetID(&id))) return S_OK;
    const Clock::time_point began = Clock::now();
    const uint64_t generation = pending_.Generation();
    bool pending = pending_.Holds(id);
    int64_t value = 0;
    const bool read = ReadValue(object, &value);
    pending = pending || pending_.Holds(id) || pending_.Generation() != generation;
    if (read) reads_.Record(id, value, began, true, pending);
    return S_OK;
  }
  HRESULT Reserved9() override { return S_OK; }
  HRESULT OnObjectRemovedEx(IcfxStorage*, IcfxObject* object) override {
    cfxID id{};
    if (object != nullptr && SUCCEEDED(object->GetID(&id))) OnObjectRemoved(nullptr, id, 0);
    return S_OK;
  }
  HRESULT Reserved11() override { return S_OK; }

 private:
  Reads& reads_;
  Pending& pending_;
  bool slow_ = false;
};

class Client {
 public:
  Client(std::string dir, int index, uint32_t seed, const std::wstring& url, const std::string& ways)
      : dir_(std::move(dir)), index_(index), random_(seed), url_(url), observer_(reads_, pending_),
        shared_(ways.find('s') != std::string::npos), creates_(ways.find('c') != std::string::npos) {
    if (ways.find('o') != std::string::npos) observer_.MakeSlow();
  }

  bool Open() {
    std::ifstream in(dir_ + "/objects", std::ios::binary);
    cfxID id{};
    while (in.read(reinterpret_cast<char*>(&id), sizeof id)) objects_.push_back(id);
    if (objects_.empty()) return false;
    name_ = L"model" + std::to_wstring(index_);
    options_ = cfxShortStartupOptions(url_.c_str(), 0);
    if (shared_) {
      IcfxConfiguration* opened = nullptr;
      const HRESULT result = OpenShared(&opened);
      if (FAILED(result)) {
        std::printf("open 0x%08x\n", static_cast<unsigned>(result));
        return false;
      }
      configuration_ = static_cast<IcfxConfiguration6*>(opened);
      made_ = static_cast<CcfxClientConfiguration*>(configuration_);
    } else {
      options_.flags |= CFX_STARTUP_MODE | CFX_STARTUP_CLIENTNAME;
      options_.mode = CFX_MODE_PRIVATE;
      options_.clientName = name_.data();
      CZKComObject<CcfxClientConfiguration>* made = nullptr;
      if (FAILED(CZKComObject<CcfxClientConfiguration>::CreateInstance(&made))) return false;
      made_ = made;
      configuration_ = made;
      configuration_->AddRef();
      const HRESULT opened = made->Initialize(&options_);
      if (FAILED(opened)) {
        std::printf("open 0x%08x\n", static_cast<unsigned>(opened));
        made->MarkNotShared();
        return false;
      }
    }
    return configuration_->AddObserver(0xFFFFFFFF, cfxID{}, &observer_) == S_OK;
  }

  void Close() {
    if (configuration_ == nullptr) return;
    configuration_->RemoveObserver(&observer_);
    configuration_->Release();
    configuration_ = nullptr;
  }

  void Step() {
    if (random_() % 12 == 0) Enumerate();
    const cfxID& id = objects_[random_() % objects_.size()];
    const uint32_t roll = random_() % 100;
    if (roll < 25) {
      Read(id);
    } else if (roll < 40) {
      ReadThroughProxy(id);
    } else if (roll < 65) {
      Edit(id);
    } else if (roll < 68) {
      Remove(id);
    } else if (roll < 71 && creates_) {
      Create();
    } else if (roll < 88) {
      Commit();
    } else if (roll < 93) {
      Revert();
    } else {
      Reconnect();
    }
  }

  // Commits what is pending, reconnecting as often as it takes.
  bool Settle() {
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (Commit()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a service starting again, news on its way
    }
    std::printf("stranded 0x%08x\n", static_cast<unsigned>(lastRefusal_));
    return false;
  }

  // Waits until every object reads as `truth` says, 30 s at most.
  bool Holds(const std::map<std::string, int64_t>& truth) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      std::vector<std::string> wrong;
      for (const cfxID& id : objects_) {
        const auto want = truth.find(outtest::Braced(id));
        int64_t have = -1;
        IcfxObject* object = nullptr;
        HRESULT result = configuration_->GetObject(id, &object);
        if (result == CFX_E_NOOBJECT) have = kGone;
        if (object != nullptr) {
          if (!ReadValue(object, &have)) have = -1;
          object->Release();
        }
        if (Lost(result)) Reconnect();
        if (want == truth.end() || want->second != have)
          wrong.push_back(outtest::Braced(id) + " " + std::to_string(have) + " " +
                          (want == truth.end() ? "?" : std::to_string(want->second)));
      }
      if (wrong.empty()) return true;
      if (Clock::now() > deadline) {
        for (const std::string& line : wrong) std::printf("final %s\n", line.c_str());
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  int Faults() { return reads_.Faults() + enumFaults_; }
  void PrintWalks() { std::printf("walks %d ended %d lost %d failed\n", walks_[0], walks_[1], walks_[2]); }

  // Every object it created reads here as the service holds it; one whose
  // commit was told done is there.
  bool HoldsWhatItCreated() {
    bool ok = true;
    for (const auto& [text, told] : created_) {
      cfxID id{};
      if (!ParseBraced(text, id)) continue;
      IcfxObject* object = nullptr;
      const HRESULT local = configuration_->GetObject(id, &object);
      if (object != nullptr) object->Release();
      auto* proxy = static_cast<CcfxRpcStorageProxy*>(made_->StorageForTest());
      static_cast<IcfxBufferCache*>(proxy->CacheForTest())->FlushCache();
      unsigned char* body = nullptr;
      uint32_t size = 0;
      const HRESULT service = proxy->GetObject(0, &id, &body, &size);
      cfxFree(body);
      if (local == service && (!told || local == S_OK)) continue;
      std::printf("created %s 0x%08x 0x%08x\n", text.c_str(), static_cast<unsigned>(local),
                  static_cast<unsigned>(service));
      ok = false;
    }
    return ok;
  }

 private:
  void Read(const cfxID& id) {
    const Clock::time_point began = Clock::now();
    const bool pending = pending_.Holds(id);
    IcfxObject* object = nullptr;
    const HRESULT result = configuration_->GetObject(id, &object);
    int64_t value = 0;
    bool read = result == CFX_E_NOOBJECT;
    if (read) value = kGone;
    if (object != nullptr) {
      read = ReadValue(object, &value);
      object->Release();
    }
    if (read) reads_.Record(id, value, began, false, pending);
    if (Lost(result)) Reconnect();
  }

  // A walk of an enumeration to its end, of the objects' class or of every
  // object, a random count a call, in one of its forms: the storage's IDs,
  // the storage's objects (both over the service's batches, read ahead), the
  // caller's count a batch, or read at once. It hands out each object once
  // and fails only with a lost connection: "enum FORM RESULT after N".
  void Enumerate() {
    static constexpr const char* kForms[] = {"ids", "objects", "batches", "now"};
    const uint32_t form = random_() % 4;
    const bool ofClass = random_() % 2 == 0;
    const uint32_t batch = 1 + random_() % 300;
    IcfxQuery* query = nullptr;
    if (ofClass && configuration_->CreateObjectQuery(outtest::kDeviceClass, 0, 0, &query) != S_OK) return;
    IcfxEnumID* ids = nullptr;
    IcfxEnumObject* objects = nullptr;
    HRESULT result = S_OK;
    if (form == 0) {
      result = configuration_->EnumObjects(query, &ids);
    } else if (form == 1) {
      IcfxFastStorage* fast = nullptr;
      result = configuration_->QueryInterface(IID_IcfxFastStorage, reinterpret_cast<void**>(&fast));
      if (result == S_OK) {
        result = fast->EnumObjects(query, &objects);
        fast->Release();
      }
    } else {
      IUnknown* made = nullptr;
      result = made_->EnumObjects(query, form == 2 ? 2 : 1, &made);
      if (result == S_OK) {
        result = made->QueryInterface(IID_IcfxEnumObject, reinterpret_cast<void**>(&objects));
        made->Release();
      }
    }
    if (query != nullptr) query->Release();
    std::set<std::string> seen;
    std::vector<cfxID> got(batch);
    std::vector<IcfxObject*> out(batch, nullptr);
    while (result == S_OK) {
      uint32_t fetched = 0;
      if (ids != nullptr) {
        result = ids->Next(batch, got.data(), &fetched);
      } else {
        result = objects->Next(batch, out.data(), &fetched);
        // An object removed since (news of another's commit) may no longer
        // answer its ID: it is not judged.
        for (uint32_t i = 0; i < fetched; ++i) {
          if (out[i]->GetID(&got[i]) != S_OK) got[i] = cfxID{};
          out[i]->Release();
        }
      }
      for (uint32_t i = 0; i < fetched; ++i)
        if (!zk::qal::GuidEquals(got[i], cfxID{}) && !seen.insert(outtest::Braced(got[i])).second) {
          std::printf("enum twice %s\n", outtest::Braced(got[i]).c_str());
          ++enumFaults_;
        }
    }
    if (ids != nullptr) ids->Release();
    if (objects != nullptr) objects->Release();
    ++walks_[result == S_FALSE ? 0 : Lost(result) ? 1 : 2];
    if (result == S_FALSE) return;
    if (Lost(result)) {
      Reconnect();
      return;
    }
    std::printf("enum %s%s 0x%08x after %zu, %u a call\n", kForms[form], ofClass ? " of class" : "",
                static_cast<unsigned>(result), seen.size(), batch);
    std::fflush(stdout);
    ++enumFaults_;
  }

  // A read the service answers: the proxy's replies are dropped first.
  void ReadThroughProxy(const cfxID& id) {
    auto* proxy = static_cast<CcfxRpcStorageProxy*>(made_->StorageForTest());
    if (proxy == nullptr) return;
    static_cast<IcfxBufferCache*>(proxy->CacheForTest())->FlushCache();
    const Clock::time_point began = Clock::now();
    unsigned char* body = nullptr;
    uint32_t size = 0;
    const HRESULT result = proxy->GetObject(0, &id, &body, &size);
    int64_t value = 0;
    bool read = result == CFX_E_NOOBJECT;
    if (read) value = kGone;
    if (result == S_OK) {
      read = BodyValue(body, size, &value);
      if (!read) std::printf("body %s not an object's\n", outtest::Braced(id).c_str());
    }
    cfxFree(body);
    if (read) reads_.Record(id, value, began, false, false);
    if (Lost(result)) Reconnect();
  }

  // The product number in a reply body (0 when unset).
  static bool BodyValue(const unsigned char* body, uint32_t size, int64_t* value) {
    CcfxInputStream in(size, body);
    uint32_t version = 0;
    GUID id{}, klass{};
    int32_t key = 0;
    if (in.ReadU32(&version) != S_OK || in.ReadGuid(&id) != S_OK || in.ReadGuid(&klass) != S_OK ||
        in.ReadI32(&key) != S_OK)
      return false;
    CcfxClientValues values;
    if (FAILED(values.Load(in, "ModelClient"))) return false;
    const CcfxValue* found = values.Find(kProductNumber);
    *value = found != nullptr ? found->payload.u32 : 0;
    return true;
  }

  void Edit(const cfxID& id) {
    IcfxObject* object = nullptr;
    const HRESULT result = configuration_->GetObject(id, &object);
    if (object != nullptr) {
      // A mark, never committed as it is: the commit gives it a counter value.
      pending_.Edit(id);
      object->SetU32(kProductNumber, 0x7FFFFFFF);
      object->Release();
    }
    if (Lost(result)) Reconnect();
  }

  void Remove(const cfxID& id) {
    pending_.Remove(id);
    if (Lost(configuration_->RemoveObject(id, nullptr))) Reconnect();
  }

  void Create() {
    IcfxObject* object = nullptr;
    if (configuration_->CreateInstance(outtest::kDeviceClass, 1, &object) != S_OK || object == nullptr) return;
    cfxID id{};
    if (SUCCEEDED(object->GetID(&id))) {
      unsent_.insert(outtest::Braced(id));
      pending_.Edit(id);  // reads of it are not judged until it is committed
    }
    object->Release();
  }

  void Revert() {
    configuration_->Revert();
    pending_.Clear();
    // Never sent: gone. Sent in a commit whose answer was lost: the service
    // may hold them, and then so must this configuration.
    unsent_.clear();
    lost_.clear();
  }

  // A private configuration reconnects; the shared one is opened again, which
  // must hand out the same configuration, connected.
  void Reconnect() {
    if (!shared_) {
      BOOL changed = 0;
      cfxStartupOptions options = options_;
      configuration_->Reconnect2(&options, &changed);
      return;
    }
    IcfxConfiguration* again = nullptr;
    if (FAILED(OpenShared(&again)) || again == nullptr) return;
    IUnknown* mine = nullptr;
    IUnknown* theirs = nullptr;
    configuration_->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&mine));
    again->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&theirs));
    if (mine != theirs) {
      std::printf("reopened another configuration\n");
      ++reopenFaults_;
    }
    if (mine != nullptr) mine->Release();
    if (theirs != nullptr) theirs->Release();
    again->Release();
  }

  HRESULT OpenShared(IcfxConfiguration** out) {
    cfxStartupOptions options = cfxShortStartupOptions(url_.c_str(), 0);
    return cfxout::GetConfiguration2(&options, out);
  }

  // True when nothing is left to commit.
  bool Commit() {
    const int lock = ::open((dir_ + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
      if (lock >= 0) ::close(lock);
      return false;
    }
    uint64_t counter = 0;
    {
      std::ifstream in(dir_ + "/counter");
      in >> counter;
    }
    std::vector<std::pair<cfxID, int64_t>> values;
    for (const std::string& text : pending_.Edited()) {
      cfxID id{};
      if (!ParseBraced(text, id)) continue;
      IcfxObject* object = nullptr;
      if (configuration_->GetObject(id, &object) == S_OK && object != nullptr) {
        object->SetU32(kProductNumber, static_cast<uint32_t>(++counter));
        values.emplace_back(id, static_cast<int64_t>(counter));
        object->Release();
      }
    }
    {
      std::ofstream out(dir_ + "/counter", std::ios::trunc);
      out << counter;
    }
    const HRESULT result = configuration_->Commit(0, nullptr);
    const bool told = result == S_OK || result == S_FALSE;
    // Written before the lock goes: no other process reads a value of it first.
    if (told || Lost(result)) Note(told ? "told" : "maybe", values);
    ::flock(lock, LOCK_UN);
    ::close(lock);
    if (told) {
      for (const auto& [id, value] : values) reads_.Told(id, value);
      pending_.Clear();
      // Those of commits whose answers were lost since the last revert went
      // with this one, when the service had not taken them already.
      for (const std::set<std::string>* ids : {&unsent_, &lost_})
        for (const std::string& id : *ids) created_[id] = true;
      unsent_.clear();
      lost_.clear();
      return true;
    }
    if (Lost(result)) {
      // The service may hold them now.
      for (const std::string& id : unsent_) {
        created_.emplace(id, false);
        lost_.insert(id);
      }
      unsent_.clear();
      Reconnect();
      return false;
    }
    // Refused while connected: a removal this process has not heard of yet
    // may do that; it is stranded only when the settling commits stay refused.
    lastRefusal_ = result;
    return false;
  }

  // Appends the values to "STEM.INDEX".
  void Note(const char* stem, const std::vector<std::pair<cfxID, int64_t>>& values) {
    std::ofstream out(dir_ + "/" + stem + "." + std::to_string(index_), std::ios::app);
    for (const auto& [id, value] : values) out << outtest::Braced(id) << " " << value << "\n";
  }

 public:
  // Every value a read returned must be one some process committed.
  void CheckCommitted(int clients) {
    std::set<std::pair<std::string, int64_t>> committed;
    for (int i = 0; i < clients; ++i)
      for (const char* stem : {"told", "maybe"}) {
        std::ifstream in(dir_ + "/" + stem + "." + std::to_string(i));
        std::string id;
        int64_t value = 0;
        while (in >> id >> value) committed.insert({id, value});
      }
    reads_.CheckCommitted(committed);
  }

 private:
  static bool ParseBraced(const std::string& text, cfxID& id) {
    unsigned d[11] = {};
    if (std::sscanf(text.c_str(), "{%8X-%4X-%4X-%2X%2X-%2X%2X%2X%2X%2X%2X}", &d[0], &d[1], &d[2], &d[3], &d[4], &d[5],
                    &d[6], &d[7], &d[8], &d[9], &d[10]) != 11)
      return false;
    id.Data1 = d[0];
    id.Data2 = static_cast<uint16_t>(d[1]);
    id.Data3 = static_cast<uint16_t>(d[2]);
    for (int i = 0; i < 8; ++i) id.Data4[i] = static_cast<uint8_t>(d[3 + i]);
    return true;
  }

  std::string dir_;
  int index_;
  std::mt19937 random_;
  std::wstring url_;
  std::wstring name_;
  cfxStartupOptions options_{};
  std::vector<cfxID> objects_;
  Reads reads_;
  Pending pending_;
  Observer observer_;
  bool shared_;
  bool creates_;
  CcfxClientConfiguration* made_ = nullptr;
  IcfxConfiguration6* configuration_ = nullptr;
  HRESULT lastRefusal_ = S_OK;
  int enumFaults_ = 0;
  int walks_[3] = {};  // ended, lost their connection, failed
  // Created objects not sent yet, and those sent: true once a commit that
  // carried them (or came after one whose answer was lost) was told done.
  std::set<std::string> unsent_;
  std::set<std::string> lost_;
  std::map<std::string, bool> created_;

 public:
  int reopenFaults_ = 0;
};

bool WaitForFile(const std::string& path, std::chrono::seconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  while (::access(path.c_str(), F_OK) != 0) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::map<std::string, int64_t> ReadTruth(const std::string& path) {
  std::map<std::string, int64_t> truth;
  std::ifstream in(path);
  std::string id;
  int64_t value = 0;
  while (in >> id >> value) truth[id] = value;
  return truth;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s DIR INDEX SEED STEPS URL CLIENTS WAYS\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const int index = std::atoi(argv[2]);
  const std::string narrowUrl = argv[5];
  const std::string ways = argv[7];
  const auto seed = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  std::mt19937 killRandom(seed ^ 0x6b696c6cu);
  static CcfxRpcProxyCalls calls = cfxRealProxyCalls();
  if (ways.find('k') != std::string::npos) {
    g_dir = dir;
    g_index = index;
    g_clients = std::atoi(argv[6]);
    g_killRandom = &killRandom;
    calls.commitChanges = CommitThenMaybeKill;
    cfxSetProxyCallsForTest(&calls);
  }
  Client client(dir, index, seed, std::wstring(narrowUrl.begin(), narrowUrl.end()), ways);
  if (!client.Open()) {
    std::printf("open failed\n");
    std::fflush(stdout);
    ::_exit(1);
  }
  const long steps = std::strtol(argv[4], nullptr, 10);
  for (long step = 0; step < steps; ++step) {
    client.Step();
    if (step == steps / 2) std::ofstream(dir + "/half." + std::to_string(index)) << "half\n";
  }
  bool ok = client.Settle();
  std::ofstream(dir + "/done." + std::to_string(index)) << "done\n";
  ok = WaitForFile(dir + "/verify", std::chrono::seconds(120)) && ok;
  ok = client.Holds(ReadTruth(dir + "/truth")) && ok;
  ok = client.HoldsWhatItCreated() && ok;
  client.CheckCommitted(std::atoi(argv[6]));
  client.PrintWalks();
  const int faults = client.Faults() + client.reopenFaults_;
  if (ok && faults == 0) std::printf("final ok\n");
  client.Close();
  return ok && faults == 0 ? 0 : 1;
}
