#pragma once
// CcfxClientValues: the attribute values an object or class proxy holds, as the
// service's object and class buffers end: u32 count m, then m times a ULONG
// attribute ID and a value in the stream form of cfxValueFunctions.h.
//
// Invariants, which every reader's binary search depends on:
// - the IDs are strictly ascending; a buffer that lists them otherwise (out of
//   order or repeated) is refused, never sorted;
// - the i-th ID names the i-th value; IDs, values, and the bytes kept for
//   values not yet decoded live in one block the set owns;
// - a Load that fails leaves the set exactly as it was, so a proxy keeps what it
//   held; one that succeeds replaces the block at once.
//
// Decoding on use (Decode::kOnUse, an object's values): the Load checks every
// byte as the decoding Load does (IDs, type bytes, counts and lengths within
// the list), so a damaged buffer fails the Load that received it; it decodes
// numbers and references at once and keeps the bytes of the other values,
// each decoded into its slot the first time it is looked up. A value's type is
// right from the Load on; only its payload waits. A decoding that cannot get
// its memory is reported and leaves the value waiting, so the next use tries
// again; nothing else can fail, the bytes having been checked.
//
// Bounds: m is checked against the bytes left (each entry takes at least 5)
// before anything is allocated, so a hostile count costs nothing. Work is one
// pass over the entries.
//
// Not locked: its owner's lock covers every call, the const lookups too (they
// decode in place).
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
  // an entry's ID or value, never the entry. A value whose decoding failed
  // has its type and an empty payload: walkers that copy values call
  // DecodeAll first.
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = cfxClientEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = cfxClientEntry;
    Iterator(const CcfxClientValues* set, uint32_t at) noexcept : set_(set), at_(at) {}
    // The entry's value decoded when it can be (see DecodeAll).
    cfxClientEntry operator*() const noexcept { return set_->EntryAt(at_); }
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

  enum class Decode { kNow, kOnUse };

  // Reads the count and the entries from the stream's position. A count the
  // bytes left cannot hold, or IDs not strictly ascending: CFX_E_INVALIDOBJECT.
  // A read that fails answers as the stream gave it (a value cut short:
  // E_FAIL); an allocation that fails (or its test point) is reported with
  // `signature` and gives E_OUTOFMEMORY.
  HRESULT Load(CcfxInputStream& stream, const char* signature, Decode decode = Decode::kNow) noexcept;

  // The value of that attribute, decoded: S_OK; S_FALSE (null) when the set
  // has none; E_OUTOFMEMORY (reported, null) when its decoding cannot get
  // its memory.
  HRESULT Lookup(cfxAttributeID id, CcfxValue** out) const noexcept;
  // The same, null for none and for a decoding that failed.
  CcfxValue* Find(cfxAttributeID id) const noexcept;
  // Find for a walk in ascending ID order: the search starts at entry `from`,
  // which is left at the first entry whose ID is not below `id`.
  CcfxValue* FindFrom(cfxAttributeID id, uint32_t& from) const noexcept;
  // Decodes every value still waiting: S_OK, or the first failure (E_OUTOFMEMORY).
  HRESULT DecodeAll() const noexcept;
  // The type of the i-th value (i below Count()), known without decoding it.
  cfxAttributeType TypeAt(uint32_t i) const noexcept { return values_[i].type; }
  // The i-th entry, its value decoded when it can be (as the iterator's).
  cfxClientEntry EntryAt(uint32_t i) const noexcept {
    DecodeAt(i);
    return {ids_[i], &values_[i]};
  }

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
  // An offset that names no kept bytes: the value is decoded.
  static constexpr uint32_t kDecoded = UINT32_MAX;

  // Room for `room` values, their IDs and offsets, and `bytes` kept bytes in
  // one block (a proxy's values cost one allocation, and no pointer per
  // entry); every value decoded and empty. False when it cannot be had.
  bool Reserve(uint32_t room, uint32_t bytes = 0) noexcept;
  void Release() noexcept;
  // The entries and kept bytes of a Decode::kOnUse load, into a reserved set.
  HRESULT LoadOnUse(CcfxInputStream& stream, uint32_t count) noexcept;
  // The i-th value, decoded from the kept bytes if it still waits: S_OK or
  // E_OUTOFMEMORY, the value then still waiting (type kept, payload empty).
  HRESULT DecodeAt(uint32_t i) const noexcept;

  uint32_t count_ = 0;
  uint32_t room_ = 0;
  CcfxValue* values_ = nullptr;  // the block's start; `room_` constructed values
  cfxAttributeID* ids_ = nullptr;  // inside the block, after the values
  uint32_t* offsets_ = nullptr;  // after the IDs: where a waiting value's bytes start, or kDecoded
  unsigned char* bytes_ = nullptr;  // after the offsets: the kept bytes of the values
  uint32_t byteCount_ = 0;
};
