// A small data dictionary for the class-map tests, built in several forms:
//   TEST_DICTIONARY_VARIANT 1: classes 5001 and 5002 (child of 5001);
//   TEST_DICTIONARY_VARIANT 2: the same plus 5003, a class no cache lists;
//   TEST_DICTIONARY_VARIANT 3: an entry point that fails;
//   TEST_DICTIONARY_VARIANT 4: no entry point at all;
//   TEST_DICTIONARY_VARIANT 5: an entry point that answers E_OUTOFMEMORY, as a
//   dictionary does whose classes could not be built at load.
#include "datadictionary/cfxDataDictionary.h"

namespace {

constexpr GUID kDictionaryID = {0x5e1d0001, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};
constexpr GUID kClass1 = {0x5e1d0001, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0x50, 0x01}};
constexpr GUID kClass2 = {0x5e1d0001, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0x50, 0x02}};
constexpr GUID kClass3 = {0x5e1d0001, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0x50, 0x03}};

const cfxDictionaryClass kRecord1 = {&kClass1, 5001, nullptr, nullptr, nullptr};
const cfxDictionaryClass kRecord2 = {&kClass2, 5002, &kRecord1, nullptr, nullptr};
const cfxDictionaryClass kRecord3 = {&kClass3, 5003, &kRecord1, nullptr, nullptr};

#if TEST_DICTIONARY_VARIANT == 2
const cfxDictionaryClass* const kClasses[] = {&kRecord1, &kRecord2, &kRecord3, nullptr};
#else
const cfxDictionaryClass* const kClasses[] = {&kRecord1, &kRecord2, nullptr};
#endif

const cfxDataDictionary kDictionary = {&kDictionaryID, kClasses};

}  // namespace

#if TEST_DICTIONARY_VARIANT != 4
extern "C" __attribute__((visibility("default"))) HRESULT cfxGetDictionary(void** dictionary) {
#if TEST_DICTIONARY_VARIANT == 3
  (void)dictionary;
  return static_cast<HRESULT>(0x80004005u);
#elif TEST_DICTIONARY_VARIANT == 5
  *dictionary = nullptr;
  return static_cast<HRESULT>(0x8007000Eu);
#else
  *dictionary = const_cast<cfxDataDictionary*>(&kDictionary);
  return 0;
#endif
}
#endif
