#pragma once
// Shared fixtures of the stream tests: files in the test's directory, a file stream
// that records every raw write, and a memory stream for the base class's forms.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "objectdb/database/OrbFormat.h"
#include "objectdb/file/OrbFileStream.h"
#include "objectdb/file/OrbIOState.h"
#include "objectdb/file/OrbStream.h"
#include "tests/common/TestDir.h"

namespace orbtest {

using Bytes = std::vector<unsigned char>;

Bytes Hex(const std::string& text);  // "01 0a ff" -> bytes
std::string ToHex(const Bytes& bytes);
std::string PathIn(const std::string& name);
void WriteFile(const std::string& path, const Bytes& bytes);
Bytes ReadFile(const std::string& path);
Bytes Pattern(size_t size);  // recognisable non-zero content
// The first n bytes as ToHex writes them.
inline std::string Prefix(const Bytes& b, size_t n) { return ToHex(Bytes(b.begin(), b.begin() + n)); }

// The tag the stream tests key by.
constexpr uint32_t kTag = kOrbSystemTag;
// The current format with the given version.
inline std::shared_ptr<COrbFormat> Format(uint32_t version) {
  return std::make_shared<COrbFormat>(0, version, true, true, true, true, 16, 8, 4, 4, 4);
}

// A file stream whose raw writes are recorded as {offset, length} and whose reads
// of the file are counted.
class CountingFileStream : public COrbFileStream {
 public:
  std::vector<std::pair<uint32_t, int32_t>> writes;
  int32_t reads = 0;
  void reallyWriteChunk(const void* source, uint32_t offset, int32_t length) override {
    writes.emplace_back(offset, length);
    COrbFileStream::reallyWriteChunk(source, offset, length);
  }
  void reallyReadChunk(void* buffer, uint32_t offset, int32_t length) override {
    ++reads;
    COrbFileStream::reallyReadChunk(buffer, offset, length);
  }
  // A block shown in place from the file counts as a read of it.
  const unsigned char* showBlock(uint32_t offset) override {
    const unsigned char* shown = COrbFileStream::showBlock(offset);
    if (shown != nullptr) ++reads;
    return shown;
  }
};

// Opens a counting stream read-write on a file holding the given bytes.
void OpenOn(CountingFileStream& stream, const std::string& path, const Bytes& content);

// The base stream's host-order forms over a byte vector.
class MemoryStream : public COrbStream {
 public:
  Bytes bytes;
  uint32_t mark = 0;
  int32_t getClassID() const override { return 0; }
  uint32_t getMark() const override { return mark; }
  void setMark(uint32_t m) override { mark = m; }
  void readChunk(void* buffer, int32_t length, uint32_t) override;
  void writeChunk(const void* source, int32_t length, uint32_t) override;
};

}  // namespace orbtest
