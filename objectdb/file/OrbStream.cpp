/*
 * Turns typed values into tagged chunks and back, on top of the stream's readChunk and writeChunk.
 * Numbers go through as their bytes lie in memory, with no change of byte order, so each reader
 * must match its writer in size and order. Strings use either raw buffers or fixed-size fields led
 * by a length byte. Blobs are read and written at a mark of their own, after which the stream's
 * previous mark is put back, even when the transfer throws.
 */
#include "objectdb/file/OrbStream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "objectdb/blob/OrbBlob.h"
#include "objectdb/file/OrbIOState.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbRecyclable.h"

namespace {

template <class T>
T readRaw(COrbStream& stream, uint32_t tag) {
  T value{};
  stream.readChunk(&value, sizeof value, tag);
  return value;
}

}  // namespace

// The base version ignores its argument and hands out a plain state that the caller owns.
std::unique_ptr<COrbIOStateBase> COrbStream::getNewIOState(uint32_t) {
  return std::make_unique<COrbIOStateBase>();
}

void COrbStream::readBits(void* buffer, int16_t length, uint32_t tag) {
  readChunk(buffer, length, tag);
}

// Any non-zero byte reads as true, so the 0xFF that writeBoolean stores is not the only accepted
// form.
bool COrbStream::readBoolean(uint32_t tag) { return readRaw<unsigned char>(*this, tag) != 0; }
char COrbStream::readChar(uint32_t tag) { return readRaw<char>(*this, tag); }
double COrbStream::readDouble(uint32_t tag) { return readRaw<double>(*this, tag); }
void COrbStream::readEnum(uint16_t& destination, uint32_t tag) {
  destination = readRaw<uint16_t>(*this, tag);
}
float COrbStream::readFloat(uint32_t tag) { return readRaw<float>(*this, tag); }
int32_t COrbStream::readLong(uint32_t tag) { return readRaw<int32_t>(*this, tag); }
// A long double is stored as an 8-byte double, so precision beyond a double is lost in
// writeLongDouble and does not come back.
long double COrbStream::readLongDouble(uint32_t tag) { return readRaw<double>(*this, tag); }
EOrbLongLong COrbStream::readLongLong(uint32_t tag) {
  EOrbLongLong value;
  // The high half comes first, as a chunk of its own; writeLongLong uses the same order.
  value.fHigh = readRaw<int32_t>(*this, tag);
  value.fLow = readRaw<uint32_t>(*this, tag);
  return value;
}
int16_t COrbStream::readShort(uint32_t tag) { return readRaw<int16_t>(*this, tag); }
uint32_t COrbStream::readULong(uint32_t tag) { return readRaw<uint32_t>(*this, tag); }
uint16_t COrbStream::readUShort(uint32_t tag) { return readRaw<uint16_t>(*this, tag); }

void COrbStream::readString(void* buffer, int32_t length, uint32_t tag) {
  if (length <= 0) return;
  // Emptied first, so the buffer starts as a valid string before the read. No terminator is added
  // afterwards: the stored bytes must contain one if the caller needs it.
  static_cast<char*>(buffer)[0] = '\0';
  readChunk(buffer, length, tag);
}

void COrbStream::readUnicode(wchar_t* buffer, int32_t count, uint32_t tag) {
  if (count <= 0) return;
  buffer[0] = L'\0';
  // count is in characters, while chunks are in bytes. The width of wchar_t depends on the
  // platform: 10 characters take 20 bytes on Windows and 40 on Linux.
  readChunk(buffer, count * static_cast<int32_t>(sizeof(wchar_t)), tag);
}

// Reads a fixed-size field: a length byte, the characters, then padding. A fieldSize of 0 or less
// means 255, and 256 is the most a field can take. The whole field is consumed whatever the
// string's length, which keeps the stream in step.
void COrbStream::readNativeString(COrbString& string, int32_t fieldSize, uint32_t tag) {
  string.data()[0] = '\0';
  if (fieldSize <= 0) fieldSize = 255;
  fieldSize = std::min(fieldSize, 256);
  unsigned char field[256];
  readChunk(field, fieldSize, tag);
  // The stored length may claim more than the field holds or the string can take.
  int32_t n = std::min({static_cast<int32_t>(field[0]), fieldSize - 1, COrbString::kMaxLength});
  // With a fieldSize of 32 and a length byte of 200, at most 31 characters are copied.
  std::memcpy(string.data(), field + 1, static_cast<size_t>(n));
  string.data()[n] = '\0';
}

void COrbStream::writeBits(const void* source, int16_t length, uint32_t tag) {
  writeChunk(source, length, tag);
}

void COrbStream::writeBoolean(bool value, uint32_t tag) {
  unsigned char byte = value ? 0xFF : 0x00;
  writeChunk(&byte, 1, tag);
}

void COrbStream::writeChar(char value, uint32_t tag) { writeChunk(&value, 1, tag); }
void COrbStream::writeDouble(const double& value, uint32_t tag) { writeChunk(&value, 8, tag); }
void COrbStream::writeEnum(const uint16_t& source, uint32_t tag) { writeChunk(&source, 2, tag); }
void COrbStream::writeFloat(const float& value, uint32_t tag) { writeChunk(&value, 4, tag); }
void COrbStream::writeLong(int32_t value, uint32_t tag) { writeChunk(&value, 4, tag); }
void COrbStream::writeLongDouble(const long double& value, uint32_t tag) {
  double d = static_cast<double>(value);
  writeChunk(&d, 8, tag);
}
void COrbStream::writeLongLong(const EOrbLongLong& value, uint32_t tag) {
  writeChunk(&value.fHigh, 4, tag);
  writeChunk(&value.fLow, 4, tag);
}
void COrbStream::writeShort(int16_t value, uint32_t tag) { writeChunk(&value, 2, tag); }
void COrbStream::writeULong(uint32_t value, uint32_t tag) { writeChunk(&value, 4, tag); }
void COrbStream::writeUShort(uint16_t value, uint32_t tag) { writeChunk(&value, 2, tag); }

void COrbStream::writeString(const void* source, int32_t length, uint32_t tag) {
  if (length > 0) writeChunk(source, length, tag);
}

void COrbStream::writeUnicode(const wchar_t* source, int32_t count, uint32_t tag) {
  if (count > 0) writeChunk(source, count * static_cast<int32_t>(sizeof(wchar_t)), tag);
}

void COrbStream::writeNativeString(const COrbString& string, int32_t fieldSize, uint32_t tag) {
  if (fieldSize <= 0) fieldSize = 255;
  fieldSize = std::min(fieldSize, 256);
  // Zeroed so that the padding is defined: "hello" in a field of 8 becomes the byte 5, five
  // letters and two zeros.
  unsigned char field[256] = {};
  // One byte of the field goes to the length, so longer strings are cut; n is at most 255 and fits
  // that byte.
  int32_t n = std::min(string.length(), fieldSize - 1);
  field[0] = static_cast<unsigned char>(n);
  std::memcpy(field + 1, string.c_str(), static_cast<size_t>(n));
  writeChunk(field, fieldSize, tag);
}

// Writes the data at mark without disturbing the caller's position. Null data writes nothing and
// leaves the mark alone.
void COrbStream::writeBlob(const void* data, uint32_t mark, int32_t length, uint32_t tag) {
  if (data == nullptr) return;
  const uint32_t saved = getMark();
  try {
    setMark(mark);
    writeChunk(data, length, tag);
  } catch (...) {
    setMark(saved);
    throw;
  }
  setMark(saved);
}

// Returns a malloc buffer that the caller owns, or null with length set to 0 when there is nothing
// to read. The last two arguments are ignored; the chunk is read under kOrbSystemTag.
void* COrbStream::readBlob(uint32_t mark, int32_t& length, bool, uint32_t) {
  if (length <= 0) {
    length = 0;
    return nullptr;
  }
  // The bytes are charged to the cache count before the allocation. Both failure paths below take
  // the charge back; on success it stands along with the buffer.
  EOrbBlob::ChangeCacheUsed(length);
  void* buffer = std::malloc(size_t(length));
  if (buffer == nullptr) {
    COrbRecyclable::DecrementCacheUsed(length);
    // The read below relies on this call not returning for a null buffer.
    OrbFailNil(buffer);
  }
  const uint32_t saved = getMark();
  try {
    setMark(mark);
    readChunk(buffer, length, kOrbSystemTag);
  } catch (...) {
    COrbRecyclable::DecrementCacheUsed(length);
    // Freed before the mark is restored, so the buffer is not leaked should setMark throw as well.
    std::free(buffer);
    setMark(saved);
    throw;
  }
  setMark(saved);
  return buffer;
}
