#pragma once
// CcfxClientValues: the attribute values an object or class proxy holds, as the
// service's object and class buffers end: u32 count m, then m times a ULONG
// attribute ID and a value in the stream form of cfxValueFunctions.h.
//
// Invariants, which every reader's binary search depends on:
// - the IDs are strictly ascending; a buffer that lists them otherwise (out of
//   order or repeated) is refused, never sorted;
// - each entry points at its own value in the values block, which the set owns;
// - a Load that fails leaves the set exactly as it was, so a proxy keeps what it
//   held; one that succeeds replaces both arrays at once.
//
// Bounds: m is checked against the bytes left (each entry takes at least 5)
// before anything is allocated, so a hostile count costs nothing. Work is one
// pass over the entries.
//
// Not locked: its owner's lock covers every call.
#include <cstdint>
#include <memory>
#include <vector>

#include "source/Common/CcfxInputStream.h"
#include "source/Common/CcfxValue.h"

struct cfxClientEntry {
  cfxAttributeID id;
  CcfxValue* value;
};

class CcfxClientValues {
 public:
  // The fewest bytes one entry takes: its ID and its type byte.
  static constexpr uint32_t kMinEntryBytes = 5;

  CcfxClientValues() noexcept = default;
  CcfxClientValues(const CcfxClientValues&) = delete;
  CcfxClientValues& operator=(const CcfxClientValues&) = delete;

  // Reads the count and the entries from the stream's position. A count the
  // bytes left cannot hold, or IDs not strictly ascending: CFX_E_INVALIDOBJECT.
  // A read that fails answers as the stream gave it; an allocation that fails
  // (or its test point) is reported with `signature` and gives E_OUTOFMEMORY.
  HRESULT Load(CcfxInputStream& stream, const char* signature) noexcept;

  // The value of that attribute, null when the set has none.
  CcfxValue* Find(cfxAttributeID id) const noexcept;

  uint32_t Count() const noexcept { return count_; }
  const cfxClientEntry* begin() const noexcept { return entries_.get(); }
  const cfxClientEntry* end() const noexcept { return entries_.get() + count_; }

  // The IDs in stored order: for walkers that must outlive a reload.
  std::vector<cfxAttributeID> IDs() const;

  void Clear() noexcept;
  void Swap(CcfxClientValues& other) noexcept;

  // Building a set in place, for a proxy the client makes itself: room for
  // `count` empty values and for `count` entries (each drops what the set
  // held; false, reported with `signature`, when it cannot be had), then
  // Append fills them in strictly ascending ID order.
  bool AllocateValues(uint32_t count, const char* signature) noexcept;
  bool AllocateEntries(uint32_t count, const char* signature) noexcept;
  // The next empty value, entered under `id`; null when no room is left or
  // `id` is not above the last one entered.
  CcfxValue* Append(cfxAttributeID id) noexcept;

 private:
  uint32_t count_ = 0;
  uint32_t valuesRoom_ = 0;
  uint32_t entriesRoom_ = 0;
  std::unique_ptr<CcfxValue[]> values_;
  std::unique_ptr<cfxClientEntry[]> entries_;
};
