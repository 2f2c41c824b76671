#pragma once
// COrbFilter: a stream in front of another stream (which it owns) that passes every
// operation on to it. Export and import write and read through a filter, which
// decides how blob bytes are encoded (raw or as letters) and whether an error while
// exporting one object ends the export (tolerance).
#include <cstdint>
#include <memory>

#include "objectdb/file/OrbStream.h"
#include "objectdb/schema/OrbSwizzler.h"

class COrbDatabase;
class COrbPersistBase;

class COrbFilter : public COrbStream {
 public:
  enum BlobEncoding : int16_t { kBinary = 0, kASCII = 1 };  // any other: blobs skipped

  // Takes ownership of the inner stream.
  explicit COrbFilter(COrbStream* inner);
  // Opens its own file stream on the path.
  explicit COrbFilter(const COrbString* path);
  ~COrbFilter() override;

  uint32_t getCreator() const override { return fInner->getCreator(); }
  int32_t getClassID() const override { return fInner->getClassID(); }
  uint32_t getType() const override { return fInner->getType(); }
  void setCreator(uint32_t creator) override { fInner->setCreator(creator); }
  void setType(uint32_t type) override { fInner->setType(type); }
  void close() override { fInner->close(); }
  void create() override { fInner->create(); }
  void flush(bool sync) override { fInner->flush(sync); }
  void open(uint32_t permission) override { fInner->open(permission); }
  uint32_t getLength() const override { return fInner->getLength(); }
  uint32_t getMark() const override { return fInner->getMark(); }
  bool isContainerStream() const override { return false; }
  bool isFilterStream() const override { return true; }
  bool isOpen() const override { return fInner->isOpen(); }
  bool isRPCStream() const override { return false; }
  void setLength(uint32_t length, bool really) override { fInner->setLength(length, really); }
  void setMark(uint32_t mark) override { fInner->setMark(mark); }

  void closeComparision() override { fInner->closeComparision(); }
  int32_t closeList() override { return fInner->closeList(); }
  void closeLogical() override { fInner->closeLogical(); }
  int32_t countItems() override { return fInner->countItems(); }
  bool firstItem() override { return fInner->firstItem(); }
  int32_t getCompOpFromOperator(int32_t op) const override {
    return fInner->getCompOpFromOperator(op);
  }
  uint32_t getCurrentTag() override { return fInner->getCurrentTag(); }
  uint32_t getKeyTag(uint32_t tag) override { return fInner->getKeyTag(tag); }
  void incrementListCount() override { fInner->incrementListCount(); }
  bool nextItem() override { return fInner->nextItem(); }
  void openComparision(int32_t fileClassID, int32_t keyOperator, uint32_t keyTag, bool noValue,
                       uint32_t listTag) override {
    fInner->openComparision(fileClassID, keyOperator, keyTag, noValue, listTag);
  }
  void openList(uint32_t listTag) override { fInner->openList(listTag); }
  void openLogical(int32_t keyOperator, int32_t x) override { fInner->openLogical(keyOperator, x); }

  void readBits(void* buffer, int16_t length, uint32_t tag) override {
    fInner->readBits(buffer, length, tag);
  }
  bool readBoolean(uint32_t tag) override { return fInner->readBoolean(tag); }
  char readChar(uint32_t tag) override { return fInner->readChar(tag); }
  void readChunk(void* buffer, int32_t length, uint32_t tag) override {
    fInner->readChunk(buffer, length, tag);
  }
  double readDouble(uint32_t tag) override { return fInner->readDouble(tag); }
  void readEnum(uint16_t& destination, uint32_t tag) override { fInner->readEnum(destination, tag); }
  float readFloat(uint32_t tag) override { return fInner->readFloat(tag); }
  int32_t readLong(uint32_t tag) override { return fInner->readLong(tag); }
  long double readLongDouble(uint32_t tag) override { return fInner->readLongDouble(tag); }
  EOrbLongLong readLongLong(uint32_t tag) override { return fInner->readLongLong(tag); }
  void readNativeString(COrbString& string, int32_t fieldSize, uint32_t tag) override {
    fInner->readNativeString(string, fieldSize, tag);
  }
  int16_t readShort(uint32_t tag) override { return fInner->readShort(tag); }
  void readString(void* buffer, int32_t length, uint32_t tag) override {
    fInner->readString(buffer, length, tag);
  }
  uint32_t readULong(uint32_t tag) override { return fInner->readULong(tag); }
  uint16_t readUShort(uint32_t tag) override { return fInner->readUShort(tag); }

  void writeBits(const void* source, int16_t length, uint32_t tag) override {
    fInner->writeBits(source, length, tag);
  }
  void writeBoolean(bool value, uint32_t tag) override { fInner->writeBoolean(value, tag); }
  void writeChar(char value, uint32_t tag) override { fInner->writeChar(value, tag); }
  void writeChunk(const void* source, int32_t length, uint32_t tag) override {
    fInner->writeChunk(source, length, tag);
  }
  void writeBlob(const void* data, uint32_t mark, int32_t length, uint32_t tag) override {
    fInner->writeBlob(data, mark, length, tag);
  }
  void* readBlob(uint32_t mark, int32_t& length, bool option, uint32_t tag) override {
    return fInner->readBlob(mark, length, option, tag);
  }
  void writeDouble(const double& value, uint32_t tag) override { fInner->writeDouble(value, tag); }
  void writeEnum(const uint16_t& source, uint32_t tag) override { fInner->writeEnum(source, tag); }
  void writeFloat(const float& value, uint32_t tag) override { fInner->writeFloat(value, tag); }
  void writeLong(int32_t value, uint32_t tag) override { fInner->writeLong(value, tag); }
  void writeLongDouble(const long double& value, uint32_t tag) override {
    fInner->writeLongDouble(value, tag);
  }
  void writeLongLong(const EOrbLongLong& value, uint32_t tag) override {
    fInner->writeLongLong(value, tag);
  }
  void writeNativeString(const COrbString& string, int32_t fieldSize, uint32_t tag) override {
    fInner->writeNativeString(string, fieldSize, tag);
  }
  void writeShort(int16_t value, uint32_t tag) override { fInner->writeShort(value, tag); }
  void writeString(const void* source, int32_t length, uint32_t tag) override {
    fInner->writeString(source, length, tag);
  }
  void writeULong(uint32_t value, uint32_t tag) override { fInner->writeULong(value, tag); }
  void writeUShort(uint16_t value, uint32_t tag) override { fInner->writeUShort(value, tag); }

  // Gives the inner stream and the filter new read and write formats of that version
  // and user format from the current format manager.
  virtual void setFormats(uint32_t version, uint32_t userFormat);
  // The object form of the stream is a subclass's; the base filter reads and writes
  // no objects. readNextObject makes the next object of the stream in memory (added
  // to no database) and leaves result empty at the end of the stream. The two
  // numbers are the subclass's options; export and import pass 0xFFFFFFFF and 7.
  virtual void readNextObject(TOrbSwizzler<COrbPersistBase>& result, COrbDatabase* database,
                              int32_t value, uint32_t depth, uint32_t options);
  virtual void readObjectSafely(COrbPersistBase*, uint32_t, uint32_t) {}
  virtual void writeObjectSafely(COrbPersistBase*, uint32_t, uint32_t) {}
  // Blob-held strings pass through the filter's owner; these do nothing.
  virtual char* readBlobString(int32_t& length, bool flag, uint32_t tag);
  virtual void writeBlobString(const char* source, int32_t length, uint32_t tag);

  // Blob bytes by the blob encoding: binary as a chunk, ASCII as letters, else none.
  void writeEncodedBlob(const void* data, int32_t length, uint32_t tag);
  void readEncodedBlob(void* buffer, int32_t length, uint32_t tag);
  // Each byte as two letters 'A' + high nibble, 'A' + low nibble, written as Chars.
  void writeASCIIBlob(const void* data, int32_t length, uint32_t tag);
  // The reverse; a letter outside 'A'..'P' fails with kOrbErrBadData (bytes decoded
  // before it stay in the buffer).
  void readASCIIBlob(void* buffer, int32_t length, uint32_t tag);

  bool isTolerant() const { return fTolerance; }
  void setTolerance(bool tolerance) { fTolerance = tolerance; }
  int16_t getBlobEncoding() const { return fBlobEncoding; }
  void setBlobEncoding(int16_t encoding) { fBlobEncoding = encoding; }
  COrbStream* getInner() const { return fInner.get(); }

 private:
  bool fTolerance = false;
  int16_t fBlobEncoding = kBinary;
  std::unique_ptr<COrbStream> fInner;
};
