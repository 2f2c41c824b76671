#include "tests/datadictionary/DictionaryLibrary.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <new>

#include "objectdb/schema/OrbMember.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbMetaClassTable.h"
#include "tests/datadictionary/CoreSchema.h"

namespace {

struct HookState {
  bool recording = false;
  std::vector<std::pair<std::string, int>> met;
  std::string armed;
  int occurrence = 0;
  int calls = 0;
  ddtest::HookAction action = ddtest::HookAction::kFail;
};

HookState& Hook() {
  static HookState state;
  return state;
}

// Points of the dictionary library carry its source path in their names.
bool IsDictionaryPoint(const char* name) { return std::string(name).find("datadictionary/") != std::string::npos; }

}  // namespace

// No hook file is ever configured for this program, so the utility library's
// hook would never act: this one answers alone.
extern "C" int32_t cfxTestHook(const char* name) {
  HookState& hook = Hook();
  if (name == nullptr) return 0;
  if (hook.recording && IsDictionaryPoint(name)) {
    auto found = std::find_if(hook.met.begin(), hook.met.end(), [&](const auto& seen) { return seen.first == name; });
    if (found == hook.met.end())
      hook.met.emplace_back(name, 1);
    else
      ++found->second;
  }
  if (hook.armed.empty() || hook.armed != name || ++hook.calls != hook.occurrence) return 0;
  if (hook.action == ddtest::HookAction::kThrow) throw std::bad_alloc();
  return 1;
}

namespace ddtest {

std::string LibraryPath() { return CFX_DD_LIBRARY; }

bool LibraryMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("/DataDictionaries/libcfxdd.so") != std::string::npos) return true;
  return false;
}

DictionaryLibrary::DictionaryLibrary() {
  fHandle = ::dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (fHandle == nullptr) {
    ADD_FAILURE() << "dlopen: " << ::dlerror();
    return;
  }
  getDictionaryFunction = reinterpret_cast<cfxGetDictionaryFunction>(::dlsym(fHandle, "cfxGetDictionary"));
  getComponentInfoCount = reinterpret_cast<GetCountFunction>(::dlsym(fHandle, "cfxGetComponentInfoCount"));
  getComponentInfo = reinterpret_cast<GetInfoFunction>(::dlsym(fHandle, "cfxGetComponentInfo"));
  getAsComponent = reinterpret_cast<GetAsComponentFunction>(::dlsym(fHandle, "cfxGetAsComponent"));
  EXPECT_TRUE(getDictionaryFunction && getComponentInfoCount && getComponentInfo && getAsComponent);
}

void DictionaryLibrary::unload() {
  if (fHandle == nullptr) return;
  EXPECT_EQ(::dlclose(fHandle), 0) << ::dlerror();
  fHandle = nullptr;
  getDictionaryFunction = nullptr;
  getComponentInfoCount = nullptr;
  getComponentInfo = nullptr;
  getAsComponent = nullptr;
}

HRESULT DictionaryLibrary::getDictionary(const cfxDataDictionary** dictionary) const {
  void* out = reinterpret_cast<void*>(uintptr_t(0x1));
  const HRESULT result = getDictionaryFunction(&out);
  *dictionary = static_cast<const cfxDataDictionary*>(out);
  return result;
}

std::vector<int32_t> RegisteredClassIDs() {
  std::vector<int32_t> ids;
  if (COrbMetaClassTable* table = COrbMetaClassBase::GetGlobalMetaClassTable())
    for (int32_t i = 0; i < table->getCount(); ++i) ids.push_back(table->getMeta(i)->getID());
  return ids;
}

std::vector<uint32_t> RegisteredMemberLists() {
  std::vector<uint32_t> tags;
  for (COrbMember* record = COrbMember::FMemberHead; record != nullptr; record = record->getNext())
    tags.push_back(record->getTag());
  return tags;
}

bool AnyCoreClass(const std::vector<int32_t>& classIDs) {
  return std::any_of(classIDs.begin(), classIDs.end(), [](int32_t id) { return PositionOf(id) >= 0; });
}

bool AnyCoreMemberList(const std::vector<uint32_t>& tags) {
  return std::any_of(tags.begin(), tags.end(), [](uint32_t tag) { return PositionOf(int32_t(tag)) >= 0; });
}

void RecordHookPoints(bool on) {
  Hook().recording = on;
  if (on) Hook().met.clear();
}

std::vector<std::pair<std::string, int>> RecordedHookPoints() { return Hook().met; }

void ArmHook(const std::string& name, int occurrence, HookAction action) {
  HookState& hook = Hook();
  hook.armed = name;
  hook.occurrence = occurrence;
  hook.calls = 0;
  hook.action = action;
}

void DisarmHook() { Hook().armed.clear(); }

}  // namespace ddtest
