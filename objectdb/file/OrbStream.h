#pragma once
// COrbStream: the typed stream through which the object database reads and writes
// everything it stores. Every primitive names a tag (the member the value belongs
// to); streams that store raw bytes ignore it. This base class moves each primitive
// as its host-order bytes through readChunk/writeChunk; the container stream gives
// the database file its big-endian form, the filter forwards to another stream.
//
// The record operations that need persistent objects, keys and ranges belong to the
// layers that define those classes.
#include <cstdint>
#include <memory>

#include "objectdb/schema/OrbLongLong.h"
#include "objectdb/schema/OrbString.h"
#include "objectdb/schema/OrbTypes.h"

class COrbFormat;
class COrbIOStateBase;
class COrbUnicode;

// Open permission codes.
constexpr uint32_t kOrbPermRead = 0x80000000;
constexpr uint32_t kOrbPermReadAlt = 0x80000001;
constexpr uint32_t kOrbPermWrite = 0x40000000;
constexpr uint32_t kOrbPermReadWrite = 0xC0000000;

class COrbStream {
 public:
  COrbStream() = default;
  virtual ~COrbStream() = default;
  COrbStream(const COrbStream&) = delete;
  COrbStream& operator=(const COrbStream&) = delete;

  virtual uint32_t getCreator() const { return 0; }
  virtual int32_t getClassID() const = 0;
  virtual uint32_t getType() const { return 0; }
  virtual void setCreator(uint32_t) {}
  virtual void setType(uint32_t) {}
  virtual void close() {}
  virtual void create() {}
  virtual void flush(bool /*sync*/) {}
  virtual void open(uint32_t /*permission*/) {}
  virtual uint32_t getLength() const { return fLength; }
  virtual uint32_t getMark() const = 0;
  // A new scoped position on this stream; the base one does nothing.
  virtual std::unique_ptr<COrbIOStateBase> getNewIOState(uint32_t permission);
  virtual bool isContainerStream() const { return false; }
  virtual bool isFilterStream() const { return false; }
  virtual bool isOpen() const { return true; }
  virtual bool isReadOnly() const { return false; }
  virtual bool isRPCStream() const { return false; }
  virtual void setLength(uint32_t length, bool /*really*/) { fLength = length; }
  virtual void setMark(uint32_t mark) = 0;

  // Counted item lists and key headers; the base stream ignores them.
  virtual void closeComparision() {}
  // Answers the list depth after closing (-1: no list open).
  virtual int32_t closeList() { return 0; }
  virtual void closeLogical() {}
  virtual int32_t countItems() { return 0; }
  virtual bool firstItem() { return false; }
  virtual int32_t getCompOpFromOperator(int32_t op) const { return op; }
  virtual uint32_t getCurrentTag() { return kOrbSystemTag; }
  virtual uint32_t getKeyTag(uint32_t /*tag*/) { return 0; }
  virtual void incrementListCount() {}
  virtual bool nextItem() { return false; }
  // The header of a stored type key: its class ID as the file names it, operator,
  // tag and whether it carries no value; the key's own record follows in the list
  // that this opens. The key layer extracts these from the key.
  virtual void openComparision(int32_t /*fileClassID*/, int32_t /*keyOperator*/,
                               uint32_t /*keyTag*/, bool /*noValue*/, uint32_t /*listTag*/) {}
  virtual void openList(uint32_t /*listTag*/) {}
  virtual void openLogical(int32_t /*keyOperator*/, int32_t /*unused*/) {}

  virtual void readBits(void* buffer, int16_t length, uint32_t tag);
  virtual bool readBoolean(uint32_t tag);
  virtual char readChar(uint32_t tag);
  virtual void readChunk(void* buffer, int32_t length, uint32_t tag) = 0;
  virtual double readDouble(uint32_t tag);
  virtual void readEnum(uint16_t& destination, uint32_t tag);
  virtual float readFloat(uint32_t tag);
  virtual int32_t readID(uint32_t tag) { return readLong(tag); }
  virtual int32_t readLong(uint32_t tag);
  virtual long double readLongDouble(uint32_t tag);
  virtual EOrbLongLong readLongLong(uint32_t tag);
  virtual void readNativeString(COrbString& string, int32_t fieldSize, uint32_t tag);
  virtual int16_t readShort(uint32_t tag);
  virtual void readString(void* buffer, int32_t length, uint32_t tag);
  virtual uint32_t readTag(uint32_t tag) { return readULong(tag); }
  virtual uint32_t readULong(uint32_t tag);
  virtual uint16_t readUShort(uint32_t tag);
  virtual void readUnicode(wchar_t* buffer, int32_t count, uint32_t tag);

  virtual void writeBits(const void* source, int16_t length, uint32_t tag);
  virtual void writeBoolean(bool value, uint32_t tag);
  virtual void writeChar(char value, uint32_t tag);
  virtual void writeChunk(const void* source, int32_t length, uint32_t tag) = 0;
  virtual void writeDouble(const double& value, uint32_t tag);
  virtual void writeEnum(const uint16_t& source, uint32_t tag);
  virtual void writeFloat(const float& value, uint32_t tag);
  virtual void writeID(int32_t value, uint32_t tag) { writeLong(value, tag); }
  virtual void writeLong(int32_t value, uint32_t tag);
  virtual void writeLongDouble(const long double& value, uint32_t tag);
  virtual void writeLongLong(const EOrbLongLong& value, uint32_t tag);
  // Writes a field of exactly fieldSize bytes (1 to 256; 0 means 255): the length
  // cut to fieldSize - 1, then the bytes.
  virtual void writeNativeString(const COrbString& string, int32_t fieldSize, uint32_t tag);
  virtual void writeShort(int16_t value, uint32_t tag);
  virtual void writeString(const void* source, int32_t length, uint32_t tag);
  virtual void writeTag(uint32_t value, uint32_t tag) { writeULong(value, tag); }
  virtual void writeULong(uint32_t value, uint32_t tag);
  virtual void writeUShort(uint16_t value, uint32_t tag);
  virtual void writeUnicode(const wchar_t* source, int32_t count, uint32_t tag);

  // Blob bytes at a mark: the position is the same afterwards. writeBlob writes
  // nothing without data. readBlob answers a new buffer of length bytes that the
  // caller owns (freed with std::free, counted in the object cache's used total), or
  // null with length 0 when length is 0; allocation failure throws 12.
  virtual void writeBlob(const void* data, uint32_t mark, int32_t length, uint32_t tag);
  virtual void* readBlob(uint32_t mark, int32_t& length, bool option, uint32_t tag);

  // The format of the data being read and the format being written (may be null).
  const std::shared_ptr<COrbFormat>& getReadFormat() const { return fReadFormat; }
  const std::shared_ptr<COrbFormat>& getWriteFormat() const { return fWriteFormat; }
  void setReadFormat(std::shared_ptr<COrbFormat> format) { fReadFormat = std::move(format); }
  void setWriteFormat(std::shared_ptr<COrbFormat> format) { fWriteFormat = std::move(format); }

  // Both answer the count before the change.
  int32_t incrementOpenCount() { return fOpenCount++; }
  int32_t decrementOpenCount() { return fOpenCount--; }

 protected:
  uint32_t fLength = 0;  // logical length in bytes

 private:
  std::shared_ptr<COrbFormat> fReadFormat;
  std::shared_ptr<COrbFormat> fWriteFormat;
  int32_t fOpenCount = 0;
};
