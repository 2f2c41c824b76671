// A data dictionary for the cache and schema tests, built at several schema
// versions: SCHEMA_DICTIONARY n (0 is the core dictionary) at SCHEMA_VERSION v
// holds classes n*100+1 .. n*100+v+1, the first a root, each further one a child
// of the one before. SCHEMA_ENTRY 0 builds it without its entry point.
#include "datadictionary/cfxDataDictionary.h"

namespace {

constexpr uint32_t kBase = SCHEMA_DICTIONARY * 100;

#if SCHEMA_DICTIONARY == 0
constexpr GUID kDictionaryID = {0x790f6a90, 0xe0d8, 0x11d3, {0xaa, 0x15, 0x00, 0x50, 0x04, 0xd1, 0x31, 0xee}};
#else
constexpr GUID kDictionaryID = {0x5c4e0000 + SCHEMA_DICTIONARY, 0x0d1c, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0}};
#endif

constexpr GUID ClassGuid(uint32_t id) { return GUID{0x5c4ec000 + id, 0x0c1a, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0}}; }

constexpr GUID kGuids[] = {ClassGuid(kBase + 1), ClassGuid(kBase + 2), ClassGuid(kBase + 3), ClassGuid(kBase + 4)};
constexpr int32_t Id(int k) { return static_cast<int32_t>(kBase) + k + 1; }

const cfxDictionaryClass kRecord0 = {&kGuids[0], Id(0), nullptr, nullptr, nullptr};
const cfxDictionaryClass kRecord1 = {&kGuids[1], Id(1), &kRecord0, nullptr, nullptr};
const cfxDictionaryClass kRecord2 = {&kGuids[2], Id(2), &kRecord1, nullptr, nullptr};
const cfxDictionaryClass kRecord3 = {&kGuids[3], Id(3), &kRecord2, nullptr, nullptr};

const cfxDictionaryClass* const kClasses[] = {
    &kRecord0,
    &kRecord1,
#if SCHEMA_VERSION >= 2
    &kRecord2,
#endif
#if SCHEMA_VERSION >= 3
    &kRecord3,
#endif
    nullptr};

const cfxDataDictionary kDictionary = {&kDictionaryID, kClasses};

}  // namespace

#if SCHEMA_ENTRY
extern "C" __attribute__((visibility("default"))) HRESULT cfxGetDictionary(void** dictionary) {
  *dictionary = const_cast<cfxDataDictionary*>(&kDictionary);
  return 0;
}
#endif
