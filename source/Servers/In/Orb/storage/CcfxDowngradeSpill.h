#pragma once
// CcfxDowngradeSpill: the objects a data downgrade carries from the previous
// dictionaries to the registered ones, one record after another in a file, so that
// the downgrade holds one object in memory at a time whatever the size of the
// configuration. The file has no name (O_TMPFILE, or a name removed as soon as the
// file is made), so a process that dies leaves nothing of it behind; it lives in the
// database's directory, and its writes pass the engine's file-I/O seam like every
// other write of the open (a full disk fails the downgrade before it removes
// anything).
//
// Invariants: records are read back in the order they were appended; reading starts
// only after Finish, and Rewind starts it again from the first record.
//
// Stored record: u32 length (little-endian), then that many bytes of object-buffer
// items (IcfxStream.h): object GUID, class GUID, i32 class ID, i32 database ID, u32
// attribute count, and per attribute u32 external ID, u32 value type, the value
// (cfxSaveValue).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "source/Common/CcfxValue.h"
#include "source/Common/cfxTypes.h"
#include "support/HResult.h"

// An object of a downgraded class as the previous dictionary laid it out.
struct CcfxDowngradeObject {
  struct Attribute {
    cfxAttributeID id = 0;
    uint32_t valueType = 0;
    CcfxValue value;
  };
  cfxID id{};
  cfxID classGuid{};
  int32_t classID = 0;
  int32_t databaseID = 0;
  std::map<cfxAttributeID, Attribute> attributes;
};

class CcfxDowngradeSpill {
 public:
  CcfxDowngradeSpill() = default;
  ~CcfxDowngradeSpill();
  CcfxDowngradeSpill(const CcfxDowngradeSpill&) = delete;
  CcfxDowngradeSpill& operator=(const CcfxDowngradeSpill&) = delete;

  // Makes the file in `directory`. S_OK, CFX_E_DISKFULL or E_FAIL.
  HRESULT Create(const std::string& directory);
  // S_OK; CFX_E_DISKFULL or E_FAIL when the file refuses; E_OUTOFMEMORY.
  HRESULT Append(const CcfxDowngradeObject& object);
  // Writes what is buffered; reading may begin. S_OK, CFX_E_DISKFULL or E_FAIL.
  HRESULT Finish();
  // Back to the first record.
  void Rewind();
  // S_OK with the next record in `object`, S_FALSE after the last one; E_FAIL for
  // a record that does not read back whole, E_OUTOFMEMORY.
  HRESULT Next(CcfxDowngradeObject& object);
  uint32_t Count() const { return count; }

 private:
  HRESULT WriteBuffered();
  // Makes `size` bytes from the read position available at buffer[readAt].
  bool Fill(size_t size);

  int fd = -1;
  // The name the seam sees the writes under.
  std::string name;
  std::vector<unsigned char> buffer;
  uint64_t written = 0;
  uint64_t readOffset = 0;
  size_t readAt = 0;
  uint32_t count = 0;
};
