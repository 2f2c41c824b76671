/*
 * Loads the steps of a Control from a text file beside the loaded library. ReadScriptFile finds
 * the file through OwnPath, compares its time and size with the last read and, on a difference,
 * resets the Control and applies the lines in order. An answer line becomes a fixed HRESULT, while
 * sleep and add lines become a kChange step plus a callable from Sleeping or Adding. One mutex
 * guards the remembered time and size and stays held until the last line is applied.
 */
#include "tests/source/Servers/In/Orb/experts/ScriptFile.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "source/Common/IcfxObject.h"
#include "source/Common/IcfxStorage.h"

namespace expertscript {
namespace {

bool ParseGuid(const std::string& text, GUID& out) {
  unsigned data1 = 0, data2 = 0, data3 = 0, b[8] = {};
  if (std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &data1, &data2, &data3, &b[0], &b[1], &b[2],
                  &b[3], &b[4], &b[5], &b[6], &b[7]) != 11)
    return false;
  out.Data1 = data1;
  out.Data2 = static_cast<uint16_t>(data2);
  out.Data3 = static_cast<uint16_t>(data3);
  // The last eight bytes keep their text order: a fourth group of 8A9B gives Data4[0] = 0x8A and
  // Data4[1] = 0x9B.
  for (int i = 0; i < 8; ++i) out.Data4[i] = static_cast<uint8_t>(b[i]);
  return true;
}

std::function<HRESULT(IUnknown*)> Adding(const GUID& classID) {
  return [classID](IUnknown* subject) -> HRESULT {
    IcfxStorage* storage = nullptr;
    if (subject == nullptr || FAILED(subject->QueryInterface(IID_IcfxStorage, reinterpret_cast<void**>(&storage))))
      return E_NOINTERFACE;
    IcfxObject* made = nullptr;
    const HRESULT result = storage->CreateInstance(classID, 0, &made);
    if (made != nullptr) made->Release();
    storage->Release();
    return result;
  };
}

std::function<HRESULT(IUnknown*)> Sleeping(unsigned long ms) {
  // Copies of the callable share this flag, and exchange lets just one call sleep even when
  // several threads arrive together.
  auto slept = std::make_shared<std::atomic<bool>>(false);
  return [ms, slept](IUnknown*) -> HRESULT {
    if (!slept->exchange(true)) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return S_OK;
  };
}

std::string OwnPath() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&ReadScriptFile), &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}

}  // namespace

void ReadScriptFile(Control& control) {
  static std::mutex lock;
  static timespec read{};
  // No file has size -1, so the first call gets past the comparison; a missing file counts as time
  // 0 and size 0 and resets the Control once.
  static off_t readSize = -1;
  const std::lock_guard hold(lock);
  const std::string path = OwnPath() + ".script";
  struct stat now {};
  if (::stat(path.c_str(), &now) != 0) now = {};
  if (now.st_mtim.tv_sec == read.tv_sec && now.st_mtim.tv_nsec == read.tv_nsec && now.st_size == readSize) return;
  read = now.st_mtim;
  readSize = now.st_size;
  control.Reset();
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    std::string component, operation, verb, argument;
    GUID id{}, classID{};
    if (!(words >> component >> operation >> verb >> argument) || !ParseGuid(component, id)) continue;
    if (verb == "answer") {
      // Base 16 accepts the 0x prefix; 0x80070005 becomes the negative HRESULT E_ACCESSDENIED.
      control.SetStep(id, operation, {Action::kAnswer, static_cast<HRESULT>(std::stoul(argument, nullptr, 16))});
    } else if (verb == "sleep") {
      control.SetStep(id, operation, {Action::kChange, S_OK});
      control.SetChange(id, Sleeping(std::stoul(argument)));
    } else if (verb == "add" && ParseGuid(argument, classID)) {
      control.SetStep(id, operation, {Action::kChange, S_OK});
      control.SetChange(id, Adding(classID));
    }
  }
}

}  // namespace expertscript
