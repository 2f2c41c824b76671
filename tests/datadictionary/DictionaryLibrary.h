#pragma once
// The core dictionary library as the store meets it: loaded by path from the
// build's DataDictionaries/ (under the name the registrar gives it), its entry
// points resolved, and unloaded again. Also what the tests look at in the engine
// to see that an unloaded dictionary left nothing behind, and a test hook that
// can fail the library's build at a chosen allocation.
#include <cstdint>
#include <string>
#include <vector>

#include "datadictionary/cfxDataDictionary.h"

namespace ddtest {

using GetCountFunction = HRESULT (*)(int32_t*);
using GetInfoFunction = HRESULT (*)(const void*, GUID*, int32_t*, wchar_t*);
using GetAsComponentFunction = HRESULT (*)(int32_t*);

// "<build>/DataDictionaries/libcfxdd.so".
std::string LibraryPath();
// Whether the library's file is mapped in this process (/proc/self/maps).
bool LibraryMapped();

// One dlopen of the library (RTLD_NOW | RTLD_LOCAL); dlclose when it ends.
class DictionaryLibrary {
 public:
  DictionaryLibrary();
  ~DictionaryLibrary() { unload(); }
  DictionaryLibrary(const DictionaryLibrary&) = delete;
  DictionaryLibrary& operator=(const DictionaryLibrary&) = delete;

  bool loaded() const { return fHandle != nullptr; }
  void unload();

  // cfxGetDictionary's answer; dictionary receives what it stored.
  HRESULT getDictionary(const cfxDataDictionary** dictionary) const;

  cfxGetDictionaryFunction getDictionaryFunction = nullptr;
  GetCountFunction getComponentInfoCount = nullptr;
  GetInfoFunction getComponentInfo = nullptr;
  GetAsComponentFunction getAsComponent = nullptr;

 private:
  void* fHandle = nullptr;
};

// Class IDs in the engine's global metaclass table, and tags of the member lists
// in its member registry (a member list is tagged with its class ID).
std::vector<int32_t> RegisteredClassIDs();
std::vector<uint32_t> RegisteredMemberLists();
// Whether any of the core classes' IDs is among them.
bool AnyCoreClass(const std::vector<int32_t>& classIDs);
bool AnyCoreMemberList(const std::vector<uint32_t>& tags);

// The test hook this program puts in front of the utility library's. While
// recording, it notes the name of every point of the dictionary library it meets;
// when armed, the occurrence-th call of the named point acts: it answers 1 (the
// site fails as its allocation would) or throws std::bad_alloc.
enum class HookAction { kFail, kThrow };
void RecordHookPoints(bool on);
// Distinct names in the order first met, with how often each was met.
std::vector<std::pair<std::string, int>> RecordedHookPoints();
void ArmHook(const std::string& name, int occurrence, HookAction action);
void DisarmHook();

}  // namespace ddtest
