#pragma once
// Objects with text attributes of the three kinds, and a file database that finds
// objects by ID (the part of a class directory the string indices need).
#include <algorithm>
#include <cstdint>
#include <map>

#include "objectdb/index/OrbStringMember.h"
#include "tests/objectdb/OrbFileDatabase.h"
#include "tests/objectdb/OrbTestDatabase.h"

namespace orbtest {

// A byte string of 64, a wide string of 40 and a native string of 20 bytes.
class Named : public CountedObject {
 public:
  static constexpr int32_t kClassID = 0x6B01;
  static constexpr uint32_t kBytesTag = 0x94C00001;
  static constexpr uint32_t kWideTag = 0xB4C00002;
  static constexpr uint32_t kNativeTag = 0x9CC00003;
  static constexpr int16_t kBytesLength = 64;
  static constexpr int16_t kWideLength = 40;
  static constexpr int16_t kNativeLength = 20;

  int32_t getClassID() const override { return kClassID; }
  COrbRecordMember* getMembers() const override { return FMembers; }
  static void New(COrbSwizzler& ref) { ref.assign(new Named); }
  static COrbRecordMember* FMembers;

  // Sets all three attributes from one narrow text.
  void setAll(const char* text);

  char bytes[kBytesLength] = {};
  wchar_t wide[kWideLength] = {};
  COrbString native;
};

// A file database whose objects are found by ID: loaded objects that a test
// registers, else read from the mark they were stored at.
class DirectoryDatabase : public FileDatabase {
 public:
  void findObject(COrbSwizzler& result, int32_t classID, bool deep, COrbKey* key, int32_t flags) override;
  // Remembers an object so that finds answer it while it lives, and its mark.
  void enter(COrbPersistBase* object) {
    live[object->getID()] = object;
    marks[object->getID()] = object->getMark();
  }

  std::map<int32_t, COrbPersistBase*> live;
  std::map<int32_t, uint32_t> marks;
  int32_t finds = 0;
};

inline std::vector<int32_t> Sorted(std::vector<int32_t> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}
// A text of 32 bytes, as long as the string indices keep.
inline const std::string kPrefix = "configuration/instrument/slot-07";

}  // namespace orbtest
