#pragma once
// COrbContainerStream: a database file seen as a typed stream. It writes every
// primitive in the file's byte order (OrbByteOrder.h: big-endian numbers and marks;
// enumerations and wide characters little-endian; long doubles by build), moves the bytes through the
// process-wide block cache, and frames counted lists and key headers. Its position
// is the mark of the current I/O state, so every transfer happens inside a scoped
// state (COrbIOFocus) entered on this stream; a transfer without one fails.
//
// Subclasses supply the raw transfers (reallyReadChunk / reallyWriteChunk: the one
// seam through which all file I/O passes), opening and naming.
#include <cstdint>
#include <memory>

#include "objectdb/file/OrbContainerLocation.h"
#include "objectdb/file/OrbIOBlock.h"
#include "objectdb/file/OrbStream.h"

class COrbIOState;
class COrbPersistBase;
class COrbDatabase;

class COrbContainerStream : public COrbStream {
 public:
  static constexpr int32_t kMaxListDepth = 10;

  COrbContainerStream();
  // Lets go of every cached block without writing it: close() first to keep data.
  ~COrbContainerStream() override;

  uint32_t getCreator() const override { return fCreator; }
  uint32_t getType() const override;
  void setCreator(uint32_t creator) override { fCreator = creator; }
  void setType(uint32_t type) override;
  // Writes and drops every cached block of the stream.
  void close() override;
  // Writes every cached block of the stream.
  void flush(bool sync) override;
  uint32_t getMark() const override;
  // A state at mark 0: read for a read-only permission, else write.
  std::unique_ptr<COrbIOStateBase> getNewIOState(uint32_t permission) override;
  bool isContainerStream() const override { return true; }
  bool isReadOnly() const override { return fReadOnly; }
  // A shorter length first writes and drops the cached blocks beyond it.
  void setLength(uint32_t length, bool really) override;
  void setMark(uint32_t mark) override;

  void closeComparision() override { closeList(); }
  int32_t closeList() override;
  int32_t countItems() override;
  bool firstItem() override;
  uint32_t getCurrentTag() override;
  // Peeks at the next tag and records it as the current list's tag.
  uint32_t getKeyTag(uint32_t tag) override;
  void incrementListCount() override;
  bool nextItem() override;
  void openComparision(int32_t fileClassID, int32_t keyOperator, uint32_t keyTag, bool noValue,
                       uint32_t listTag) override;
  // Opens one more list level; more than kMaxListDepth levels fail with kOrbErrLimit.
  void openList(uint32_t listTag) override;
  void openLogical(int32_t keyOperator, int32_t unused) override;

  bool readBoolean(uint32_t tag) override;
  char readChar(uint32_t tag) override;
  void readChunk(void* buffer, int32_t length, uint32_t tag) override;
  double readDouble(uint32_t tag) override;
  void readEnum(uint16_t& destination, uint32_t tag) override;
  float readFloat(uint32_t tag) override;
  int32_t readLong(uint32_t tag) override;
  long double readLongDouble(uint32_t tag) override;
  // The low word big-endian, then the high word big-endian.
  EOrbLongLong readLongLong(uint32_t tag) override;
  void readNativeString(COrbString& string, int32_t fieldSize, uint32_t tag) override;
  int16_t readShort(uint32_t tag) override;
  void readString(void* buffer, int32_t length, uint32_t tag) override;
  uint32_t readULong(uint32_t tag) override;
  uint16_t readUShort(uint32_t tag) override;
  void readUnicode(wchar_t* buffer, int32_t count, uint32_t tag) override;

  void writeBoolean(bool value, uint32_t tag) override;
  void writeChar(char value, uint32_t tag) override;
  void writeChunk(const void* source, int32_t length, uint32_t tag) override;
  void writeDouble(const double& value, uint32_t tag) override;
  void writeEnum(const uint16_t& source, uint32_t tag) override;
  void writeFloat(const float& value, uint32_t tag) override;
  void writeLong(int32_t value, uint32_t tag) override;
  void writeLongDouble(const long double& value, uint32_t tag) override;
  void writeLongLong(const EOrbLongLong& value, uint32_t tag) override;
  // One length byte (the length cut to fieldSize - 1), then the bytes.
  void writeNativeString(const COrbString& string, int32_t fieldSize, uint32_t tag) override;
  void writeShort(int16_t value, uint32_t tag) override;
  void writeString(const void* source, int32_t length, uint32_t tag) override;
  void writeULong(uint32_t value, uint32_t tag) override;
  void writeUShort(uint16_t value, uint32_t tag) override;
  void writeUnicode(const wchar_t* source, int32_t count, uint32_t tag) override;

  // Blob bytes at their own extent. writeBlob writes nothing without data, and on
  // the journal stream nothing unless the tag is 'jrnl'.
  void writeBlob(const void* data, uint32_t mark, int32_t length, uint32_t tag) override;
  // Null with length 0 for mark 0 or length 0.
  void* readBlob(uint32_t mark, int32_t& length, bool option, uint32_t tag) override;

  // The file's size when it is measured now.
  virtual uint32_t getCurrentLength() const = 0;
  virtual const COrbString* getFileSpec() = 0;
  virtual void getName(COrbString& name) const = 0;
  virtual void getPathName(COrbString& path) const = 0;
  virtual void getName(COrbUnicode& name) const = 0;
  virtual void getPathName(COrbUnicode& path) const = 0;
  // The length of the container as it is on disk; the cache never writes past it.
  virtual uint32_t getRealLength() const { return fRealLength; }
  // Makes the container at least length bytes long on disk, zeros past its length,
  // without changing its length, so that it can later grow to there for nothing.
  // A container that cannot do so keeps its real length.
  virtual void reserveLength(uint32_t) {}
  // The offset from which the container on disk holds only zeros (space it grew by
  // that nothing wrote since): a block made there to be written starts as zeros,
  // known whole, so its writes go out in one run. UINT32_MAX: nothing is known.
  virtual uint32_t getZerosFrom() const { return UINT32_MAX; }
  // Where the file's 4096 bytes at the block offset can be read in place while
  // the stream stays open, for a block to show instead of a copy; null where they
  // cannot (the default).
  virtual const unsigned char* showBlock(uint32_t) { return nullptr; }
  virtual void setFileSpec(const COrbString* fileSpec) = 0;
  virtual void setPathName(const COrbString& path) = 0;
  virtual void setPathName(const COrbUnicode& path) = 0;
  virtual bool existsOnDisk() const = 0;
  virtual void remove() = 0;
  // A file offset: 4 bytes big-endian, followed by 4 zero bytes when the format's
  // mark size is 5 or more.
  virtual void readMark(uint32_t& mark, uint32_t tag);
  virtual void writeMark(uint32_t mark, uint32_t tag);
  // The record of a persistent object at the object's mark (object I/O; the object
  // writes and reads its own fields).
  void readObject(COrbPersistBase* object, uint32_t tag);
  // Asks early for the memory of the record at mark when its block is in the cache
  // (a record read soon after waits less); reads nothing and changes nothing.
  void prefetchRecord(uint32_t mark) const;
  void writeObject(COrbPersistBase* object, uint32_t tag);
  // The next length bytes at the entered state's mark, where they lie in the cache,
  // when one cached block that holds the file's bytes has them all; the mark moves
  // past them. Null, with nothing read, otherwise. They stay good only until the
  // cache next changes. A block that shows the file's map takes its own copy first:
  // a record read again is read from the heap.
  const unsigned char* readInPlace(uint32_t length);
  // The same for a node decoded once at its load, which reads the map's bytes
  // where the block shows them.
  const unsigned char* readShownInPlace(uint32_t length);
  // The same, the block read into the cache first when it is not there: a record
  // searched where it lies, without an object made of it. Null, with nothing read,
  // when the bytes cross a block's end.
  const unsigned char* fetchShownInPlace(uint32_t length);
  // Raw transfers of exactly length bytes at a file offset; failures are thrown.
  virtual void reallyReadChunk(void* buffer, uint32_t offset, int32_t length) = 0;
  virtual void reallyWriteChunk(const void* source, uint32_t offset, int32_t length) = 0;

  // Block cache operations on this stream's blocks.
  COrbIOBlock* reallyGetReadBlock(COrbIOState* state);
  COrbIOBlock* reallyGetWriteBlock(COrbIOState* state, bool create);
  // Every attached state lets go, the block is written, and it leaves this stream.
  void releaseIOBlock(COrbIOBlock* block);
  // Every attached state lets go of the block.
  void detachIOBlock(COrbIOBlock* block);
  // Drops a block from this stream without writing it (the queue is going away).
  void forgetIOBlock(COrbIOBlock* block);
  COrbIOBlockList& getBlockList() { return fBlocks; }

  // Keeps its own copy of the location, whose home database is this stream's; null
  // clears it.
  void setLocation(const COrbContainerLocation* location);
  COrbContainerLocation* getLocation() const { return fLocation.getObject(); }
  // The database whose file this stream is, or null.
  COrbDatabase* getDatabase() const { return fDatabase; }
  void setDatabase(COrbDatabase* database);

  bool isJournal() const { return fJournal; }
  void setJournal(bool journal) { fJournal = journal; }
  int16_t getListLevel() const { return fListLevel; }

 protected:
  void setReadOnly(bool readOnly) { fReadOnly = readOnly; }
  void setRealLength(uint32_t length) { fRealLength = length; }
  // Writes and drops the cached blocks that start in [from, to].
  void dumpBlocks(uint32_t from, uint32_t to) { fBlocks.dumpBlocks(from, to); }
  // Drops, unwritten, the cached blocks that start at or after from.
  void discardBlocks(uint32_t from) { fBlocks.discardBlocks(from); }

 private:
  struct ListFrame {
    int32_t itemCount = 0;
    uint32_t countMark = 0;
    int32_t itemIndex = 0;
    uint32_t currentTag = kOrbListTag;
  };

  COrbIOState* currentState() const;
  // The cached block that holds the next length bytes at the entered state's mark
  // whole, with at their place in it; the mark moves past them. Null otherwise.
  COrbIOBlock* blockInPlace(uint32_t length, uint32_t& at);
  void readData(void* destination, uint32_t count);
  void writeData(const void* source, uint32_t count);
  void writeIntoBlock(COrbIOState* state, const unsigned char* source, uint32_t count);
  template <size_t N>
  void readBytes(unsigned char (&bytes)[N]) { readData(bytes, N); }
  template <size_t N>
  void writeBytes(const unsigned char (&bytes)[N]) { writeData(bytes, N); }

  bool fReadOnly = false;
  bool fJournal = false;
  uint32_t fCreator = 0;
  uint32_t fType = 0;
  int16_t fListLevel = -1;
  uint32_t fRealLength = 0;
  ListFrame fFrames[kMaxListDepth];
  TOrbSwizzler<COrbContainerLocation> fLocation;
  COrbDatabase* fDatabase = nullptr;
  COrbIOBlockList fBlocks{this};
};
