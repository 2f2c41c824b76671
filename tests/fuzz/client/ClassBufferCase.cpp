/*
 * Loads a known class into a body, takes an enumerator over its value IDs, then loads the fuzzed
 * bytes into the same body. The result of the second load picks the check: HoldsTheKnownClass
 * after a failure, KeptIsSound after a success. The enumerator is walked after that load, and its
 * release must leave the owner's count at 1.
 */
#include "tests/fuzz/client/ClassBufferCase.h"

#include <cwchar>
#include <memory>
#include <vector>

#include "source/Servers/Out/Client/configuration/CcfxClientEnumAttribute.h"
#include "source/Servers/Out/Client/configuration/cfxClientClassBody.h"
#include "tests/source/Servers/Out/Client/configuration/CountingOwner.h"

namespace cfxfuzz {
namespace {

using IDs = std::vector<cfxAttributeID>;

// Version 1, ID and base of 16 zero bytes, name "K", number 3; meta-attribute
// 8; values 2 and 6 (i32).
constexpr uint8_t kKnown[] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,     // version, ID
                              1, 0, 0, 0, 'K', 0,                                              // name
                              0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0,      // base, number
                              1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,      // meta
                              2, 0, 0, 0, 2, 0, 0, 0, 1, 7, 0, 0, 0, 6, 0, 0, 0, 1, 9, 0, 0, 0};  // values


bool HoldsTheKnownClass(const CcfxClientClassBody& body) {
  return body.Name() != nullptr && std::wcscmp(body.Name(), L"K") == 0 && body.DatabaseNumber() == 3 &&
         body.MetaAttributeIDs() == IDs{8} && body.Values().IDs() == IDs{2, 6};
}

bool KeptIsSound(const CcfxClientClassBody& body, size_t size) {
  if (body.Name() == nullptr) return false;
  const CcfxClientValues& values = body.Values();
  // Widened before the multiplication, so a huge count cannot wrap to a small product and pass.
  if (uint64_t(values.Count()) * CcfxClientValues::kMinEntryBytes > size) return false;
  bool first = true;
  cfxAttributeID previous = 0;
  for (const cfxClientEntry& entry : values) {
    // The flag lets a first ID of 0 through, which would otherwise fail against the initial
    // previous of 0. Equal neighbours fail, so duplicates are caught too.
    if (!first && previous >= entry.id) return false;
    if (values.Find(entry.id) != entry.value) return false;
    first = false;
    previous = entry.id;
  }
  for (cfxAttributeID id : body.MetaAttributeIDs())
    if (body.FindMetaAttribute(id) == nullptr) return false;
  return true;
}

}  // namespace

bool RunClassBufferCase(const uint8_t* data, size_t size) {
  CcfxClientClassBody body;
  CcfxInputStream known(sizeof kKnown, kKnown);
  if (body.Load(known) != S_OK || !HoldsTheKnownClass(body)) return false;
  CountingOwner owner;
  IcfxEnumAttributeID* walker = nullptr;
  // The enumerator gets a vector of its own, built before the second load, so replacing the body's
  // values must not change what it walks.
  if (CcfxClientEnumAttribute::Create(&owner, std::make_shared<const IDs>(body.Values().IDs()), "fuzz", &walker) !=
      S_OK)
    return false;
  CcfxInputStream stream(uint32_t(size), data);
  const HRESULT result = body.Load(stream);
  bool sound = FAILED(result) ? HoldsTheKnownClass(body) : KeptIsSound(body, size);
  cfxAttributeID got[3] = {};
  uint32_t fetched = 0;
  // Asks for 3 where 2 exist, so a correct walk gives S_FALSE with 2 fetched. The release below
  // runs even when an earlier check failed.
  sound = sound && walker->Next(3, got, &fetched) == S_FALSE && fetched == 2 && got[0] == 2 && got[1] == 6;
  walker->Release();
  return sound && owner.count == 1;
}

}  // namespace cfxfuzz
