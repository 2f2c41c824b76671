// The exported functions of libcfxdd.
#include "datadictionary/cfxdd.h"

#include <cstring>

#include "datadictionary/CCfCoreDictionary.h"

namespace {

constexpr int32_t kDataDictionaryComponent = 2;
// Words 7 and 10 stay the caller's; words 8 and 9 are one 64-bit field.
constexpr int32_t kZeroWords[] = {1, 6, 8, 9, 11, 12, 13, 14, 15};

}  // namespace

extern "C" {

// Builds nothing itself: it reports the outcome of the build done at load, so calling again after
// a failure does not retry it.
HRESULT cfxGetDictionary(void** dictionary) {
  if (dictionary == nullptr) return E_POINTER;
  const cfxDataDictionary* loaded = CcfLoadedCoreDictionary();
  *dictionary = const_cast<cfxDataDictionary*>(loaded);
  // On failure the null is already stored, so the caller's pointer holds no stale value.
  return loaded != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT cfxGetComponentInfoCount(int32_t* count) {
  if (count == nullptr) return E_FAIL;
  *count = 1;
  return S_OK;
}

HRESULT cfxGetComponentInfo(const void* position, GUID* id, int32_t* flags, wchar_t* name) {
  if (position != nullptr || id == nullptr || flags == nullptr) return E_FAIL;
  *id = kCcfCoreDictionaryID;
  *flags = 0;
  // Writes one wchar_t, so a given buffer needs room for the terminator alone.
  if (name != nullptr) name[0] = L'\0';
  return S_OK;
}

HRESULT cfxGetAsComponent(int32_t* descriptor) {
  if (descriptor == nullptr) return E_POINTER;
  for (int32_t word : kZeroWords) descriptor[word] = 0;
  descriptor[0] = kDataDictionaryComponent;
  // A GUID is 16 bytes and so fills four 32-bit words, 2 to 5, which the zeroing loop leaves out.
  std::memcpy(&descriptor[2], &kCcfCoreDictionaryID, sizeof(GUID));
  descriptor[16] = -1;
  return S_OK;
}

}  // extern "C"
