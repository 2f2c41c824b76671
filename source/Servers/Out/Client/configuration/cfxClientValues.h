#pragma once
// CcfxClientValues: the attribute values an object or class proxy holds, as the
// service's object and class buffers end: u32 count m, then m times a ULONG
// attribute ID and a value in the stream form of cfxValueFunctions.h.
//
// Invariants, which every reader's binary search depends on:
// - the IDs are strictly ascending; a buffer that lists them otherwise (out of
//   order or repeated) is refused, never sorted;
// - the i-th ID names the i-th value; IDs and values live in one block the set
//   owns;
// - a Load that fails leaves the set exactly as it was, so a proxy keeps what it
//   held; one that succeeds replaces the block at once.
//
// Bounds: m is checked against the bytes left (each entry takes at least 5)
// before anything is allocated, so a hostile count costs nothing. Work is one
// pass over the entries.
//
// Not locked: its owner's lock covers every call.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "source/Common/CcfxInputStream.h"
#include "source/Common/CcfxValue.h"

// One attribute of a set: its ID and its value, which the set owns.
struct cfxClientEntry {
  cfxAttributeID id;
  CcfxValue* value;
};

class CcfxClientValues {
 public:
  // The fewest bytes one entry takes: its ID and its type byte.
  static constexpr uint32_t kMinEntryBytes = 5;

  // Walks the entries in stored order; each is made on reading, so hold
  // an entry's ID or value, never the entry.
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = cfxClientEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = cfxClientEntry;
    Iterator(const CcfxClientValues* set, uint32_t at) noexcept : set_(set), at_(at) {}
    cfxClientEntry operator*() const noexcept { return {set_->ids_[at_], &set_->values_[at_]}; }
    Iterator& operator++() noexcept {
      ++at_;
      return *this;
    }
    bool operator==(const Iterator& other) const noexcept { return at_ == other.at_; }
    bool operator!=(const Iterator& other) const noexcept { return at_ != other.at_; }

   private:
    const CcfxClientValues* set_;
    uint32_t at_;
  };

  CcfxClientValues() noexcept = default;
  ~CcfxClientValues() { Release(); }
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
  Iterator begin() const noexcept { return {this, 0}; }
  Iterator end() const noexcept { return {this, count_}; }

  // The IDs in stored order: for walkers that must outlive a reload.
  std::vector<cfxAttributeID> IDs() const;

  void Clear() noexcept;
  void Swap(CcfxClientValues& other) noexcept;

  // Building a set in place, for a proxy the client makes itself: room for
  // `count` empty values (drops what the set held; false, reported with
  // `signature`, when it cannot be had), then Append fills them in strictly
  // ascending ID order.
  bool Allocate(uint32_t count, const char* signature) noexcept;
  // The next empty value, entered under `id`; null when no room is left or
  // `id` is not above the last one entered.
  CcfxValue* Append(cfxAttributeID id) noexcept;

 private:
  // Room for `room` values and their IDs in one block (a proxy's values cost
  // one allocation, and no pointer per entry); false when it cannot be had.
  bool Reserve(uint32_t room) noexcept;
  void Release() noexcept;

  uint32_t count_ = 0;
  uint32_t room_ = 0;
  CcfxValue* values_ = nullptr;  // the block's start; `room_` constructed values
  cfxAttributeID* ids_ = nullptr;  // inside the block, after the values
};
