#pragma once
// The classes of the databases the fuzz targets open: a three-level hierarchy
// Thing > SubThing > Leaf whose objects carry every kind of field the engine
// stores (numbers, byte, wide and native texts, a blob-held text, a blob, a set of
// Things, several values under one attribute) and are kept in every kind of index
// (a B-tree shared by the hierarchy, a hashed index, case-insensitive byte-string,
// wide-string and blob-text indices, an inverted index). Stand-alone sets and blobs
// complete the files.
#include <cstdint>

#include "objectdb/blob/OrbBlobString.h"
#include "objectdb/index/OrbSet.h"
#include "objectdb/OrbDatabase.h"
#include "objectdb/schema/OrbPersist.h"
#include "objectdb/schema/OrbString.h"
#include "objectdb/schema/OrbTypes.h"

namespace cfxfuzz {

constexpr int32_t kThing = 0x7C01;
constexpr int32_t kSubThing = 0x7C02;
constexpr int32_t kLeaf = 0x7C03;

constexpr uint32_t kNumberTag = OrbMakeTag(kOrbLongDataType, 0x6E6D);
constexpr uint32_t kHashedTag = OrbMakeTag(kOrbLongDataType, 0x6873);
constexpr uint32_t kValuesTag = OrbMakeTag(kOrbLongDataType, 0x7673);
constexpr uint32_t kLabelTag = 0x94C06C62;
constexpr uint32_t kWideTag = 0xB4C07764;
constexpr uint32_t kNativeTag = 0x9CC06E74;
constexpr uint32_t kNoteTag = 0x98C06E6F;
constexpr uint32_t kDataTag = 0xE2C06461;
constexpr uint32_t kMembersTag = 0xEEC06D62;

constexpr int32_t kValueCapacity = 4;
constexpr int16_t kLabelLength = 24;
constexpr int16_t kWideLength = 12;
constexpr int16_t kNativeLength = 16;

class Thing : public COrbPersist {
 public:
  explicit Thing(int32_t classID = kThing);
  int32_t getClassID() const override { return fClassID; }
  COrbRecordMember* getMembers() const override { return FMembers; }
  // One index entry per distinct value under kValuesTag.
  void invert(OrbInvertFunction fn, const COrbOrder& order, void* data) override;
  static COrbRecordMember* FMembers;

  int32_t number = 0;
  int32_t hashed = 0;
  int32_t count = 0;
  int32_t values[kValueCapacity] = {};
  char label[kLabelLength] = {};
  wchar_t wide[kWideLength] = {};
  COrbString native;
  EOrbString note;
  EOrbBlob data;
  EOrbSet members;

 private:
  int32_t fClassID;
};

// Registers the hierarchy's indices (once per process) and sorts the metaclasses.
void RegisterSchema();

// Adds a Thing of the class to the database with every field filled from n: the
// blob holds blobLength bytes, the values n % 4 numbers around n.
TOrbSwizzler<Thing> AddThing(COrbDatabase* db, int32_t classID, int32_t n, int32_t blobLength);

}  // namespace cfxfuzz
