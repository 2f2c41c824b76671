/*
 * Runs the field operations of an array held inside an object: each looping operation takes its
 * bound from usedEntries and passes the entry addresses one by one to the single entry member.
 * Because getCount checks the bound first, a bad count raises before an entry is touched. Writing
 * to a container stream can instead gather plain record entries in a stack buffer and send them in
 * blocks.
 */
#include "objectdb/schema/OrbListMember.h"

#include "objectdb/file/OrbStream.h"
#include "objectdb/schema/OrbPlainLayout.h"

#include "objectdb/schema/OrbError.h"

COrbListMember::COrbListMember(int32_t offset, int32_t entrySize, int32_t extents, uint32_t tag,
                               const char* name, COrbMember* entryMember)
    : COrbComplexMember(offset, tag, name),
      fEntrySize(entrySize),
      fExtents(extents),
      fEntryMember(entryMember) {}

// The count member is not deleted here, because it belongs to the record's chain like its other
// members.
COrbListMember::~COrbListMember() { delete fEntryMember; }

int32_t COrbListMember::getCount(const void* data, int32_t* count) const {
  int32_t used = fExtents;
  if (fCountMember != nullptr) {
    // The result of getValue is ignored, so a count member that stores nothing leaves the list
    // empty.
    used = 0;
    fCountMember->getValue(data, kOrbLongType, &used);
  }
  // With 10 extents, 0 and 10 pass while -1 and 11 raise; count is assigned only after this check.
  if (used < 0 || used > fExtents) OrbFailure(kOrbErrBadData, "List count outside its extents");
  if (count != nullptr) *count = used;
  return used;
}

int32_t COrbListMember::usedEntries(const void* data) const { return getCount(data, nullptr); }

int32_t COrbListMember::getFileLength(const void* data, const COrbFormat* format) const {
  // Measures entry 0 for all extents, whatever the count: a 12-byte entry with 10 extents gives
  // 120 even when 3 are used.
  return fEntryMember->getFileLength(entryAddress(data, 0), format) * fExtents;
}

bool COrbListMember::getValue(const void* data, uint8_t type, void* out) const {
  if (type != kOrbListType && type != kOrbPointerType) return false;
  *static_cast<void**>(out) = valueAddress(data);
  return true;
}

void COrbListMember::resetValue(void* data, COrbParent* parent) {
  const int32_t count = usedEntries(data);
  for (int32_t i = 0; i < count; ++i) fEntryMember->resetValue(entryAddress(data, i), parent);
}

void COrbListMember::readObject(void* data, COrbStream* stream, COrbPersistBase* object) {
  // The count is taken from memory before the entries are read, so the count member must already
  // have been read.
  const int32_t count = usedEntries(data);
  for (int32_t i = 0; i < count; ++i) fEntryMember->readObject(entryAddress(data, i), stream, object);
}

namespace {

COrbRecordMember* AsRecord(COrbMember* member) {
  // A null result is an ordinary answer meaning the entries are not records; callers test for it.
  return dynamic_cast<COrbRecordMember*>(member);
}

}  // namespace

void COrbListMember::writeObject(const void* data, COrbStream* stream) {
  const int32_t count = usedEntries(data);
  // Entries of a few numbers each (an index node's) are gathered and written
  // together, each as its members would write it.
  const COrbRecordMember* record = count > 0 && stream->isContainerStream() ? AsRecord(fEntryMember) : nullptr;
  const COrbPlainLayout* layout = record != nullptr ? record->getWordLayout(stream->getWriteFormat().get()) : nullptr;
  unsigned char bytes[1024];
  // Entries go out singly when there is no usable layout or one entry would overrun the buffer.
  if (layout == nullptr || layout->getLength() == 0 || layout->getLength() > sizeof bytes) {
    for (int32_t i = 0; i < count; ++i) fEntryMember->writeObject(entryAddress(data, i), stream);
    return;
  }
  const uint32_t length = layout->getLength();
  uint32_t used = 0;
  for (int32_t i = 0; i < count; ++i) {
    // Flushing before an entry that does not fit keeps entries whole: with 24-byte entries, 42
    // fill 1008 bytes and the 43rd would need 1032.
    if (used + length > sizeof bytes) {
      stream->writeString(bytes, int32_t(used), getTag());
      used = 0;
    }
    layout->encodeWords(record->valueAddress(entryAddress(data, i)), bytes + used);
    used += length;
  }
  // The buffer holds at least one entry here, since a count of zero took the path above.
  stream->writeString(bytes, int32_t(used), getTag());
}

bool COrbListMember::orphanAll(void* data, COrbPersistBase* object, bool reset) {
  const int32_t count = usedEntries(data);
  // The call stands left of && so that a false answer does not stop later entries from being
  // orphaned; an empty list answers true.
  bool all = true;
  for (int32_t i = 0; i < count; ++i)
    all = fEntryMember->orphanAll(entryAddress(data, i), object, reset) && all;
  return all;
}

void COrbListMember::convert(void* data, COrbFormat* from, COrbFormat* to) {
  const int32_t count = usedEntries(data);
  for (int32_t i = 0; i < count; ++i) fEntryMember->convert(entryAddress(data, i), from, to);
}

void COrbListMember::lock(const void* data) {
  const int32_t count = usedEntries(data);
  for (int32_t i = 0; i < count; ++i) fEntryMember->lock(entryAddress(data, i));
}

void COrbListMember::unlock(const void* data) {
  const int32_t count = usedEntries(data);
  for (int32_t i = 0; i < count; ++i) fEntryMember->unlock(entryAddress(data, i));
}

// The index is used as given, without a look at the count, so the caller must keep it within the
// extents.
void COrbListMember::readEntry(void* data, COrbPersistBase* collection, COrbDoDBVerb&,
                               int32_t index, COrbStream* stream, uint8_t) {
  fEntryMember->readObject(entryAddress(data, index), stream, collection);
}

void COrbListMember::writeEntry(void* data, COrbPersistBase*, int32_t index, COrbStream* stream) {
  fEntryMember->writeObject(entryAddress(data, index), stream);
}

bool COrbListMember::getEntryValue(const void* data, int32_t index, uint32_t tag, uint8_t type,
                                   void* out) const {
  COrbRecordMember* record = AsRecord(fEntryMember);
  return record != nullptr && record->getEmbeddedValue(entryAddress(data, index), tag, type, out);
}

bool COrbListMember::setEntryValue(const void* data, int32_t index, uint32_t tag, uint8_t type,
                                   void* value) const {
  COrbRecordMember* record = AsRecord(fEntryMember);
  return record != nullptr && record->setEmbeddedValue(entryAddress(data, index), tag, type, value);
}
