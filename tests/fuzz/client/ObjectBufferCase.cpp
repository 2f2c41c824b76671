/*
 * Loads the input through LoadChecked twice, into a fresh state and into one first filled from
 * Baseline, and reports false as soon as a rule fails. LoadChecked takes a Snapshot first, then
 * compares against it after a refused load or hands the state to Holds after an accepted one.
 * Holds walks the entries in order and passes each value to ReadEverything, whose results are not
 * judged, only freed.
 */
#include "tests/fuzz/client/ObjectBufferCase.h"

#include <cstring>
#include <vector>

#include "source/Common/cfxMemory.h"
#include "source/Servers/Out/Client/configuration/cfxClientObjectReads.h"
#include "source/Servers/Out/Client/configuration/cfxClientObjectState.h"

namespace cfxfuzz {

namespace {

using Bytes = std::vector<unsigned char>;

void PutU32(Bytes& bytes, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// An object whose ID the fuzz input's own ID may or may not match: a resolved
// reference (1), a resolved reference array (2) and an i32 (3).
Bytes Baseline(const uint8_t* data, size_t size) {
  Bytes bytes;
  PutU32(bytes, 1);
  // Bytes 4 to 19 of the input are used at the same offset here, so an input that carries its
  // object ID there meets a state that already holds that object. The last index read is 19, hence
  // the 20-byte minimum; shorter inputs get 0x11 bytes.
  for (size_t i = 0; i < 16; ++i) bytes.push_back(size >= 20 ? data[4 + i] : 0x11);
  bytes.insert(bytes.end(), 16, 0x22);
  PutU32(bytes, 7);
  PutU32(bytes, 3);
  PutU32(bytes, 1);
  bytes.push_back(5);
  bytes.insert(bytes.end(), 16, 0x33);
  PutU32(bytes, 2);
  bytes.push_back(12);
  PutU32(bytes, 1);
  bytes.insert(bytes.end(), 16, 0x44);
  bytes.insert(bytes.end(), 20, 0);
  PutU32(bytes, 3);
  bytes.push_back(1);
  PutU32(bytes, 9);
  return bytes;
}

// What a state holds, compared value by value.
struct Snapshot {
  cfxID objectID;
  cfxID classID;
  int32_t number;
  std::vector<cfxAttributeID> ids;
  // The addresses are compared, so a refused load that swapped a value for an equal one at another
  // address still fails.
  std::vector<const CcfxValue*> values;
  std::vector<cfxAttributeType> types;

  explicit Snapshot(const CcfxClientObjectState& state)
      : objectID(state.ObjectID()), classID(state.ClassID()), number(state.ObjectNumber()) {
    for (const auto& entry : state) {
      ids.push_back(entry.id);
      values.push_back(entry.value);
      types.push_back(entry.value->type);
    }
  }
  bool operator==(const Snapshot& other) const {
    return std::memcmp(&objectID, &other.objectID, sizeof objectID) == 0 &&
           std::memcmp(&classID, &other.classID, sizeof classID) == 0 && number == other.number &&
           ids == other.ids && values == other.values && types == other.types;
  }
};

// Every read of the value, whatever its type; the sanitizers see any stray access.
void ReadEverything(const CcfxValue* value) {
  int32_t i = 0;
  uint32_t u = 0;
  double f = 0;
  GUID g;
  wchar_t* s = nullptr;
  (void)cfxReadValue(value, &i);
  (void)cfxReadValue(value, &u);
  (void)cfxReadValue(value, &f);
  (void)cfxReadValue(value, &g);
  if (SUCCEEDED(cfxReadValue(value, &s))) cfxFree(s);
  uint32_t fetched = 0;
  int32_t ints[8];
  uint32_t uints[8];
  double doubles[8];
  GUID guids[8];
  wchar_t* strings[8];
  (void)cfxReadArray(value, 8, ints, &fetched);
  (void)cfxReadArray(value, 8, uints, &fetched);
  (void)cfxReadArray(value, 8, doubles, &fetched);
  (void)cfxReadArray(value, 8, guids, &fetched);
  if (SUCCEEDED(cfxReadArray(value, 8, strings, &fetched)))
    for (uint32_t k = 0; k < fetched; ++k) cfxFree(strings[k]);
}

bool Holds(const CcfxClientObjectState& state, size_t size) {
  // An entry takes at least 5 bytes, a 4-byte ID and a type byte, so 9 bytes can carry one entry
  // but not two. The count is widened to 64 bits so the product cannot wrap.
  if (uint64_t{state.Count()} * 5 > size) return false;
  bool first = true;
  cfxAttributeID last = 0;
  for (const auto& entry : state) {
    // The flag lets the first ID be 0, which a plain comparison with last would refuse.
    if (!first && entry.id <= last) return false;
    if (state.Find(entry.id) != entry.value) return false;
    if (entry.value->type < cfxI32Type || entry.value->type > cfxGuidArrayType) return false;
    ReadEverything(entry.value);
    first = false;
    last = entry.id;
  }
  return true;
}

bool LoadChecked(CcfxClientObjectState& state, const uint8_t* data, size_t size) {
  const Snapshot before(state);
  CcfxInputStream stream(static_cast<uint32_t>(size), data);
  if (FAILED(state.Load(&stream))) return Snapshot(state) == before;
  return Holds(state, size);
}

}  // namespace

bool RunObjectBufferCase(const uint8_t* data, size_t size) {
  // The stream's length is 32 bits; the cast would cut a longer input, so it passes untested.
  if (size > UINT32_MAX) return true;
  CcfxClientObjectState fresh;
  if (!LoadChecked(fresh, data, size)) return false;

  CcfxClientObjectState loaded;
  const Bytes baseline = Baseline(data, size);
  CcfxInputStream stream(static_cast<uint32_t>(baseline.size()), baseline.data());
  if (FAILED(loaded.Load(&stream))) return false;
  return LoadChecked(loaded, data, size);
}

}  // namespace cfxfuzz
