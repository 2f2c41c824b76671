#pragma once
// What the service benchmarks share: an installation in a private /etc (the
// runtime loader finds libcfxin through a fixed path there), contexts made in
// the benchmark's own process, the device objects they work on and the
// in-process halves of their pairs. A target that includes this is given the
// library paths by cfx_service_bench in bench/CMakeLists.txt.
//
// Invariant: an installation is left with its mounts undone before its
// directory is removed (the overlay's upper layer lives in a tmpfs below it).
#include <benchmark/benchmark.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/PrivateEtc.h"
#include "source/Common/CcfxChangeList.h"
#include "source/Common/CcfxInputStream.h"
#include "source/Common/CcfxOutputStream.h"
#include "source/Common/IcfxCommit.h"
#include "source/Common/IcfxObject.h"
#include "source/Servers/Out/Server/CcfxRpcContextManager.h"
#include "tests/source/Servers/Out/Server/ChangeBuffer.h"

namespace cfxbench {

constexpr GUID kDeviceClass = {0x445bed7a, 0xa46d, 0x419a, {0x83, 0xaf, 0xeb, 0x9a, 0x5f, 0x6e, 0x63, 0xed}};
constexpr uint32_t kProductNumber = 0x58C00010;

// Makes a temporary directory named after `name` into `directory` and enters
// it as the installation: the libraries linked in, the data, shared and
// temporary folders made and named in the environment. False when the system
// gives no private /etc.
inline bool EnterInstallation(const char* name, std::string& directory) {
  namespace fs = std::filesystem;
  directory = fs::temp_directory_path().string() + "/" + name + ".XXXXXX";
  if (::mkdtemp(directory.data()) == nullptr || !EnterPrivateEtc(directory)) return false;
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

inline void LeaveInstallation(const std::string& directory) {
  ::umount2("/etc", MNT_DETACH);
  ::umount2((directory + "/ns").c_str(), MNT_DETACH);
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}

// A context of this process's own; the configuration loads on the first, and
// the manager answers "retry" meanwhile.
inline int32_t ConnectInProcess(const wchar_t* name) {
  CcfxRpcCaller caller;
  for (int tries = 0; tries < 6000; ++tries) {
    int32_t cookie = 0;
    uint32_t version = 0;
    const HRESULT result =
        CcfxRpcContextManager::Instance()->CreateServerContext(name, 0, 0x40000, caller, &version, &cookie);
    if (result == S_OK) return cookie;
    if (result != CFX_E_RETRY) std::abort();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::abort();
}

// `count` devices, numbered in order, committed; their IDs.
inline std::vector<cfxID> MakeDevices(IcfxConfiguration* configuration, uint32_t count) {
  std::vector<cfxID> ids;
  for (uint32_t i = 0; i < count; ++i) {
    IcfxObject* made = nullptr;
    if (configuration->CreateInstance(kDeviceClass, 1, &made) != S_OK) std::abort();
    made->SetU32(kProductNumber, i);
    cfxID id{};
    made->GetID(&id);
    ids.push_back(id);
    made->Release();
  }
  if (configuration->Commit(0, nullptr) != S_OK) std::abort();
  return ids;
}

// A change list that gives every device in `ids` the product number `value`.
inline std::vector<unsigned char> RenumberDevices(const std::vector<cfxID>& ids, uint32_t value) {
  svrtest::ChangeBuffer buffer;
  for (const cfxID& id : ids) buffer.ModifyU32(kDeviceClass, id, kProductNumber, value);
  return buffer.Bytes();
}

// The in-process peer of a client's commit: the same bytes loaded into a change
// list and committed on the configuration.
inline void CommitInProcess(IcfxAtomicCommit* atomic, const std::vector<unsigned char>& bytes) {
  auto* made = new CcfxChangeList(1, cfxID{}, nullptr);
  made->AddRef();
  CcfxInputStream input(static_cast<uint32_t>(bytes.size()), bytes.data());
  if (made->Load(&input) != S_OK) std::abort();
  IcfxChangeList* cascaded = nullptr;
  if (atomic->CommitChanges(made, &cascaded) != S_OK) std::abort();
  if (cascaded != nullptr) cascaded->Release();
  made->Release();
}

// The in-process peer of a reply's body: the object saved into `stream`; the
// reference is released.
inline void SaveAndRelease(IcfxObject* object, CcfxOutputStream& stream) {
  IcfxPersistStream* persist = nullptr;
  object->QueryInterface(IID_IcfxPersistStream, reinterpret_cast<void**>(&persist));
  persist->Save(&stream);
  persist->Release();
  object->Release();
}

}  // namespace cfxbench
