// A data dictionary whose identity comes from its own file name: a copy named
// "lib<anything><n>.so" is dictionary n (0 is the core dictionary) with five
// classes n*10+1 .. n*10+5 in a chain. One build serves any number of
// dictionaries, each copy loaded as its own library with its own records.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "datadictionary/cfxDataDictionary.h"

namespace {

constexpr int kClasses = 5;
constexpr GUID kCoreDictionaryID = {0x790f6a90, 0xe0d8, 0x11d3, {0xaa, 0x15, 0x00, 0x50, 0x04, 0xd1, 0x31, 0xee}};

GUID g_dictionaryID;
GUID g_classIDs[kClasses];
cfxDictionaryClass g_records[kClasses];
const cfxDictionaryClass* g_classes[kClasses + 1];
cfxDataDictionary g_dictionary;

// The number before ".so" in this library's own file name; -1 when there is none.
int OwnNumber() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&OwnNumber), &info) == 0 || info.dli_fname == nullptr) return -1;
  const char* dot = std::strrchr(info.dli_fname, '.');
  const char* digits = dot;
  while (digits != nullptr && digits > info.dli_fname && digits[-1] >= '0' && digits[-1] <= '9') --digits;
  return digits == nullptr || digits == dot ? -1 : std::atoi(digits);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT cfxGetDictionary(void** dictionary) {
  const int n = OwnNumber();
  if (n < 0) return static_cast<HRESULT>(0x80004005u);
  g_dictionaryID = n == 0 ? kCoreDictionaryID : GUID{0xbe0c0000u + static_cast<uint32_t>(n), 0xd1c7, 0x4000, {0x80}};
  for (int k = 0; k < kClasses; ++k) {
    const int32_t id = n * 10 + k + 1;
    g_classIDs[k] = GUID{0xbe0c1000u + static_cast<uint32_t>(id), 0xc1a5, 0x4000, {0x80}};
    g_records[k] = cfxDictionaryClass{&g_classIDs[k], id, k == 0 ? nullptr : &g_records[k - 1], nullptr, nullptr};
    g_classes[k] = &g_records[k];
  }
  g_classes[kClasses] = nullptr;
  g_dictionary = cfxDataDictionary{&g_dictionaryID, g_classes};
  *dictionary = &g_dictionary;
  return 0;
}
