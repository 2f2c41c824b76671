// A client process of a running cfxd that commits, hears the others' commits
// and takes client transactions, for the tests and the benchmark of the
// service's change delivery and transaction grants:
//
//   cfxtest_notify_peer commit OBJECT INDEX COUNT PERIOD_MS EXPECT OUT
//   cfxtest_notify_peer transact GROUP ROUNDS HOLD_MS POLL_MS OUT
//   cfxtest_notify_peer nested GROUP end|leave OUT
//   cfxtest_notify_peer ask GROUP OUT
//   cfxtest_notify_peer soak SEED INDEX SECONDS OBJECT OUT
//   cfxtest_notify_peer read OBJECT OUT
//
// It binds to the local service as every client does and registers one user
// of the group "cfx-order" (grouped: each of its commits gets the group's next
// change number), then:
// - "commit" listens on its change queue, prints "ready" and waits for the
//   file OUT.go, sets the product number of the
//   device OBJECT to INDEX << 20 | n for n = 1..COUNT, one commit every
//   PERIOD_MS, and stays until it has heard EXPECT changes of OBJECT from the
//   others (or 120 s passed). Lines: "commit VALUE CHANGE TIME" per commit,
//   "heard VALUE TIME" per change heard, in the order heard.
// - "transact" ROUNDS times asks for the client transaction GROUP every
//   POLL_MS until granted, holds it HOLD_MS (0: until the file OUT.release
//   exists) and ends it. Lines: "asked TIME", "waiting TIME" after the first
//   refusal, "granted TIME", "ended TIME" per round.
// - "nested" begins GROUP twice and ends it once, then ends it again ("end")
//   or leaves without ("leave": the connection closes, no context is
//   destroyed). Lines: "begin HRESULT GRANTED" and "end HRESULT".
// - "ask" asks once: "begin HRESULT GRANTED".
// - "soak" runs SECONDS (or, until one commit is in, a minute more) of random
//   steps drawn from SEED: commits (as
//   "commit", INDEX its tag, TIME when the call was sent, then when it was
//   answered; "refused VALUE HRESULT TIME TIME" when the service answered a
//   failure, "unacked VALUE" when no answer came), reads of
//   OBJECT, client transactions of the group "soak" (asked every 5 ms, held
//   5 ms: "wait MILLISECONDS"), disconnections, pauses. A failed call or a
//   disconnection ends the session: the next one ("epoch N TIME") is opened
//   as soon as the service answers; "heard VALUE EPOCH TIME" per change heard.
// - "read" prints "value PRODUCT" of OBJECT.
// TIME is CLOCK_MONOTONIC in microseconds, the same clock in every process.
// Everything goes to OUT, written as it happens. Exit status 0 when every
// call succeeded, 1 otherwise, 2 for bad usage or no service.
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rpc/Rpc.h"
#include "source/Common/CcfxChangeList.h"
#include "source/Common/CcfxInputStream.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcManager.h"
#include "source/Servers/Out/Client/proxy/cfxRpcClientStubs.h"
#include "source/Servers/Out/Client/proxy/cfxRpcLocalEventQueue.h"
#include "source/Utilities/cfxSettings.h"
#include "tests/source/Servers/Out/Client/proxy/ChangesHandler.h"
#include "tests/source/Servers/Out/Client/ManyDevices.h"
#include "tests/source/Servers/Out/Server/ChangeBuffer.h"

namespace {

constexpr uint32_t kClientVersion = 0x40000;
constexpr uint32_t kProductNumber = 0x58C00010;
constexpr uint32_t kGrouped = 0x1000;
constexpr wchar_t kGroup[] = L"cfx-order";

uint64_t Now() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

class Out {
 public:
  explicit Out(const char* path) : file_(std::fopen(path, "w")) {}
  ~Out() {
    if (file_ != nullptr) std::fclose(file_);
  }
  bool ok() const { return file_ != nullptr; }
  template <class... Args>
  void Line(const char* format, Args... args) {
    const std::lock_guard<std::mutex> hold(lock_);
    std::fprintf(file_, format, args...);
    std::fputc('\n', file_);
    std::fflush(file_);
  }

 private:
  std::FILE* file_;
  std::mutex lock_;
};

struct Session {
  std::wstring url;
  std::wstring name;
  RPC_BINDING_HANDLE binding = nullptr;
  NDR_CCONTEXT context = nullptr;
  uint32_t identity = 0;
};

bool Open(Session& s) {
  wchar_t* bootstrap = nullptr;
  wchar_t* endpoint = nullptr;
  wchar_t* events = nullptr;
  const HRESULT read = cfxGetClientSettings(3, 0, 0, nullptr, &bootstrap, nullptr, &endpoint, &events, nullptr);
  const auto text = [](const wchar_t* value) { return std::wstring(value != nullptr ? value : L""); };
  s.url = L"localhost:" + text(endpoint) + L"," + text(events) + L"," + text(bootstrap);
  cfxFree(bootstrap);
  cfxFree(endpoint);
  cfxFree(events);
  if (read != S_OK) return false;
  s.name = L"{notify-peer-" + std::to_wstring(::getpid()) + L"}";
  BOOL local = 0;
  uint32_t version = 0;
  if (cfxclient::CcfxRpcManager::InitializeClient(s.url.c_str(), s.name.c_str(), &s.binding, 1, &local, 0, 0, nullptr,
                                                  &version) != S_OK ||
      s.binding == nullptr)
    return false;
  // The service answers CFX_E_RETRY while it loads its storage.
  HRESULT created = CFX_E_RETRY;
  for (int retry = 0; retry < 600 && created == CFX_E_RETRY; ++retry) {
    if (retry != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::free(s.context);  // the record a refused create leaves
    s.context = nullptr;
    created = cfxRpcServerCreate(s.binding, s.name.c_str(), 0, kClientVersion, &version, &s.context);
  }
  if (created != S_OK) return false;
  cfxID user{};
  user.Data1 = static_cast<uint32_t>(::getpid());
  uint32_t change = 0;
  return cfxRpcServerRegisterUser(s.context, &user, 5, L"user", 10, kGroup, kGrouped, &s.identity, &change) == S_OK;
}

HRESULT Begin(Session& s, const wchar_t* group, BOOL* granted) {
  uint32_t last = 0;
  *granted = 0;
  return cfxRpcServerClientBeginTransaction(s.context, static_cast<uint32_t>(::getpid()), 1,
                                            static_cast<uint32_t>(std::wcslen(group) + 1), group, granted, &last);
}

HRESULT End(Session& s, const wchar_t* group) {
  return cfxRpcServerClientEndTransaction(s.context, static_cast<uint32_t>(::getpid()), 1,
                                          static_cast<uint32_t>(std::wcslen(group) + 1), group);
}

// The product numbers a change list sets on one object, in the order the list
// applies them (its own records, then each nested list in order).
class ProductValues final : public IcfxChangeListObserver {
 public:
  explicit ProductValues(const cfxID& object) : object_(object) {}
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT BeginChanges() override { return S_OK; }
  HRESULT AddObjectChange(cfxChangeSource, cfxID, cfxID, IcfxObject*, HRESULT) override { return S_OK; }
  HRESULT RemoveObjectChange(cfxChangeSource, cfxID, cfxID, IcfxObject*, HRESULT) override { return S_OK; }
  HRESULT ModifyObjectChange(cfxChangeSource, cfxID, cfxID object, IcfxObject*, uint32_t count,
                             const cfxAttributeID* ids, const cfxValue*, const cfxValue* values, uint32_t,
                             HRESULT) override {
    if (std::memcmp(&object, &object_, sizeof object) != 0) return S_OK;
    for (uint32_t i = 0; i < count; ++i)
      if (ids[i] == kProductNumber) found.push_back(values[i].payload.u32);
    return S_OK;
  }
  HRESULT EndChanges(HRESULT result) override { return result; }
  std::vector<uint32_t> found;

 private:
  cfxID object_;
};

class Listener final : public cfxtest::ChangesHandler {
 public:
  Listener(const cfxID& object, Out& out) : object_(object), out_(out) {}
  HRESULT HandleNotifyChanges(uint32_t, uint32_t size, const unsigned char* buffer) override {
    auto* list = new CcfxChangeList(1, cfxID{}, nullptr);
    list->AddRef();
    CcfxInputStream in(size, buffer);
    ProductValues values(object_);
    if (list->Load(&in) != S_OK || FAILED(list->DeliverChanges(&values))) {
      out_.Line("unreadable %u", static_cast<unsigned>(size));
      failed = true;
    }
    list->Release();
    const uint64_t now = Now();
    for (const uint32_t value : values.found) out_.Line("heard %u %llu", value, static_cast<unsigned long long>(now));
    heard += static_cast<uint32_t>(values.found.size());
    return S_OK;
  }
  HRESULT HandleConnectionStatusChange(BOOL, IcfxHandleWrapper*) override {
    out_.Line("lost");
    failed = true;
    return S_OK;
  }
  std::atomic<uint32_t> heard{0};
  std::atomic<bool> failed{false};

 private:
  cfxID object_;
  Out& out_;
};

int Commit(Session& s, const cfxID& object, uint32_t index, uint32_t count, uint32_t period, uint32_t expect,
           const std::string& go, Out& out) {
  IcfxRemoteEventQueue* queue = nullptr;
  if (CcfxRpcLocalEventQueue::Create(s.name.c_str(), s.url.c_str(), &queue) != S_OK) return 2;
  // The group's record must exist for its commits to be numbered.
  BOOL granted = 0;
  while (SUCCEEDED(Begin(s, kGroup, &granted)) && granted == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (granted == 0 || FAILED(End(s, kGroup))) return 1;
  Listener listener(object, out);
  std::atomic<bool> stop{false};
  std::thread pump([&] {
    while (!stop.load() && queue->WaitForEvents(&listener, 50) == 0) {
    }
  });
  out.Line("ready");
  while (::access(go.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  int status = 0;
  for (uint32_t n = 1; n <= count && status == 0; ++n) {
    const uint32_t value = index << 20 | n;
    const std::vector<unsigned char> list =
        svrtest::ChangeBuffer().ModifyU32(outtest::kDeviceClass, object, kProductNumber, value).Bytes();
    unsigned char* server = nullptr;
    unsigned char* changed = nullptr;
    uint32_t serverSize = 0, changedSize = 0, changedCount = 0, change = 0;
    const HRESULT result =
        cfxRpcServerCommitChanges(s.context, s.identity, static_cast<uint32_t>(list.size()), list.data(), &server,
                                  &serverSize, &change, 0, &changedCount, &changed, &changedSize);
    cfxRpcFreeBuffer(server);
    cfxRpcFreeBuffer(changed);
    if (result != S_OK) {
      out.Line("failed 0x%08x", static_cast<unsigned>(result));
      status = 1;
    }
    out.Line("commit %u %u %llu", value, change, static_cast<unsigned long long>(Now()));
    if (period != 0) std::this_thread::sleep_for(std::chrono::milliseconds(period));
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (listener.heard.load() < expect && !listener.failed.load() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  stop = true;
  pump.join();
  queue->Release();
  out.Line("done %u", listener.heard.load());
  return status != 0 || listener.failed.load() || listener.heard.load() != expect ? 1 : 0;
}

int Transact(Session& s, const wchar_t* group, uint32_t rounds, uint32_t hold, uint32_t poll,
             const std::string& release, Out& out) {
  for (uint32_t round = 0; round < rounds; ++round) {
    out.Line("asked %llu", static_cast<unsigned long long>(Now()));
    BOOL granted = 0;
    HRESULT result = S_OK;
    for (bool first = true; SUCCEEDED(result = Begin(s, group, &granted)) && granted == 0; first = false) {
      if (first) out.Line("waiting %llu", static_cast<unsigned long long>(Now()));
      std::this_thread::sleep_for(std::chrono::milliseconds(poll));
    }
    if (FAILED(result)) return 1;
    out.Line("granted %llu", static_cast<unsigned long long>(Now()));
    if (hold != 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(hold));
    else
      while (::access(release.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const uint64_t ending = Now();
    if (FAILED(End(s, group))) return 1;
    out.Line("ended %llu", static_cast<unsigned long long>(ending));
  }
  return 0;
}

void Begun(Session& s, const wchar_t* group, Out& out) {
  BOOL granted = 0;
  const HRESULT result = Begin(s, group, &granted);
  out.Line("begin 0x%08x %d", static_cast<unsigned>(result), granted != 0 ? 1 : 0);
}

void Ended(Session& s, const wchar_t* group, Out& out) {
  out.Line("end 0x%08x", static_cast<unsigned>(End(s, group)));
}

// The product number in an object buffer (version, IDs, number, attributes),
// or 0 when the buffer holds none.
uint32_t ProductIn(const unsigned char* data, uint32_t size) {
  const unsigned char key[4] = {0x10, 0x00, 0xC0, 0x58};
  for (uint32_t at = 40; at + 12 <= size; ++at)
    if (std::memcmp(data + at, key, 4) == 0 && data[at + 4] == 2)
      return uint32_t{data[at + 5]} | uint32_t{data[at + 6]} << 8 | uint32_t{data[at + 7]} << 16 |
             uint32_t{data[at + 8]} << 24;
  return 0;
}

void Close(Session& s) {
  try {
    if (s.context != nullptr) cfxRpcServerDestroy(s.binding, &s.context);
  } catch (const RpcStatusError&) {
    // The service is gone: so is the context.
  }
  std::free(s.context);
  s.context = nullptr;
  if (s.binding != nullptr) RpcBindingFree(&s.binding);
  s.binding = nullptr;
}

int Soak(uint32_t seed, uint32_t index, uint32_t seconds, const cfxID& object, Out& out) {
  uint64_t state = seed * 2654435761u + index;
  const auto next = [&state](uint32_t below) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<uint32_t>(state >> 33) % below;
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // On a loaded machine the kills and full-disk spells can take a short run whole:
  // it goes on past its time, with the service left alone, until one commit is in.
  const auto last = end + std::chrono::seconds(60);
  bool committed = false;
  const auto running = [&] {
    const auto now = std::chrono::steady_clock::now();
    return now < end || (!committed && now < last);
  };
  uint32_t sequence = 0;
  uint32_t epoch = 0;
  while (running()) {
    Session s;
    bool opened = false;
    try {
      // The group's record must exist in this run of the service for its
      // commits to be numbered.
      BOOL granted = 0;
      opened = Open(s);
      while (opened && SUCCEEDED(Begin(s, kGroup, &granted)) && granted == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      opened = opened && granted != 0 && SUCCEEDED(End(s, kGroup));
    } catch (const RpcStatusError&) {
      opened = false;
    }
    if (!opened) {
      Close(s);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    IcfxRemoteEventQueue* queue = nullptr;
    if (CcfxRpcLocalEventQueue::Create(s.name.c_str(), s.url.c_str(), &queue) != S_OK) {
      Close(s);
      continue;
    }
    ++epoch;
    out.Line("epoch %u %llu", epoch, static_cast<unsigned long long>(Now()));
    class EpochListener final : public cfxtest::ChangesHandler {
     public:
      EpochListener(const cfxID& object, uint32_t epoch, Out& out) : object_(object), epoch_(epoch), out_(out) {}
      HRESULT HandleNotifyChanges(uint32_t, uint32_t size, const unsigned char* buffer) override {
        auto* list = new CcfxChangeList(1, cfxID{}, nullptr);
        list->AddRef();
        CcfxInputStream in(size, buffer);
        ProductValues values(object_);
        if (list->Load(&in) != S_OK || FAILED(list->DeliverChanges(&values)))
          out_.Line("unreadable %u", static_cast<unsigned>(size));
        list->Release();
        for (const uint32_t value : values.found)
          out_.Line("heard %u %u %llu", value, epoch_, static_cast<unsigned long long>(Now()));
        return S_OK;
      }

     private:
      cfxID object_;
      uint32_t epoch_;
      Out& out_;
    } listener(object, epoch, out);
    std::atomic<bool> stop{false};
    std::thread pump([&] {
      while (!stop.load() && queue->WaitForEvents(&listener, 20) == 0) {
      }
    });
    bool connected = true;
    while (connected && running()) {
      const uint32_t step = next(10);
      if (step < 6) {
        const uint32_t value = index << 20 | ++sequence;
        const std::vector<unsigned char> list =
            svrtest::ChangeBuffer().ModifyU32(outtest::kDeviceClass, object, kProductNumber, value).Bytes();
        unsigned char* server = nullptr;
        unsigned char* changed = nullptr;
        uint32_t serverSize = 0, changedSize = 0, changedCount = 0, change = 0;
        HRESULT result = E_FAIL;
        bool answered = false;
        const auto sent = static_cast<unsigned long long>(Now());
        try {
          result = cfxRpcServerCommitChanges(s.context, s.identity, static_cast<uint32_t>(list.size()), list.data(),
                                             &server, &serverSize, &change, 0, &changedCount, &changed, &changedSize);
          answered = true;
        } catch (const RpcStatusError&) {
        }
        cfxRpcFreeBuffer(server);
        cfxRpcFreeBuffer(changed);
        const auto at = static_cast<unsigned long long>(Now());
        if (!answered)
          out.Line("unacked %u", value);
        else if (result == S_OK) {
          committed = true;
          out.Line("commit %u %u %llu %llu", value, change, sent, at);
        }
        else
          out.Line("refused %u %u %llu %llu", value, static_cast<unsigned>(result), sent, at);
        // A full disk leaves the connection as it was.
        connected = result == S_OK || result == CFX_E_DISKFULL;
      } else if (step == 6) {
        unsigned char* body = nullptr;
        uint32_t size = 0;
        HRESULT result = E_FAIL;
        try {
          result = cfxRpcServerGetObject(s.context, s.identity, &object, &body, &size);
        } catch (const RpcStatusError&) {
        }
        cfxRpcFreeBuffer(body);
        connected = result == S_OK;
      } else if (step == 7) {
        const uint64_t asked = Now();
        BOOL granted = 0;
        HRESULT result = E_FAIL;
        try {
          while (SUCCEEDED(result = Begin(s, L"soak", &granted)) && granted == 0 &&
                 std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          if (granted != 0) {
            out.Line("wait %llu", static_cast<unsigned long long>((Now() - asked) / 1000));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            result = End(s, L"soak");
          }
        } catch (const RpcStatusError&) {
          result = E_FAIL;
        }
        connected = SUCCEEDED(result);
      } else if (step == 8) {
        connected = false;  // a disconnection of its own
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    stop = true;
    pump.join();
    queue->Release();
    Close(s);
  }
  out.Line("done");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc >= 2 ? argv[1] : "";
  const int wanted = mode == "commit"     ? 8
                     : mode == "transact" ? 7
                     : mode == "soak"     ? 7
                     : mode == "nested"   ? 5
                     : mode == "ask" || mode == "read" ? 4
                                          : 0;
  if (wanted == 0 || argc != wanted) {
    std::fprintf(stderr, "usage: see the head of NotifyPeer.cpp\n");
    return 2;
  }
  Out out(argv[argc - 1]);
  const auto number = [&](int index) { return static_cast<uint32_t>(std::strtoul(argv[index], nullptr, 0)); };
  if (mode == "soak") {
    cfxID object{};
    if (!out.ok() || UuidFromString(argv[5], &object) != RPC_S_OK) return 2;
    return Soak(number(2), number(3), number(4), object, out);
  }
  Session session;
  if (!out.ok() || !Open(session)) {
    std::fprintf(stderr, "no service to open\n");
    return 2;
  }
  const std::string group8 = mode == "commit" ? "" : argv[2];
  const std::wstring group(group8.begin(), group8.end());
  int status = 0;
  if (mode == "commit") {
    cfxID object{};
    if (UuidFromString(argv[2], &object) != RPC_S_OK) return 2;
    status = Commit(session, object, number(3), number(4), number(5), number(6), std::string(argv[7]) + ".go", out);
  } else if (mode == "transact") {
    status = Transact(session, group.c_str(), number(3), number(4), number(5), std::string(argv[6]) + ".release", out);
  } else if (mode == "nested") {
    Begun(session, group.c_str(), out);
    Begun(session, group.c_str(), out);
    Ended(session, group.c_str(), out);
    // Leaving: the connection closes with the context still open.
    if (std::string(argv[3]) == "leave") std::_Exit(0);
    Ended(session, group.c_str(), out);
  } else if (mode == "read") {
    cfxID object{};
    if (UuidFromString(argv[2], &object) != RPC_S_OK) return 2;
    unsigned char* body = nullptr;
    uint32_t size = 0;
    const HRESULT result = cfxRpcServerGetObject(session.context, session.identity, &object, &body, &size);
    out.Line("value %u", result == S_OK ? ProductIn(body, size) : 0u);
    cfxRpcFreeBuffer(body);
  } else {
    Begun(session, group.c_str(), out);
  }
  cfxRpcServerDestroy(session.binding, &session.context);
  std::free(session.context);
  RpcBindingFree(&session.binding);
  return status;
}
