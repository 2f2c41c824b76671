#pragma once
// A database for the object-layer tests: it keeps its state in plain fields, writes
// records through a real file stream and records every call the objects make.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "objectdb/OrbDatabase.h"
#include "objectdb/database/OrbFormat.h"
#include "objectdb/schema/OrbPersist.h"
#include "tests/objectdb/OrbStreamFixtures.h"

namespace orbtest {

class TestDatabase : public COrbDatabase {
 public:
  explicit TestDatabase(const std::string& fileName = "objects.db", bool versions = true);
  ~TestDatabase() override;

  int32_t getMultiSemaphore() const override { return 0; }
  bool isPermanent() const override { return true; }
  void setDirty(uint8_t, COrbDatabase*) override {}

  int32_t getUniqueID(int32_t count) override;
  void objectChanged(COrbPersistBase* object, uint8_t level) override;
  void journalObject(const COrbPersistBase* object) override { journaled.push_back(object); }
  void addObject(COrbPersistBase* object, bool addUse, COrbDatabase*) override;
  void removeObject(COrbPersistBase* object, bool removeUse) override;
  void indexObject(COrbPersistBase*, uint32_t tag) override { calls.push_back("index " + std::to_string(tag)); }
  void unindexObject(COrbPersistBase*, uint32_t tag) override { calls.push_back("unindex " + std::to_string(tag)); }
  bool isTagKey(int32_t, uint32_t tag) const override { return keyTags.count(tag) != 0; }
  // Finds by ID key only: an object of the directory is read afresh from its mark.
  // Files of old formats name classes by their old IDs; objects are built by the
  // present ones.
  void findObject(COrbSwizzler& result, int32_t classID, bool deep, COrbKey* key,
                  int32_t flags) override;
  uint32_t getSpace(int32_t length) override;
  void freeSpace(uint32_t mark, int32_t length) override { freed.emplace_back(mark, length); }
  uint32_t getSpaceBefore(int32_t, uint32_t, bool) override { return spaceBefore; }
  void flush(bool) override { stream.flush(false); }
  COrbFormat* getOutputFormat() const override { return format.get(); }
  COrbContainerStream* getContainerStream() const override {
    return const_cast<CountingFileStream*>(&stream);
  }
  void decrementDirtyCount() override { --dirtyCount; }

  // The bytes of the file at a mark, after writing every cached block.
  Bytes bytesAt(uint32_t mark, size_t count);

  std::string path;
  std::shared_ptr<COrbFormat> format;
  CountingFileStream stream;
  std::vector<const COrbPersistBase*> journaled;
  std::vector<std::pair<uint32_t, int32_t>> freed;
  std::vector<std::string> calls;
  std::set<uint32_t> keyTags;
  // Objects added to the database: ID -> (class ID, mark).
  std::map<int32_t, std::pair<int32_t, uint32_t>> directory;
  std::vector<std::string> finds;
  int32_t nextID = 1;
  uint32_t nextMark = 256;
  uint32_t spaceBefore = 0;
  int32_t dirtyCount = 0;
  int32_t failUniqueID = 0;  // a code thrown by getUniqueID when non-zero
  int32_t failFind = 0;      // a code thrown by findObject when non-zero
};

// A persistent object that counts live instances, so that every test can check
// that its references balance.
class CountedObject : public COrbPersist {
 public:
  CountedObject() { ++live; }
  CountedObject(const CountedObject& other) : COrbPersist(other) { ++live; }
  ~CountedObject() override { --live; }
  static int32_t live;
};

// The error code `call` throws; 0 when it returns.
inline int32_t ThrownCode(const std::function<void()>& call) {
  try {
    call();
  } catch (int32_t code) {
    return code;
  }
  return 0;
}

// The seed CFX_TEST_SEED gives, or a random one.
inline uint32_t TestSeed() {
  if (const char* seed = std::getenv("CFX_TEST_SEED")) return uint32_t(std::strtoul(seed, nullptr, 10));
  return std::random_device()();
}

}  // namespace orbtest
