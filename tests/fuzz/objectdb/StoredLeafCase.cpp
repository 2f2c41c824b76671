/*
 * Places a fuzzed record in an otherwise zeroed file and reads it twice through the same stream:
 * in place with COrbStoredIDLeaf, then as a COrbIDIndex object. The second read happens only when
 * the first yielded entries, and both lists must then be equal in order and content. Inputs
 * shorter than the three leading bytes pass at once. The file is unlinked before the verdict is
 * returned.
 */
#include "tests/fuzz/objectdb/StoredLeafCase.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "objectdb/database/OrbFormat.h"
#include "objectdb/file/OrbFileStream.h"
#include "objectdb/file/OrbIOBlock.h"
#include "objectdb/index/OrbIDIndex.h"
#include "objectdb/index/OrbStoredIDLeaf.h"
#include "objectdb/schema/OrbString.h"

namespace cfxfuzz {

namespace {

constexpr size_t kHead = 3;
constexpr uint32_t kZeroTail = 16;

// One file for every case, made again under a new TMPDIR (the test programs give
// each test its own).
const std::string& CasePath() {
  // The path is kept between calls together with the directory it was built from, and rebuilt when
  // TMPDIR changes. The process id keeps test programs running side by side off each other's file.
  static std::string tmp;
  static std::string path;
  const char* now = std::getenv("TMPDIR");
  const std::string current = now != nullptr && now[0] != '\0' ? now : "/tmp";
  if (path.empty() || current != tmp) {
    tmp = current;
    path = current + "/cfxleaf." + std::to_string(::getpid());
  }
  return path;
}

struct Entry {
  int32_t id;
  uint32_t mark;
  bool operator==(const Entry&) const = default;
};

}  // namespace

bool RunStoredLeafCase(const uint8_t* data, size_t size) {
  if (size < kHead) return true;
  const bool versions = (data[0] & 1) == 0;
  // The record lies in the file's second block, past the header's room.
  const uint32_t mark = kOrbIOBlockSize + (uint32_t(data[1]) << 8 | data[2]) % kOrbIOBlockSize;
  // The zero fill covers everything before the mark and the tail after the record. Position bytes
  // 01 02 stand for 258, taken modulo the block size and added to one block.
  std::vector<char> file(mark + (size - kHead) + kZeroTail, 0);
  std::copy(data + kHead, data + size, file.begin() + mark);
  const std::string& path = CasePath();
  {
    // The enclosing scope closes the output file, so all bytes are written before the stream opens
    // it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(file.data(), std::streamsize(file.size()));
  }
  COrbFileStream stream;
  COrbString spec(path.c_str());
  stream.setFileSpec(&spec);
  stream.open(kOrbPermRead);
  stream.setReadFormat(std::make_shared<COrbFormat>(0, 0x600, versions, true, true, true, 16, 8, 4, 4, 4));

  COrbStoredIDLeaf stored;
  std::vector<Entry> inPlace;
  if (stored.read(&stream, mark))
    for (int32_t i = 0; i < stored.getCount(); ++i) inPlace.push_back({stored.idAt(i), stored.markAt(i)});
  bool holds = true;
  // A refused record and an accepted one without entries both leave the list empty, and neither is
  // compared.
  if (!inPlace.empty()) {
    COrbSwizzler made;
    COrbIDIndex::New(made);
    auto* leaf = static_cast<COrbIDIndex*>(made.getObject());
    leaf->setMark(mark);
    std::vector<Entry> read;
    // The in-place read has already taken this record, so an int32_t error thrown by the leaf's
    // own read is a disagreement.
    try {
      stream.readObject(leaf, kOrbObjectTag);
      for (int32_t i = 0; i < leaf->getCount(); ++i) read.push_back({leaf->entryAt(i).ID, leaf->entryAt(i).mark});
      holds = leaf->isLeaf() && read == inPlace;
    } catch (int32_t) {
      holds = false;
    }
  }
  stream.close();
  ::unlink(path.c_str());
  return holds;
}

}  // namespace cfxfuzz
