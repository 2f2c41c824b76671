#pragma once
// The reply that carries several objects at once, written by the service and
// read by the client: an offset table of n little-endian u32 entries, then the
// records in table order. Entry i holds record i's offset from the start of the
// records (31 bits); its top bit marks a record that is the object's 16-byte ID
// alone, because this client already holds the body. A body record is the
// object's stream form, whose bytes 4 to 19 are its ID; an empty record is an
// object the service did not find. A reply with no record bytes is sent as
// none at all (size 0), whatever n is.
#include <cstdint>
#include <vector>

#include "source/Common/CcfxOutputStream.h"
#include "support/ComBase.h"

inline constexpr uint32_t kCfxReplyIdOnly = 0x80000000u;
// The shortest body: a 32-bit word and the ID.
inline constexpr uint32_t kCfxReplyMinBody = 20;
inline constexpr uint32_t kCfxReplyIdSize = 16;

// Writes one reply record by record into one stream. Counted: the table
// stands at the head of the stream and the stream becomes the reply as it is.
// Open (an enumeration, whose count shows at its end): the table is kept aside
// and joined to the records when the reply is taken. One thread writes.
class CcfxMultiObjectReplyWriter {
 public:
  // E_OUTOFMEMORY when n entries and the first room cannot have 31-bit offsets.
  HRESULT StartCounted(uint32_t n, uint32_t firstRoom);
  HRESULT StartOpen(uint32_t firstRoom);

  // The stream a record's bytes go to, between BeginRecord and EndRecord;
  // writing nothing makes the empty record.
  CcfxOutputStream& Records() noexcept { return stream_; }
  void BeginRecord() noexcept { start_ = stream_.Size(); }
  // E_OUTOFMEMORY when the record's offset needs more than 31 bits.
  HRESULT EndRecord(bool idOnly);

  uint32_t Count() const noexcept { return count_; }
  bool HasRecordBytes() const noexcept { return stream_.Size() > tableSize_; }
  // The reply in a malloc block (null and 0 when it has no record bytes);
  // E_OUTOFMEMORY past 4 GiB, or reported with `signature` when the block
  // cannot be had.
  HRESULT Take(const char* signature, unsigned char** buffer, uint32_t* size);

 private:
  CcfxOutputStream stream_;
  std::vector<uint32_t> openTable_;
  bool counted_ = false;
  uint32_t tableSize_ = 0;  // bytes of the table at the head of the stream
  uint32_t count_ = 0;
  uint32_t start_ = 0;
};

enum class cfxReplyRecordKind : uint8_t { kEmpty, kBody, kIdOnly };

struct cfxReplyRecord {
  cfxReplyRecordKind kind = cfxReplyRecordKind::kEmpty;
  cfxID id{};
  // The record's bytes within the reply: the body, or the ID.
  const unsigned char* bytes = nullptr;
  uint32_t size = 0;
};

// Reads a reply, checking its whole table before anything is handed out: the
// size holds the table, entry 0 starts the records, offsets stay within them
// and never fall, a body has at least 20 bytes and an ID record exactly 16.
// Empty records are refused unless the caller's reply may name objects the
// service did not find. The reply stays the caller's; records point into it.
class CcfxMultiObjectReplyReader {
 public:
  // S_OK; CFX_E_INVALIDOBJECT for a reply out of shape, E_POINTER for a null
  // reply with bytes; on failure Count() is 0. A reply of size 0 holds no
  // objects.
  HRESULT Open(uint32_t n, uint32_t size, const unsigned char* reply, bool emptyRecordsAllowed);
  uint32_t Count() const noexcept { return count_; }
  // Record i < Count().
  cfxReplyRecord At(uint32_t i) const noexcept;

 private:
  uint32_t Entry(uint32_t i) const noexcept;
  uint32_t End(uint32_t i) const noexcept;
  const unsigned char* reply_ = nullptr;
  uint32_t count_ = 0;
  uint32_t recordsSize_ = 0;
};
