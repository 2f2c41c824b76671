// A client program of a running cfxd, for the cross-process tests:
//
//   cfxtest_out_client HOST session
//   cfxtest_out_client HOST commit OBJECT PRODUCT
//   cfxtest_out_client HOST every OBJECT PRODUCT FILE
//
// HOST "local" binds to this machine's service without a probe; any other host
// is bound as a remote server after the bootstrap probe, and its contexts carry
// the remote mode bit; the binding is made even when the probe fails, so that a
// test sees both. Protocols and ports come from the settings file of the data
// directory, as every client reads them.
//
// "session" makes a context, registers a user and ends the context. "commit"
// adds the device OBJECT (a GUID) with product number PRODUCT. "every" calls every
// other operation of the service once, reading OBJECT as another client
// committed it and committing PRODUCT + 1 into it; FILE is its export's file.
//
// Each call prints one line: its name, then the HRESULT the service answered
// ("0x%08x") or "raised <status>" when the stub raised, then what came back as
// key=value. Exit status 0 when the program ran to its end, 2 for bad usage or
// unreadable settings.
#include <unistd.h>

#include <algorithm>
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
#include "source/Servers/Out/Client/cfxRpcClientStubs.h"
#include "source/Utilities/cfxSettings.h"
#include "tests/source/Servers/Out/Server/ChangeBuffer.h"

namespace {

constexpr uint32_t kClientVersion = 0x40000;
constexpr uint32_t kRemoteMode = 0x10000;
constexpr int32_t kProbeTimeoutMs = 4000;
// In milliseconds. The probe's 4 seconds plus one stalled call's 90 stay under the 120 seconds
// FinishClient waits by default, so such a call can still print its line before the test gives up
// on the program.
constexpr int32_t kCallTimeoutMs = 90000;

// Core classes and attributes.
constexpr GUID kDeviceClass = {0x445bed7a, 0xa46d, 0x419a, {0x83, 0xaf, 0xeb, 0x9a, 0x5f, 0x6e, 0x63, 0xed}};
constexpr uint32_t kProductNumber = 0x58C00010;  // u32 of a device
constexpr uint32_t kBus = 0x20C00012;            // reference of a device
constexpr uint32_t kDependencies = 0xE2C0C005;   // reference array of every configured object

using Bytes = std::vector<unsigned char>;
using svrtest::ChangeBuffer;

// Keeps the low byte of each character, which is enough for ASCII text. Null gives an empty
// string, so a setting that was not filled in needs no check at the caller.
std::string Narrow(const wchar_t* text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) out.push_back(static_cast<char>(*text));
  return out;
}

struct Endpoints {
  std::string protocol;
  std::string server;
  std::string bootstrap;
};

bool ReadSettings(bool remote, Endpoints& out) {
  wchar_t* bootstrap = nullptr;
  wchar_t* protocol = nullptr;
  wchar_t* endpoint = nullptr;
  const HRESULT result =
      cfxGetClientSettings(3, remote ? 1 : 0, 0, nullptr, &bootstrap, &protocol, &endpoint, nullptr, nullptr);
  // The braces fill Endpoints by position (protocol, server, bootstrap), which is not the order of
  // the call's out parameters. The text is copied before the wide strings are freed, and that
  // happens whether or not the call succeeded.
  out = {Narrow(protocol), Narrow(endpoint), Narrow(bootstrap)};
  cfxFree(bootstrap);
  cfxFree(protocol);
  cfxFree(endpoint);
  return result == S_OK;
}

// A binding made from its parts; null (and a line saying why) on failure.
RPC_BINDING_HANDLE Bind(const char* what, const std::string& protocol, const char* host, const std::string& endpoint,
                        int32_t timeoutMs) {
  RPC_CSTR text = nullptr;
  RPC_BINDING_HANDLE binding = nullptr;
  RPC_STATUS status = RpcStringBindingCompose(nullptr, protocol.c_str(), host, endpoint.c_str(), nullptr, &text);
  // Each step runs only while the status is still RPC_S_OK, so the status printed below is that of
  // the first step that failed.
  if (status == RPC_S_OK) status = RpcBindingFromStringBinding(text, &binding);
  if (status == RPC_S_OK) status = RpcMgmtSetComTimeout(binding, timeoutMs);
  // The text is still null when composing failed, hence the dash. The line has to be printed
  // before RpcStringFree takes the text away.
  std::printf("%s %s status=%u\n", what, text != nullptr ? text : "-", static_cast<unsigned>(status));
  RpcStringFree(&text);
  // A binding that exists but could not be given its timeout is dropped too. RpcBindingFree sets
  // the handle to null, and null is what the callers test for.
  if (status != RPC_S_OK) RpcBindingFree(&binding);
  return binding;
}

// Prints the call's line: its result, or the status it raised.
void Call(const char* name, const std::function<HRESULT(std::string&)>& call) {
  std::string values;
  try {
    const HRESULT result = call(values);
    std::printf("%s 0x%08x%s\n", name, static_cast<unsigned>(result), values.c_str());
  } catch (const RpcStatusError& error) {
    // The lambdas fill their values only after the stub has returned, so a call that raised prints
    // its status and no key=value pairs.
    std::printf("%s raised %u\n", name, static_cast<unsigned>(error.status));
  }
  // Standard output is a file when the tests run this program and would be buffered in blocks.
  // Flushing after each call keeps the finished lines if the process is killed midway.
  std::fflush(stdout);
}

// Starts with a space so that values can be joined straight onto the HRESULT and onto each other.
// A bool argument comes out as 0 or 1, as in " context=1".
std::string Value(const char* key, uint64_t value) { return std::string(" ") + key + "=" + std::to_string(value); }
// Without padding: 0x30000 prints as 0x30000 and zero as 0x0. The longest text, "0x" with eight
// digits and the terminator, takes 11 of the 16 bytes.
std::string Hex(const char* key, uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(value));
  return std::string(" ") + key + "=" + text;
}

// A buffer a stub returned, freed with the stubs' allocator.
struct Received {
  unsigned char* data = nullptr;
  uint32_t size = 0;
  // The struct owns its buffer, so it must not be copied: both copies would free the same memory.
  // The lambdas keep theirs as locals, which releases each buffer as its call ends.
  ~Received() { cfxRpcFreeBuffer(data); }
  // Looks for the bytes at any offset and does not parse the buffer, so a hit proves that the
  // value is present, not which field holds it.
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
  // The three zeros are the last three parts of the stream listed above, in that order.
  for (int i = 0; i < 3; ++i) ChangeBuffer::U32(out, 0);
  return out;
}

// Filled by Open and released by Close. The context stays null until a create succeeds, and main
// runs no scenario without one. The identity is what register-user returned, and the calls made
// for that user pass it on.
struct Session {
  bool remote = false;
  RPC_BINDING_HANDLE binding = nullptr;
  NDR_CCONTEXT context = nullptr;
  uint32_t identity = 0;
};

// Probe (remote only), bind, create the context and register a user.
bool Open(const char* hostArgument, Session& session) {
  session.remote = std::strcmp(hostArgument, "local") != 0;
  // A null host leaves the network address out of the string binding.
  const char* host = session.remote ? hostArgument : nullptr;
  Endpoints endpoints;
  if (!ReadSettings(session.remote, endpoints)) {
    std::fprintf(stderr, "the client settings cannot be read\n");
    return false;
  }
  if (session.remote) {
    // The probe has a binding of its own to the bootstrap port, over TCP whatever protocol the
    // settings name, and gives it up before the real one is made. Its outcome is only printed.
    RPC_BINDING_HANDLE probe = Bind("probe-binding", "ncacn_ip_tcp", host, endpoints.bootstrap, kProbeTimeoutMs);
    if (probe != nullptr) {
      Call("probe", [&](std::string& out) {
        uint32_t serverVersion = 0;
        const HRESULT result = cfxRpcServerGetVersion(probe, 4, 3, &serverVersion);
        out = Hex("server", serverVersion);
        return result;
      });
      RpcBindingFree(&probe);
    }
  }
  session.binding = Bind("binding", endpoints.protocol, host, endpoints.server, kCallTimeoutMs);
  // Still true: the failed binding has its printed line, and only unreadable settings make Open
  // fail. The context is null here, so main skips the scenario and Close returns at once.
  if (session.binding == nullptr) return true;
  // The process ID tells clients that run at the same time apart: process 4711 is
  // {out-client-4711}.
  const std::wstring name = L"{out-client-" + std::to_wstring(::getpid()) + L"}";
  Call("create", [&](std::string& out) {
    uint32_t serverVersion = 0;
    // Fills the context that the later calls pass back. The mode is chosen from the host argument
    // alone, so a loopback address given as a remote host still carries the remote bit.
    const HRESULT result = cfxRpcServerCreate(session.binding, name.c_str(), session.remote ? kRemoteMode : 0,
                                              kClientVersion, &serverVersion, &session.context);
    out = Hex("server", serverVersion) + Value("context", session.context != nullptr);
    return result;
  });
  // Attempted even when create failed, so the output has a line for it either way.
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
    // Takes the context's address because a successful destroy clears it; context=0 in the printed
    // line shows that this happened.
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
    // Neither buffer is read here, but both have to be held so that their memory is released when
    // the lambda ends.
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
  // The modification names the object that the first commit adds, so this order matters. Two
  // commits give two lines, "commit" and "modify", which a test can check apart.
  Commit("commit", s, ChangeBuffer().Add(kDeviceClass, object).Bytes());
  Commit("modify", s, ChangeBuffer().ModifyU32(kDeviceClass, object, kProductNumber, product).Bytes());
}

// The order inside matters: get-object fills orbId, the database's number for the object, and both
// reference calls pass it. If get-object does not return a whole object, orbId keeps the value the
// caller gave it, which is 0 in main.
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
    // The object ID fills bytes 4 to 19 and the class ID bytes 20 to 35, so the four-byte number
    // starts at 36 and 40 bytes are the least that can hold it. Testing the size first keeps the
    // comparison and the copy inside the buffer.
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
    // Starts at a value that an empty result would not show, so fetched=0 in the output means the
    // call wrote it.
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
    // Copied out before the array is freed, because get-dictionary-classes below asks about this
    // dictionary. With a count of 0 the ID stays all zero.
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

// The first call's count sizes the later reads: each asks for devices + 1 entries, one more than
// it should find, so that the enumerator has to report its end. With 3 devices a read asks for 4
// and gets 3.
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
  // Printed without an HRESULT, so the test can convert the rest of the line as a plain number.
  std::printf("devices %u\n", static_cast<unsigned>(devices));
  NDR_CCONTEXT ids = nullptr, clone = nullptr, objects = nullptr;
  const auto next = [&](const char* name, NDR_CCONTEXT handle) {
    Call(name, [&](std::string& out) {
      std::vector<GUID> got(devices + 1);
      uint32_t fetched = 0;
      const HRESULT result = cfxRpcEnumNext(handle, static_cast<uint32_t>(got.size()), got.data(), &fetched);
      // Only the entries the call says it filled are searched, and min keeps that range inside the
      // array whatever count comes back.
      const bool found = std::any_of(got.begin(), got.begin() + std::min<size_t>(fetched, got.size()),
                                     [&](const GUID& id) { return std::memcmp(&id, &object, sizeof id) == 0; });
      out = Value("fetched", fetched) + Value("object", found);
      return result;
    });
  };
  Call("enum-create", [&](std::string& out) {
    // The fourth argument is 1 for this enumerator, which cfxRpcEnumNext reads as IDs, and 0 for
    // the one made further down, which cfxRpcEnumNextObject reads as object buffers.
    const HRESULT result = cfxRpcEnumCreate(s.context, s.identity, 1, 1, size, query.data(), &ids);
    out = Value("enum", ids != nullptr);
    return result;
  });
  next("enum-next", ids);
  // The read above has used the enumerator up. Reset takes it back to the start and the skip moves
  // it on by one, so the clone begins at the second device: of 3 devices it returns 2.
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
  // Holds the addresses of the handles, since a successful destroy clears the variable it is
  // given; enum=0 in the line shows that.
  const std::pair<const char*, NDR_CCONTEXT*> made[] = {
      {"enum-destroy-clone", &clone}, {"enum-destroy-objects", &objects}, {"enum-destroy", &ids}};
  for (const auto& [name, handle] : made) {
    Call(name, [&](std::string& out) {
      const HRESULT result = cfxRpcEnumDestroy(s.binding, handle);
      out = Value("enum", *handle != nullptr);
      return result;
    });
    // Does nothing for a handle that was cleared. One whose destroy failed still has its client
    // record, which is released here as Close does for the context.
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
      // Both stubs take the same parameters, so one call expression serves both names.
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
      // Filled with a visible character first, so an empty name in the output means the call
      // itself wrote the terminator.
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
    // The end call below repeats this process ID, these numbers and this group, so change them
    // together. The comparison with 0 turns any nonzero BOOL into granted=1.
    const HRESULT result = cfxRpcServerClientBeginTransaction(s.context, process, 1, 6, L"group", &canTransact, &last);
    out = Value("granted", canTransact != 0);
    return result;
  });
  Call("end-transaction", [&](std::string&) { return cfxRpcServerClientEndTransaction(s.context, process, 1, 6, L"group"); });
}

void Files(Session& s, const GUID& object, const std::string& file) {
  const std::wstring name(file.begin(), file.end());
  // Counts the terminator too: a name of 5 characters gives 6.
  const auto length = static_cast<uint32_t>(name.size() + 1);
  // Goes before the import, which reads the file written here.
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

bool ParseObject(const char* text, GUID& object) { return UuidFromString(text, &object) == RPC_S_OK; }

}  // namespace

int main(int argc, char** argv) {
  const std::string scenario = argc >= 3 ? argv[2] : "";
  // The counts include the program's own name. An unknown scenario gives -1, which argc never
  // equals, so it ends in the usage text. The count is also tested before argv[3] is parsed, so a
  // missing argument is not read.
  const int wanted = scenario == "session" ? 3 : scenario == "commit" ? 5 : scenario == "every" ? 6 : -1;
  GUID object{};
  if (argc != wanted || (wanted > 3 && !ParseObject(argv[3], object))) {
    std::fprintf(stderr, "usage: %s HOST session | commit OBJECT PRODUCT | every OBJECT PRODUCT FILE\n", argv[0]);
    return 2;
  }
  // Base 0 accepts PRODUCT as decimal or, with a leading 0x, as hexadecimal.
  const auto product = wanted > 3 ? static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 0)) : 0;
  Session session;
  if (!Open(argv[1], session)) return 2;
  if (session.context != nullptr) {
    if (scenario == "commit") CommitNew(session, object, product);
    if (scenario == "every") {
      int32_t orbId = 0;
      // Looks for the product number another client committed, so it has to run before the commit
      // of product + 1 below.
      Reads(session, object, product, orbId);
      Enumerations(session, object);
      Experts(session);
      Transactions(session);
      Commit("commit", session, ChangeBuffer().ModifyU32(kDeviceClass, object, kProductNumber, product + 1).Bytes());
      Files(session, object, argv[5]);
      Call("refresh-hook", [&](std::string&) { return cfxRpcServerRefreshHook(session.context); });
      // The calls above pass this identity, so it is given up only after them; the context itself
      // ends in Close.
      Call("unregister-user", [&](std::string&) { return cfxRpcServerUnregisterUser(session.context, session.identity); });
    }
  }
  Close(session);
  // Failed calls do not change the exit status. A test finds them in the printed lines.
  return 0;
}
