#pragma once
// EOrbBlob: a byte array of any length that belongs to an object but lies outside
// its record. The record holds the mark of the bytes' extent (the format's mark
// width) and the byte count (signed 32-bit); the bytes sit at the mark, raw, in an
// extent taken from the free-space list, and are read into memory on demand. Other
// streams (filter, RPC) carry the bytes inline.
//
// Invariants: a loaded buffer holds exactly length bytes; bytes read from the file
// are counted in the object cache's used total until they are dropped (bytes a
// caller installs are not: they cannot be purged before they are written, and a
// blob larger than the cache would otherwise make every allocation fail); a blob with bytes in memory and the dirty bit set
// writes them at its mark with its owner's record. Every extent a blob will write
// at the next commit is handed to its database's journal first (journalBlob), so a
// rolled-back commit restores the extent's committed bytes even when it is rewritten
// in place or was freed and taken again in the same transaction.
#include <cstdint>

class COrbContainerStream;
class COrbDatabase;
class COrbPersistBase;
class COrbFormat;
class COrbParent;
class COrbRecordMember;
class COrbStream;

constexpr uint32_t kOrbBlobLengthTag = 0x5AC0626C;  // "Blob Length"
constexpr uint32_t kOrbBlobDataTag = 0x01C0626C;    // "Blob Data" (never stored)
constexpr uint32_t kOrbJournalBlobTag = 0x6A726E6C;  // 'jrnl'

class EOrbBlob {
 public:
  static constexpr uint8_t kOwnsBuffer = 0x01;
  static constexpr uint8_t kLocked = 0x02;
  static constexpr uint8_t kOption = 0x04;
  static constexpr uint8_t kDirty = 0x08;
  static constexpr uint8_t kInProgress = 0x10;

  explicit EOrbBlob(COrbParent* owner = nullptr, bool option = false);
  // A copy with its own buffer of the source's bytes (loaded if needed).
  EOrbBlob(const EOrbBlob& other);
  EOrbBlob& operator=(const EOrbBlob&) = delete;
  ~EOrbBlob();

  // The format's mark width + 4.
  static int32_t getFileLength(const COrbFormat* format);

  // The bytes, read from the file when not in memory (the database given, else the
  // owner's); null when the blob is empty.
  const void* getBlob(COrbDatabase* database = nullptr);
  // Copies min(count, length - offset) bytes from offset without loading the
  // blob; false when offset is not below the length.
  bool getBlobChunk(int32_t offset, int32_t count, void* destination);
  // Installs buffer (malloc'd, taken over) as the bytes. A new length gives the
  // old extent back and, for a stored owner, takes a new one at once; the same
  // length keeps the extent, to be rewritten at the next commit.
  void setBlob(void* buffer, int32_t length);
  // setBlob that frees buffer when installing it fails.
  void adoptBlob(void* buffer, int32_t length);
  // setBlob with a new copy of length bytes (uninitialised when bytes is null).
  void createBlob(const void* bytes, int32_t length, bool flag = false);
  // setBlob that hands the bytes it replaces to the caller instead of freeing them
  // (malloc'd, read from the file first when they are not in memory; null for an
  // empty blob), their length in oldLength. When it throws, the blob has taken
  // buffer only if getLoadedBytes() answers it; a failure before the blob lets go of
  // its bytes (its owner's change cannot be recorded, they cannot be read) leaves it
  // as it was, a later one (its extent's free-space bookkeeping) as setBlob does.
  void* exchangeBlob(void* buffer, int32_t length, int32_t& oldLength);
  // Makes the bytes equal to the source's.
  void update(const EOrbBlob& source);
  // Takes over the source's owner, extent and bytes; the source is left empty.
  void steal(EOrbBlob& source);
  // Drops the bytes in memory; mark and length stay.
  void freeBlob();
  // Drops clean, unlocked bytes; false when they must stay. out becomes 0 once the
  // recycling goal is reached.
  bool purge(int32_t* out);
  // Forgets unwritten changes: a stored blob is read again from its owner's record.
  bool revert();
  // The owner entered database: the blob takes its extent.
  void add(COrbDatabase* database);
  // The owner left database: the extent is given back; loaded bytes stay.
  void remove(COrbDatabase* database);
  // With compact, moves the bytes to a free extent before the current one;
  // answers whether they moved.
  bool commit(COrbContainerStream* stream, bool force, bool compact);
  void readObject(COrbStream* stream, uint32_t tag);
  void writeObject(COrbStream* stream, uint32_t tag);

  bool setLocked(bool locked);
  bool isLocked() const { return (fFlags & kLocked) != 0; }
  void setDirty(bool dirty);
  bool isDirty() const { return (fFlags & kDirty) != 0; }
  bool isInProgress() const { return (fFlags & kInProgress) != 0; }
  bool getOption() const { return (fFlags & kOption) != 0; }
  bool isLoaded() const { return fBytes != nullptr; }

  COrbParent* getOwner() const { return fOwner; }
  void setOwner(COrbParent* owner) { fOwner = owner; }
  uint32_t getMark() const { return fMark; }
  int32_t getLength() const { return fLength; }
  uint8_t getFlags() const { return fFlags; }
  // The bytes in memory, or null.
  const void* getLoadedBytes() const { return fBytes; }

  // Adds size to the object cache's used total, recycling first when it would pass
  // the limit.
  static void ChangeCacheUsed(int32_t size);

  // The record describing a blob field at offset: "Blob Mark", "Blob Length" and the
  // transient "Blob Data", in front of record's members, or in a new blob record.
  static COrbRecordMember* CreateMetadata(int32_t offset, uint32_t tag, const char* name,
                                          COrbRecordMember* record);

 protected:
  // Marks the blob in progress (unless blobToo is false) and its persistent owner
  // busy (not purged, not written) for a scope; both go back to what they were on
  // every way out.
  class Busy {
   public:
    explicit Busy(EOrbBlob& blob, bool blobToo = true);
    ~Busy();
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    EOrbBlob& fBlob;
    bool fBlobToo;
    bool fWasInProgress;
    COrbPersistBase* fOwner;
    bool fOwnerWasBusy = false;
  };
  // The given database, else the owner's; null without either.
  COrbDatabase* ownerDatabase(COrbDatabase* database = nullptr) const;
  // Hands the extent to the journal of the owner's database before it is written.
  void journalExtent(COrbDatabase* database = nullptr) const;
  void setFlag(uint8_t flag, bool on) { fFlags = uint8_t(on ? fFlags | flag : fFlags & ~flag); }

 private:
  COrbParent* fOwner;
  uint8_t fFlags;
  uint32_t fMark = 0;
  int32_t fLength = 0;
  unsigned char* fBytes = nullptr;
  bool fCounted = false;  // the bytes are in the object cache's used total
};

// A blob followed by three 32-bit fields whose meaning is the user's.
class EOrbBlobArrayBase : public EOrbBlob {
 public:
  using EOrbBlob::EOrbBlob;
  EOrbBlobArrayBase(const EOrbBlobArrayBase& other) = default;

  void readObject(COrbStream* stream, uint32_t tag);
  void writeObject(COrbStream* stream, uint32_t tag);
  static int32_t getFileLength(const COrbFormat* format) { return EOrbBlob::getFileLength(format) + 12; }
  // The blob's record followed by "Array Delta", "Array Count" and "Array Slots".
  static COrbRecordMember* CreateMetadata(int32_t offset, uint32_t tag, const char* name,
                                          COrbRecordMember* record);

  int32_t fDelta = 0;
  int32_t fCount = 0;
  int32_t fSlots = 0;
};

constexpr uint32_t kOrbArrayDeltaTag = 0x5AC06164;  // "Array Delta"
constexpr uint32_t kOrbArrayCountTag = 0x5AC06163;  // "Array Count"
constexpr uint32_t kOrbArraySlotsTag = 0x5AC06173;  // "Array Slots"

enum OrbBlobGateKind : int32_t { kOrbBlobReadGate = 1, kOrbBlobWriteGate = 3 };

// A scoped gate on a blob. A write gate journals the blob's extent before the first
// change of a clean, stored, non-temporary owner.
class COrbBlobGate {
 public:
  explicit COrbBlobGate(OrbBlobGateKind kind) : fKind(kind) {}
  void lockBlob(EOrbBlob* blob, uint32_t tag);
  void blobLoaded(EOrbBlob* blob);

 private:
  OrbBlobGateKind fKind;
};
