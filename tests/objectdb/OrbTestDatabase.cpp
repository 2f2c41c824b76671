/*
 * Gives out IDs and file space from plain counters and logs changes, additions and removals as
 * text in calls. Space starts past the 256 zero bytes the constructor writes, and freed extents
 * are not handed out again.
 */
#include "tests/objectdb/OrbTestDatabase.h"

namespace orbtest {

int32_t CountedObject::live = 0;

TestDatabase::TestDatabase(const std::string& fileName, bool versions)
    : path(PathIn(fileName)),
      format(std::make_shared<COrbFormat>(0, 0x600, versions, true, true, true, 16, 8, 4, 4, 4)) {
  OpenOn(stream, path, Bytes(256, 0));
  stream.setReadFormat(format);
  stream.setWriteFormat(format);
  stream.setDatabase(this);
}

TestDatabase::~TestDatabase() { stream.close(); }

int32_t TestDatabase::getUniqueID(int32_t count) {
  if (failUniqueID != 0) throw failUniqueID;
  const int32_t id = nextID;
  nextID += count;
  return id;
}

void TestDatabase::objectChanged(COrbPersistBase* object, uint8_t level) {
  calls.push_back("changed " + std::to_string(level));
  // Tested before the bits are set, so an object counts once, on going from clean to dirty.
  if (object->getDirtyLevel() == 0 && level != 0) ++dirtyCount;
  object->setDirtyBits(level);
}

void TestDatabase::addObject(COrbPersistBase* object, bool addUse, COrbDatabase*) {
  calls.push_back(addUse ? "add+use" : "add");
  // A mark of 0 means no record yet; an object that has one is only logged.
  if (object->getMark() == 0) object->add(this);
}

void TestDatabase::removeObject(COrbPersistBase*, bool removeUse) {
  calls.push_back(removeUse ? "remove+use" : "remove");
}

uint32_t TestDatabase::getSpace(int32_t length) {
  const uint32_t mark = nextMark;
  // Rounds up to 8 bytes: a length of 13 takes 16.
  nextMark += uint32_t((length + 7) / 8 * 8);
  if (stream.getLength() < nextMark) stream.setLength(nextMark, true);
  return mark;
}

Bytes TestDatabase::bytesAt(uint32_t mark, size_t count) {
  stream.flush(false);
  Bytes all = ReadFile(path);
  if (all.size() < mark + count) return {};
  return Bytes(all.begin() + mark, all.begin() + mark + long(count));
}

}  // namespace orbtest
