// A client program of a running cfxd, for the cross-process tests:
//
//   cfxtest_out_client HOST session
//   cfxtest_out_client HOST listen FILE
//   cfxtest_out_client HOST commit OBJECT PRODUCT
//   cfxtest_out_client HOST modify OBJECT PRODUCT
//   cfxtest_out_client HOST commit-many TAG COUNT
//   cfxtest_out_client HOST every OBJECT PRODUCT FILE
//
// It binds as every client does: HOST "localhost" (or any name of this
// machine) without a probe, any other host after the bootstrap probe, its
// contexts then carrying the remote mode bit. Endpoints come from the settings
// file of the data directory; the binding's traces go to standard error.
//
// "session" makes a context, registers a user and ends the context. "listen"
// opens the context's change queue (local or remote as the binding is), prints
// "ready", pumps until the service's first buffer and writes it to FILE.
// "commit" adds the device OBJECT (a GUID) with product number PRODUCT;
// "modify" sets the product number of the existing device OBJECT to PRODUCT;
// "commit-many" adds COUNT devices in one commit, their IDs tagged TAG. "every"
// calls every other operation of the service once, reading OBJECT as another
// client committed it and committing PRODUCT + 1 into it; FILE is its export's
// file.
//
// Each call prints one line: its name, then the HRESULT the service answered
// ("0x%08x") or "raised <status>" when the stub raised, then what came back as
// key=value. Exit status 0 when the program ran to its end, 2 for bad usage or
// unreadable settings.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "rpc/Rpc.h"
#include "source/Common/cfxMemory.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcManager.h"
#include "source/Servers/Out/Client/proxy/cfxRpcClientStubs.h"
#include "source/Servers/Out/Client/proxy/cfxRpcLocalEventQueue.h"
#include "source/Servers/Out/Client/proxy/cfxRpcRemoteEventQueue.h"
#include "source/Utilities/cfxSettings.h"
#include "support/Tracer.h"
#include "tests/source/Servers/Out/Client/proxy/ChangesHandler.h"
#include "tests/source/Servers/Out/Client/ManyDevices.h"
#include "tests/source/Servers/Out/Server/ChangeBuffer.h"

namespace {

constexpr uint32_t kClientVersion = 0x40000;
constexpr uint32_t kRemoteMode = 0x10000;

// Core attributes.
using outtest::kDeviceClass;
constexpr uint32_t kProductNumber = 0x58C00010;  // u32 of a device
constexpr uint32_t kBus = 0x20C00012;            // reference of a device
constexpr uint32_t kDependencies = 0xE2C0C005;   // reference array of every configured object

using Bytes = std::vector<unsigned char>;
using svrtest::ChangeBuffer;

std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::string Narrow(const wchar_t* text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) out.push_back(static_cast<char>(*text));
  return out;
}

// The storage URL a client is opened with: "HOST:SERVER,EVENTS,BOOTSTRAP",
// its endpoints from the settings a client of that host reads.
bool MakeUrl(const std::string& host, bool remote, std::wstring& url) {
  wchar_t* bootstrap = nullptr;
  wchar_t* endpoint = nullptr;
  wchar_t* events = nullptr;
  const HRESULT result =
      cfxGetClientSettings(3, remote ? 1 : 0, 0, nullptr, &bootstrap, nullptr, &endpoint, &events, nullptr);
  const auto text = [](const wchar_t* value) { return std::wstring(value != nullptr ? value : L""); };
  url = Widen(host) + L":" + text(endpoint) + L"," + text(events) + L"," + text(bootstrap);
  cfxFree(bootstrap);
  cfxFree(endpoint);
  cfxFree(events);
  return result == S_OK;
}

// Prints the call's line: its result, or the status it raised.
void Call(const char* name, const std::function<HRESULT(std::string&)>& call) {
  std::string values;
  try {
    const HRESULT result = call(values);
    std::printf("%s 0x%08x%s\n", name, static_cast<unsigned>(result), values.c_str());
  } catch (const RpcStatusError& error) {
    std::printf("%s raised %u\n", name, static_cast<unsigned>(error.status));
  }
  std::fflush(stdout);
}

std::string Value(const char* key, uint64_t value) { return std::string(" ") + key + "=" + std::to_string(value); }
std::string Hex(const char* key, uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(value));
  return std::string(" ") + key + "=" + text;
}

// A buffer a stub returned, freed with the stubs' allocator.
struct Received {
  unsigned char* data = nullptr;
  uint32_t size = 0;
  ~Received() { cfxRpcFreeBuffer(data); }
  bool Holds(const Bytes& bytes) const {
    return data != nullptr && std::search(data, data + size, bytes.begin(), bytes.end()) != data + size;
  }
};

Bytes GuidBytes(const GUID& id) {
  Bytes out;
  ChangeBuffer::Guid(out, id);
  return out;
}
Bytes U32Bytes(uint32_t value) {
  Bytes out;
  ChangeBuffer::U32(out, value);
  return out;
}

// Every device, as a query stream: version 1, the class, no subclasses, all
// terms must hold, no terms.
Bytes DeviceQuery() {
  Bytes out = U32Bytes(1);
  ChangeBuffer::Guid(out, kDeviceClass);
  for (int i = 0; i < 3; ++i) ChangeBuffer::U32(out, 0);
  return out;
}

struct Session {
  std::wstring url;
  std::wstring name;  // the service keys its change channels by it
  bool remote = false;
  RPC_BINDING_HANDLE binding = nullptr;
  NDR_CCONTEXT context = nullptr;
  uint32_t identity = 0;
};

// Bind as every client does (a remote host is probed first), create the
// context and register a user.
bool Open(const char* host, Session& session) {
  if (!MakeUrl(host, cfxclient::CcfxRpcManager::IsRemoteServer(Widen(host).c_str(), 0) != 0, session.url)) {
    std::fprintf(stderr, "the client settings cannot be read\n");
    return false;
  }
  session.name = L"{out-client-" + std::to_wstring(::getpid()) + L"}";
  Call("bind", [&](std::string& out) {
    BOOL local = 0;
    uint32_t serverVersion = 0;
    const HRESULT result = cfxclient::CcfxRpcManager::InitializeClient(
        session.url.c_str(), session.name.c_str(), &session.binding, 1, &local, 0, 0, nullptr, &serverVersion);
    session.remote = local == 0;
    out = Value("local", local) + Hex("server", serverVersion) + Value("binding", session.binding != nullptr);
    return result;
  });
  if (session.binding == nullptr) return true;
  Call("create", [&](std::string& out) {
    uint32_t serverVersion = 0;
    const HRESULT result = cfxRpcServerCreate(session.binding, session.name.c_str(), session.remote ? kRemoteMode : 0,
                                              kClientVersion, &serverVersion, &session.context);
    out = Hex("server", serverVersion) + Value("context", session.context != nullptr);
    return result;
  });
  Call("register-user", [&](std::string& out) {
    cfxID user{};
    user.Data1 = 1;
    uint32_t change = 0;
    const HRESULT result =
        cfxRpcServerRegisterUser(session.context, &user, 5, L"user", 1, L"", 0, &session.identity, &change);
    out = Value("identity", session.identity) + Value("change", change);
    return result;
  });
  return true;
}

void Close(Session& session) {
  if (session.binding == nullptr) return;
  Call("destroy", [&](std::string& out) {
    const HRESULT result = cfxRpcServerDestroy(session.binding, &session.context);
    out = Value("context", session.context != nullptr);
    return result;
  });
  std::free(session.context);  // a record the service did not clear
  RpcBindingFree(&session.binding);
}

// A commit's line: the change number, the server's change buffer and the changed objects.
void Commit(const char* name, Session& s, const Bytes& list) {
  Call(name, [&](std::string& out) {
    Received server, changed;
    uint32_t change = 0, changedCount = 0;
    const HRESULT result =
        cfxRpcServerCommitChanges(s.context, s.identity, static_cast<uint32_t>(list.size()), list.data(), &server.data,
                                  &server.size, &change, 1, &changedCount, &changed.data, &changed.size);
    out = Value("change", change) + Value("changed", changedCount);
    return result;
  });
}

void CommitNew(Session& s, const GUID& object, uint32_t product) {
  Commit("commit", s, ChangeBuffer().Add(kDeviceClass, object).Bytes());
  Commit("modify", s, ChangeBuffer().ModifyU32(kDeviceClass, object, kProductNumber, product).Bytes());
}

void Reads(Session& s, const GUID& object, uint32_t product, int32_t& orbId) {
  Call("get-class", [&](std::string& out) {
    Received got;
    const HRESULT result = cfxRpcServerGetClass(s.context, s.identity, &kDeviceClass, &got.data, &got.size);
    out = Value("class", got.Holds(GuidBytes(kDeviceClass)));
    return result;
  });
  // An object buffer: version, object ID, class ID, the database's number, attributes.
  Call("get-object", [&](std::string& out) {
    Received got;
    const HRESULT result = cfxRpcServerGetObject(s.context, s.identity, &object, &got.data, &got.size);
    const bool whole = got.size >= 40 && std::equal(got.data + 4, got.data + 20, GuidBytes(object).begin());
    if (whole) std::memcpy(&orbId, got.data + 36, 4);
    out = Value("object", whole) + Value("product", got.Holds(U32Bytes(product)));
    return result;
  });
  Call("get-objects-by-class", [&](std::string& out) {
    Received got;
    const HRESULT result =
        cfxRpcServerGetObjectsByClass(s.context, s.identity, 1, &object, &kDeviceClass, &got.data, &got.size);
    out = Value("object", got.Holds(GuidBytes(object)));
    return result;
  });
  Call("get-references", [&](std::string& out) {
    Received got;
    uint32_t fetched = 99;
    const HRESULT result = cfxRpcServerGetReferences(s.context, s.identity, orbId, &object, &kDeviceClass,
                                                     kDependencies, &fetched, &got.data, &got.size);
    out = Value("fetched", fetched) + Value("size", got.size);
    return result;
  });
  Call("get-reference", [&](std::string& out) {
    Received got;
    const HRESULT result =
        cfxRpcServerGetReference(s.context, s.identity, orbId, &object, &kDeviceClass, kBus, &got.data, &got.size);
    out = Value("size", got.size);
    return result;
  });
  cfxID dictionary{};
  Call("get-dictionaries", [&](std::string& out) {
    cfxDictionaryDependency* array = nullptr;
    uint32_t count = 0;
    const HRESULT result = cfxRpcGetDictionaries(s.context, s.identity, &array, &count);
    if (count > 0) dictionary = array[0].dictionary;
    cfxRpcFreeBuffer(array);
    out = Value("count", count);
    return result;
  });
  Call("get-dictionary-classes", [&](std::string& out) {
    cfxID* array = nullptr;
    uint32_t count = 0;
    const HRESULT result = cfxRpcGetDictionaryClasses(s.context, s.identity, &dictionary, &array, &count);
    bool device = false;
    for (uint32_t i = 0; i < count; ++i) device = device || std::memcmp(&array[i], &kDeviceClass, sizeof(cfxID)) == 0;
    cfxRpcFreeBuffer(array);
    out = Value("device", device);
    return result;
  });
  Call("get-working-set", [&](std::string& out) {
    Received got;
    uint32_t count = 0;
    const HRESULT result = cfxRpcServerGetWorkingSet(s.context, s.identity, &count, &got.data, &got.size);
    out = Value("count", count) + Value("object", got.Holds(GuidBytes(object)));
    return result;
  });
}

void Enumerations(Session& s, const GUID& object) {
  const Bytes query = DeviceQuery();
  const auto size = static_cast<uint32_t>(query.size());
  uint32_t devices = 0;
  Call("enum-objects", [&](std::string& out) {
    Received got;
    const HRESULT result = cfxRpcServerEnumObjects(s.context, s.identity, size, query.data(), &devices, &got.data,
                                                   &got.size);
    out = Value("object", got.Holds(GuidBytes(object)));
    return result;
  });
  std::printf("devices %u\n", static_cast<unsigned>(devices));
  NDR_CCONTEXT ids = nullptr, clone = nullptr, objects = nullptr;
  const auto next = [&](const char* name, NDR_CCONTEXT handle) {
    Call(name, [&](std::string& out) {
      std::vector<GUID> got(devices + 1);
      uint32_t fetched = 0;
      const HRESULT result = cfxRpcEnumNext(handle, static_cast<uint32_t>(got.size()), got.data(), &fetched);
      const bool found = std::any_of(got.begin(), got.begin() + std::min<size_t>(fetched, got.size()),
                                     [&](const GUID& id) { return std::memcmp(&id, &object, sizeof id) == 0; });
      out = Value("fetched", fetched) + Value("object", found);
      return result;
    });
  };
  Call("enum-create", [&](std::string& out) {
    const HRESULT result = cfxRpcEnumCreate(s.context, s.identity, 1, 1, size, query.data(), &ids);
    out = Value("enum", ids != nullptr);
    return result;
  });
  next("enum-next", ids);
  Call("enum-reset", [&](std::string&) { return cfxRpcEnumReset(ids); });
  Call("enum-skip", [&](std::string&) { return cfxRpcEnumSkip(ids, 1); });
  Call("enum-clone", [&](std::string& out) {
    const HRESULT result = cfxRpcEnumClone(ids, &clone);
    out = Value("enum", clone != nullptr);
    return result;
  });
  next("enum-next-of-clone", clone);
  Call("enum-create-objects", [&](std::string& out) {
    const HRESULT result = cfxRpcEnumCreate(s.context, s.identity, 1, 0, size, query.data(), &objects);
    out = Value("enum", objects != nullptr);
    return result;
  });
  Call("enum-next-object", [&](std::string& out) {
    Received got;
    uint32_t fetched = 0;
    const HRESULT result = cfxRpcEnumNextObject(objects, devices + 1, &fetched, &got.data, &got.size);
    out = Value("fetched", fetched) + Value("object", got.Holds(GuidBytes(object)));
    return result;
  });
  const std::pair<const char*, NDR_CCONTEXT*> made[] = {
      {"enum-destroy-clone", &clone}, {"enum-destroy-objects", &objects}, {"enum-destroy", &ids}};
  for (const auto& [name, handle] : made) {
    Call(name, [&](std::string& out) {
      const HRESULT result = cfxRpcEnumDestroy(s.binding, handle);
      out = Value("enum", *handle != nullptr);
      return result;
    });
    std::free(*handle);
  }
}

void Experts(Session& s) {
  const cfxID all{};
  const Bytes user(16, 0);
  for (const bool forObjects : {false, true}) {
    Call(forObjects ? "run-experts-for-objects" : "run-experts", [&](std::string& out) {
      Received server;
      uint32_t change = 77;
      const auto run = forObjects ? cfxRpcServerRunResourceExpertsForObjects : cfxRpcServerRunResourceExperts;
      const HRESULT result = run(s.context, s.identity, 1, &all, static_cast<uint32_t>(user.size()), user.data(),
                                 &server.data, &server.size, &change);
      out = Value("size", server.size);
      return result;
    });
  }
  for (const bool current : {false, true}) {
    Call(current ? "current-expert" : "last-past-due-expert", [&](std::string& out) {
      wchar_t name[256];
      std::wmemset(name, L'x', 256);
      const HRESULT result =
          current ? cfxRpcServerGetCurrentExpert(s.context, name) : cfxRpcServerGetLastPastDueExpert(s.context, name);
      out = " name=" + Narrow(name);
      return result;
    });
  }
}

void Transactions(Session& s) {
  const auto process = static_cast<uint32_t>(::getpid());
  Call("begin-transaction", [&](std::string& out) {
    BOOL canTransact = 0;
    uint32_t last = 0;
    const HRESULT result = cfxRpcServerClientBeginTransaction(s.context, process, 1, 6, L"group", &canTransact, &last);
    out = Value("granted", canTransact != 0);
    return result;
  });
  Call("end-transaction", [&](std::string&) { return cfxRpcServerClientEndTransaction(s.context, process, 1, 6, L"group"); });
}

void Files(Session& s, const GUID& object, const std::string& file) {
  const std::wstring name(file.begin(), file.end());
  const auto length = static_cast<uint32_t>(name.size() + 1);
  Call("export", [&](std::string&) { return cfxRpcServerExportToFile(s.context, s.identity, 1, &object, length, name.c_str()); });
  Call("import", [&](std::string& out) {
    Received server;
    uint32_t change = 0;
    const HRESULT result =
        cfxRpcServerImportFromFile(s.context, s.identity, length, name.c_str(), &server.data, &server.size, &change);
    out = Value("change", change);
    return result;
  });
}

// Prints what the pump thread hands it; keeps the service's buffers.
class RecordingHandler final : public cfxtest::ChangesHandler {
 public:
  HRESULT HandleNotifyChanges(uint32_t cookie, uint32_t size, const unsigned char* buffer) override {
    std::printf("changes cookie=0x%x size=%u\n", static_cast<unsigned>(cookie), static_cast<unsigned>(size));
    std::fflush(stdout);
    if (cookie == kCfxServerChangesCookie) received.emplace_back(buffer, buffer + size);
    return S_OK;
  }
  HRESULT HandleConnectionStatusChange(BOOL connected, IcfxHandleWrapper*) override {
    std::printf("connection connected=%d\n", connected != 0);
    std::fflush(stdout);
    return S_OK;
  }
  std::vector<Bytes> received;
};

// Opens the session's change queue, says "ready", and pumps until the
// service's first buffer arrives; that buffer goes to FILE.
void Listen(Session& s, const std::string& file) {
  IcfxRemoteEventQueue* queue = nullptr;
  Call(s.remote ? "remote-queue" : "local-queue", [&](std::string&) {
    return s.remote ? CcfxRpcRemoteEventQueue::Create(s.name.c_str(), s.url.c_str(), &queue)
                    : CcfxRpcLocalEventQueue::Create(s.name.c_str(), s.url.c_str(), &queue);
  });
  if (queue == nullptr) return;
  std::printf("ready\n");
  std::fflush(stdout);
  RecordingHandler handler;
  HRESULT pass = S_OK;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (pass == S_OK && handler.received.empty() && std::chrono::steady_clock::now() < end)
    pass = queue->WaitForEvents(&handler, 100);
  std::printf("pump 0x%08x\n", static_cast<unsigned>(pass));
  if (!handler.received.empty()) {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    const Bytes& first = handler.received.front();
    const bool written = out != nullptr && std::fwrite(first.data(), 1, first.size(), out) == first.size();
    if (out != nullptr && std::fclose(out) != 0) std::printf("written 0\n");
    std::printf("written %d\n", written);
  }
  queue->Release();
}

void CommitMany(Session& s, uint16_t tag, uint32_t count) {
  const Bytes list = outtest::ManyDevices(tag, count);
  std::printf("sent size=%zu\n", list.size());
  Commit("commit", s, list);
}

bool ParseObject(const char* text, GUID& object) { return UuidFromString(text, &object) == RPC_S_OK; }

}  // namespace

int main(int argc, char** argv) {
  const std::string scenario = argc >= 3 ? argv[2] : "";
  const int wanted = scenario == "session"       ? 3
                     : scenario == "listen"      ? 4
                     : scenario == "commit"      ? 5
                     : scenario == "modify"      ? 5
                     : scenario == "commit-many" ? 5
                     : scenario == "every"       ? 6
                                                 : -1;
  GUID object{};
  const bool withObject = scenario == "commit" || scenario == "modify" || scenario == "every";
  if (argc != wanted || (withObject && !ParseObject(argv[3], object))) {
    std::fprintf(stderr,
                 "usage: %s HOST session | listen FILE | commit OBJECT PRODUCT | modify OBJECT PRODUCT | commit-many TAG COUNT |"
                 " every OBJECT PRODUCT FILE\n",
                 argv[0]);
    return 2;
  }
  // The binding's own traces (what it bound to, why a probe failed) on standard error.
  cfTraceInitialize(kCfTraceFailure | kCfTraceProgress, kCfTraceToStderr, nullptr, 0);
  const auto number = [&](int index) { return static_cast<uint32_t>(std::strtoul(argv[index], nullptr, 0)); };
  Session session;
  if (!Open(argv[1], session)) return 2;
  if (session.context != nullptr) {
    if (scenario == "listen") Listen(session, argv[3]);
    if (scenario == "commit") CommitNew(session, object, number(4));
    if (scenario == "modify")
      Commit("modify", session, ChangeBuffer().ModifyU32(kDeviceClass, object, kProductNumber, number(4)).Bytes());
    if (scenario == "commit-many") CommitMany(session, static_cast<uint16_t>(number(3)), number(4));
    if (scenario == "every") {
      const uint32_t product = number(4);
      int32_t orbId = 0;
      Reads(session, object, product, orbId);
      Enumerations(session, object);
      Experts(session);
      Transactions(session);
      Commit("commit", session, ChangeBuffer().ModifyU32(kDeviceClass, object, kProductNumber, product + 1).Bytes());
      Files(session, object, argv[5]);
      Call("refresh-hook", [&](std::string&) { return cfxRpcServerRefreshHook(session.context); });
      Call("unregister-user", [&](std::string&) { return cfxRpcServerUnregisterUser(session.context, session.identity); });
    }
  }
  Close(session);
  return 0;
}
