#pragma once
// What the object-model benches share: the core dictionary, loaded once for the whole
// program (its engine classes registered before any database opens), and records
// given a fresh GUID. A bench that cannot load the dictionary aborts.
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "datadictionary/cfxDataDictionary.h"
#include "objectdb/schema/OrbGuid.h"
#include "objectdb/schema/OrbPersist.h"
#include "objectdb/schema/OrbTypes.h"
#include "source/Common/cfxGuidText.h"

namespace cfxbench {

inline const cfxDataDictionary* CoreDictionary() {
  static const cfxDataDictionary* dictionary = [] {
    void* handle = ::dlopen(CFX_DD_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    auto entry = handle != nullptr ? reinterpret_cast<cfxGetDictionaryFunction>(::dlsym(handle, "cfxGetDictionary"))
                                   : nullptr;
    void* out = nullptr;
    if (entry == nullptr || entry(&out) != S_OK) std::abort();
    return static_cast<const cfxDataDictionary*>(out);
  }();
  return dictionary;
}

// The class GUID the core dictionary gives a class ID.
inline GUID CoreClassGuid(int32_t classID) {
  for (const cfxDictionaryClass* const* c = CoreDictionary()->classes; *c != nullptr; ++c)
    if ((*c)->orbClassID == classID) return *(*c)->classID;
  std::abort();
}

// Stores a fresh GUID in the record's GUID attribute `tag` and returns it.
inline GUID SetFreshGuid(COrbPersistBase& record, uint32_t tag) {
  GUID guid{};
  cfxCreateGuid(&guid);
  EOrbGuid value;
  std::memcpy(value.fBytes, &guid, sizeof value.fBytes);
  record.setValue(tag, kOrbGuidType, &value);
  return guid;
}

}  // namespace cfxbench
