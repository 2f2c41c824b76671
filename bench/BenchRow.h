#pragma once
// The stored row the database benchmarks share: objects of one class with a single
// Long attribute "Number", a scratch path for the files a benchmark writes, and the
// two cache settings the benchmarks compare.
#include <unistd.h>

#include <cstdint>
#include <string>

#include "bench/ScratchDirectory.h"
#include "objectdb/file/OrbIOBlock.h"
#include "objectdb/index/OrbOrder.h"
#include "objectdb/index/OrbTypeMember.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbPersist.h"
#include "objectdb/schema/OrbRecordMember.h"
#include "objectdb/schema/OrbRecyclable.h"

namespace cfxbench {

constexpr int32_t kRowClassID = 0x7B01;
constexpr uint32_t kRowNumberTag = OrbMakeTag(kOrbLongDataType, 0x6E6D);

class Row : public COrbPersist {
 public:
  int32_t getClassID() const override { return kRowClassID; }
  COrbRecordMember* getMembers() const override { return FMembers; }
  static void New(COrbSwizzler& ref) { ref.assign(new Row); }
  static COrbRecordMember* FMembers;
  int32_t number = 0;
};

inline COrbRecordMember* Row::FMembers = COrbPersistBase::CreateMetadata(
    COrbRecordMember::JoinMembers(
        new TOrbTypeMember<POrbLongType>(OrbOffsetOf(Row, number), kRowNumberTag, "Number"), nullptr),
    kRowClassID);
inline COrbMetaSwizzler gRowMeta(new COrbMetaClass(kRowClassID, kOrbPersistClassID, "Row", &Row::FMembers,
                                                   &Row::New, nullptr, false));

// Gives the row class its B-tree index on Number (once per process).
inline void IndexRowsByNumber() {
  static const bool registered = [] {
    COrbOrder order;
    order.addTag(kRowNumberTag);
    COrbMetaClassBase::AddIndex(kRowClassID,
                                new COrbIndex(uint32_t(OrbTypedIndexID(kOrbLongType)), kRowClassID, 1, order), false);
    COrbMetaClassBase::SortMetaClasses();
    return true;
  }();
  (void)registered;
}

// A file name in the scratch directory that no other process of this run uses
// (a forked child shares the directory).
inline std::string TempPath(const char* name) {
  return ScratchDirectory() + "/" + name + "." + std::to_string(::getpid());
}

// Large caches: 512 MiB of objects and 64 MiB of blocks (SQLite: cache_size=-524288).
constexpr int32_t kLargeObjectCache = 512 << 20;
constexpr int32_t kLargeBlocks = (64 << 20) / int32_t(kOrbIOBlockSize);
constexpr const char* kSqliteLargeCache = "PRAGMA cache_size=-524288";

// Switches the database's process-wide caches between their defaults and large.
inline void UseDatabaseCaches(bool large) {
  static const int32_t defaultBlocks = gOrbIOBlockQueue->getBlockCount();
  if (large) {
    COrbRecyclable::SetCacheSize(kLargeObjectCache, 16 << 20);
  } else {
    COrbRecyclable::SetCacheSize(0x400000, 0x100000);
  }
  const int32_t blocks = large ? kLargeBlocks : defaultBlocks;
  const int32_t now = gOrbIOBlockQueue->getBlockCount();
  if (blocks > now) gOrbIOBlockQueue->allocateBlocks(blocks - now);
  if (blocks < now) gOrbIOBlockQueue->deallocateBlocks(now - blocks);
}

}  // namespace cfxbench
