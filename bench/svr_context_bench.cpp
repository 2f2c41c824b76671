// The service's context beside the configuration it serves, pair by pair in
// interleaved rounds of one run:
// - "read x": 1,000 objects read through a context as one multi-object reply
//   (each body in full: the context's sent set is emptied before each round)
//   beside the configuration's GetObjects and a Save of each object into one
//   stream; target 1.2.
// - "commit x": a commit of 1,000 changes through a context (the reply, the
//   change list applied to the context and queued for the others) beside
//   CommitChanges of the same list on the configuration, with 1 and 16
//   contexts connected; target 1.3.
// Both sides commit to the same file at the same durability.
//
// The runtime loader finds libcfxin through a fixed path under /etc: the run
// makes a private mount namespace in which an overlay names a temporary
// directory (root only; otherwise the benchmark reports that it was skipped).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchRounds.h"
#include "bench/PrivateEtc.h"
#include "source/Common/CcfxChangeList.h"
#include "source/Common/CcfxInputStream.h"
#include "source/Common/CcfxOutputStream.h"
#include "source/Common/IcfxCommit.h"
#include "source/Servers/Out/Server/CcfxRpcContextManager.h"
#include "tests/source/Servers/Out/Server/ChangeBuffer.h"

namespace {

namespace fs = std::filesystem;
constexpr int kRounds = 7;
// A read round is short, so a disturbed one weighs more: more rounds.
constexpr int kReadRounds = 21;
constexpr uint32_t kObjects = 1000;
constexpr GUID kDeviceClass = {0x445bed7a, 0xa46d, 0x419a, {0x83, 0xaf, 0xeb, 0x9a, 0x5f, 0x6e, 0x63, 0xed}};
constexpr uint32_t kProductNumber = 0x58C00010;

bool EnterInstallation(const std::string& directory) {
  if (!cfxbench::EnterPrivateEtc(directory)) return false;
  fs::create_symlink(CFX_IN_LIBRARY, directory + "/libcfxin.so");
  for (const char* file : {CFX_DB_LIBRARY, CFX_UTILS_LIBRARY})
    fs::create_symlink(file, directory + "/" + fs::path(file).filename().string());
  fs::create_directories(directory + "/DataDictionaries");
  fs::create_symlink(CFX_DD_LIBRARY, directory + "/DataDictionaries/libcfxdd.so");
  fs::create_directories(directory + "/data/cfx/Data");
  for (const char* sub : {"/shared", "/tmp"}) fs::create_directories(directory + sub);
  ::setenv("ZKPUBAPPDATADIR", (directory + "/data/").c_str(), 1);
  ::setenv("ZKQALTMPSHAREDFILEDIR", (directory + "/shared").c_str(), 1);
  ::setenv("TMPDIR", (directory + "/tmp").c_str(), 1);
  return true;
}

int32_t Connect(int n) {
  const std::wstring name = L"{bench-" + std::to_wstring(n) + L"}";
  CcfxRpcCaller caller;
  for (int tries = 0; tries < 6000; ++tries) {
    int32_t cookie = 0;
    uint32_t version = 0;
    const HRESULT result =
        CcfxRpcContextManager::Instance()->CreateServerContext(name.c_str(), 0, 0x40000, caller, &version, &cookie);
    if (result == S_OK) return cookie;
    if (result != CFX_E_RETRY) std::abort();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::abort();
}

struct Setup {
  bool ok = false;
  std::string directory;
  std::shared_ptr<CcfxRpcContext> context;
  std::vector<int32_t> others;
  uint32_t user = 0;
  std::vector<cfxID> ids;
  std::vector<cfxID> classes;

  Setup() {
    directory = fs::temp_directory_path().string() + "/svr_context_bench.XXXXXX";
    if (::mkdtemp(directory.data()) == nullptr || !EnterInstallation(directory)) return;
    CcfxRpcContextManager::Initialize();
    CcfxRpcContextManager::Instance()->GetServerContext(Connect(0), context);
    cfxID userID{};
    userID.Data1 = 1;
    context->RegisterUser(userID, L"bench", nullptr, 0, &user);
    IcfxConfiguration* configuration = context->GetConfiguration();
    for (uint32_t i = 0; i < kObjects; ++i) {
      IcfxObject* made = nullptr;
      if (configuration->CreateInstance(kDeviceClass, 1, &made) != S_OK) std::abort();
      made->SetU32(kProductNumber, i);
      cfxID id{};
      made->GetID(&id);
      ids.push_back(id);
      classes.push_back(kDeviceClass);
      made->Release();
    }
    if (configuration->Commit(0, nullptr) != S_OK) std::abort();
    ok = true;
  }
  ~Setup() {
    context.reset();
    if (ok) CcfxRpcContextManager::Uninitialize();
    // The mounts go first: the overlay's upper layer lives in the tmpfs below it.
    ::umount2("/etc", MNT_DETACH);
    ::umount2((directory + "/ns").c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove_all(directory, ignored);
  }
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

void BM_ReadThroughAContext(benchmark::State& state) {
  Setup& s = TheSetup();
  if (!s.ok) {
    state.SkipWithError("no private mount namespace for /etc here (needs root)");
    return;
  }
  IcfxFastStorage* fast = nullptr;
  if (s.context->GetConfiguration()->QueryInterface(IID_IcfxFastStorage, reinterpret_cast<void**>(&fast)) != S_OK)
    std::abort();
  auto throughContext = [&] {
    s.context->ForgetObjects(s.ids);
    return cfxbench::Seconds([&] {
      unsigned char* buffer = nullptr;
      uint32_t size = 0;
      if (s.context->GetObjects(s.user, kObjects, s.ids.data(), s.classes.data(), &buffer, &size) != S_OK) std::abort();
      std::free(buffer);
    });
  };
  auto direct = [&] {
    return cfxbench::Seconds([&] {
      std::vector<IcfxObject*> objects(kObjects, nullptr);
      if (fast->GetObjects(kObjects, s.ids.data(), s.classes.data(), objects.data()) != S_OK) std::abort();
      CcfxOutputStream stream;
      for (IcfxObject* object : objects) {
        IcfxPersistStream* persist = nullptr;
        object->QueryInterface(IID_IcfxPersistStream, reinterpret_cast<void**>(&persist));
        persist->Save(&stream);
        persist->Release();
        object->Release();
      }
      benchmark::DoNotOptimize(stream.Data());
    });
  };
  cfxbench::PairTiming timing;
  for (auto _ : state) timing = cfxbench::Interleave(kReadRounds, throughContext, direct);
  fast->Release();
  state.counters["read x"] = timing.ratio;
  state.counters["context us"] = timing.ours * 1e6 / kObjects;
  state.counters["configuration us"] = timing.theirs * 1e6 / kObjects;
}
BENCHMARK(BM_ReadThroughAContext)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CommitThroughAContext(benchmark::State& state) {
  Setup& s = TheSetup();
  if (!s.ok) {
    state.SkipWithError("no private mount namespace for /etc here (needs root)");
    return;
  }
  const int contexts = static_cast<int>(state.range(0));
  while (static_cast<int>(s.others.size()) + 1 < contexts) s.others.push_back(Connect(static_cast<int>(s.others.size()) + 1));
  IcfxAtomicCommit* atomic = nullptr;
  if (s.context->GetConfiguration()->QueryInterface(IID_IcfxAtomicCommit, reinterpret_cast<void**>(&atomic)) != S_OK)
    std::abort();
  uint32_t value = 100000;
  auto list = [&] {
    svrtest::ChangeBuffer buffer;
    ++value;
    for (const cfxID& id : s.ids) buffer.ModifyU32(kDeviceClass, id, kProductNumber, value);
    return buffer.Bytes();
  };
  auto throughContext = [&] {
    const std::vector<unsigned char> bytes = list();
    return cfxbench::Seconds([&] {
      unsigned char *server = nullptr, *changed = nullptr;
      uint32_t serverSize = 0, number = 0, count = 0, changedSize = 0;
      if (s.context->CommitChanges(s.user, static_cast<uint32_t>(bytes.size()), bytes.data(), &server, &serverSize,
                                   &number, 1, &count, &changed, &changedSize) != S_OK)
        std::abort();
      std::free(server);
      std::free(changed);
    });
  };
  auto direct = [&] {
    const std::vector<unsigned char> bytes = list();
    return cfxbench::Seconds([&] {
      auto* made = new CcfxChangeList(1, cfxID{}, nullptr);
      made->AddRef();
      CcfxInputStream input(static_cast<uint32_t>(bytes.size()), bytes.data());
      if (made->Load(&input) != S_OK) std::abort();
      IcfxChangeList* cascaded = nullptr;
      if (atomic->CommitChanges(made, &cascaded) != S_OK) std::abort();
      if (cascaded != nullptr) cascaded->Release();
      made->Release();
    });
  };
  cfxbench::PairTiming timing;
  for (auto _ : state) timing = cfxbench::Interleave(kRounds, throughContext, direct);
  atomic->Release();
  state.counters["commit x"] = timing.ratio;
  state.counters["context ms"] = timing.ours * 1e3;
  state.counters["configuration ms"] = timing.theirs * 1e3;
}
BENCHMARK(BM_CommitThroughAContext)->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
