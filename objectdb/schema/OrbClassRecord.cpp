// Class directory records: the stored forms of a class entry in every engine
// format the directory reads, the node record, and the directory's metaclass.
#include <algorithm>

#include "objectdb/file/OrbContainerStream.h"
#include "objectdb/database/OrbFormat.h"
#include "objectdb/index/OrbTypeKey.h"
#include "objectdb/schema/OrbClass.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/index/OrbOrderMember.h"
#include "objectdb/index/OrbTypeMember.h"
#include "objectdb/schema/OrbDelegateMember.h"
#include "objectdb/schema/OrbListMember.h"
#include "objectdb/schema/OrbSimpleMembers.h"
#include "objectdb/schema/OrbSwizzlerMembers.h"
#include "objectdb/schema/OrbMember.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbType.h"

namespace {

constexpr uint32_t kNoTag = kOrbSystemTag;
constexpr uint32_t kFormat600 = 0x600;

uint32_t ReadVersion(COrbStream* stream) {
  const auto& format = stream->getReadFormat();
  return format != nullptr ? format->getVersion() : kOrbCurrentFormatVersion;
}

uint32_t WriteVersion(COrbStream* stream) {
  const auto& format = stream->getWriteFormat();
  return format != nullptr ? format->getVersion() : kOrbCurrentFormatVersion;
}

// Marks exist on file streams only.
void WriteMark(COrbStream* stream, uint32_t mark) {
  if (stream->isContainerStream()) static_cast<COrbContainerStream*>(stream)->writeMark(mark, kNoTag);
}

// On a stream that is not a file this reads nothing and gives 0, the counterpart of WriteMark
// writing nothing there.
uint32_t ReadMark(COrbStream* stream) {
  uint32_t mark = 0;
  if (stream->isContainerStream()) static_cast<COrbContainerStream*>(stream)->readMark(mark, kNoTag);
  return mark;
}

void WriteByte(COrbStream* stream, uint8_t value) { stream->writeChunk(&value, 1, kNoTag); }

uint8_t ReadByte(COrbStream* stream) {
  uint8_t value = 0;
  stream->readChunk(&value, 1, kNoTag);
  return value;
}

// A location reference stores its target's ID; a loaded target's own ID is kept.
void WriteLocation(COrbStream* stream, COrbIDSwizzler& location) {
  const int32_t id = location.getTargetID();
  location.setID(id);
  stream->writeID(id, kNoTag);
}

void ReadLocation(COrbStream* stream, COrbIDSwizzler& location, COrbParent* owner) {
  const int32_t id = stream->readID(kNoTag);
  location.clear();
  location.setID(id);
  location.setOwner(owner);
}

// Stored slot counts index the slot array: anything beyond it is bad data.
int16_t CheckedSlotCount(int32_t count) {
  if (count < 0 || count > kOrbClassIndexCapacity) OrbFailure(kOrbErrBadData, "index count beyond the slots");
  return int16_t(count);
}

}  // namespace

// Each field written here has its partner at the same position in readFields, so a change of
// order, width or version test must be made in both, and in GetFileLength as well.
void EOrbClassEntry::writeObject(COrbStream* stream) {
  const uint32_t v = WriteVersion(stream);
  if (v >= kFormat600) {
    stream->writeID(ID, kNoTag);
    stream->writeULong(objectCount, kNoTag);
    stream->writeBoolean(temporary, kNoTag);
    WriteLocation(stream, targetLocation);
    WriteLocation(stream, addLocation);
    WriteMark(stream, subclasses.head.getMark());
    // Going through uint16_t keeps a negative count from spreading its sign over the four bytes:
    // -1 is written as 0x0000FFFF, and the reader's cast to int16_t gives -1 again.
    stream->writeULong(uint32_t(uint16_t(subclasses.count)), kNoTag);
    WriteMark(stream, locks.getMark());
    stream->writeUShort(uint16_t(indexCount), kNoTag);
    for (int32_t c = 0; c < indexCount; ++c) {
      const EOrbClassIndex& slot = indices[c];
      WriteMark(stream, slot.head.getMark());
      stream->writeID(slot.getIndexID(), kNoTag);
      // In this layout just the owner's ID passes through the ID map; the entry's own ID and the
      // index ID are stored as they are, and the reader does the same.
      stream->writeID(COrbClassIDMap::New2Old(slot.ownerID), kNoTag);
      slot.order.writeObject(stream, kNoTag);
    }
    return;
  }
  stream->writeBoolean(temporary, kNoTag);
  if (v > 0x500) {
    WriteLocation(stream, targetLocation);
    WriteLocation(stream, addLocation);
  }
  WriteByte(stream, uint8_t(subclasses.count));
  WriteByte(stream, uint8_t(indexCount));
  if (v <= 0x200) WriteByte(stream, 0);
  stream->writeID(COrbClassIDMap::New2Old(ID), kNoTag);
  stream->writeULong(objectCount, kNoTag);
  WriteMark(stream, subclasses.head.getMark());
  // Up to 0x200 there is no lock tree on file: a zero long stands where later formats have the
  // mark, and the reader drops it and sets the mark to 0.
  if (v <= 0x200) {
    stream->writeLong(0, kNoTag);
  } else {
    WriteMark(stream, locks.getMark());
  }
  const auto& format = stream->getWriteFormat();
  // Formats up to 0x200 hold a fixed number of slots, used or not; later ones hold just the used
  // slots. With indexCount 3 and 8 slots in an old format, three real slots are followed by five
  // of zeros. The cap keeps the loop inside the array.
  const int32_t slots = v <= 0x200 ? std::min<int32_t>(format != nullptr ? format->getMaxIndexCount() : 8,
                                                       kOrbClassIndexCapacity)
                                   : indexCount;
  for (int32_t c = 0; c < slots; ++c) {
    const EOrbClassIndex& slot = indices[c];
    const bool used = c < indexCount;
    stream->writeID(used ? COrbClassIDMap::New2Old(slot.getIndexID()) : 0, kNoTag);
    WriteMark(stream, used ? slot.head.getMark() : 0);
    // What follows ID and mark depends on the version: a zero long up to 0x200, nothing from 0x201
    // to 0x300, the owner ID from 0x301, and the order too from 0x400. So 0x350 stores the owner
    // but no order.
    if (v <= 0x200) {
      stream->writeULong(0, kNoTag);
    } else if (v > 0x300) {
      stream->writeID(COrbClassIDMap::New2Old(slot.ownerID), kNoTag);
      if (v >= 0x400) slot.order.writeObject(stream, kNoTag);
    }
  }
}

void EOrbClassEntry::readObject(COrbStream* stream) {
  readFields(stream);
  // The check stops at indexCount because an old fixed-size record also holds unused slots, whose
  // ID is written as 0. It runs after the fields are read, so a failure leaves the entry already
  // overwritten.
  for (int32_t c = 0; c < indexCount; ++c)
    if (!OrbIsIndexClassID(indices[c].getIndexID())) OrbFailure(kOrbErrBadData, "class slot names no index");
}

void EOrbClassEntry::readFields(COrbStream* stream) {
  const uint32_t v = ReadVersion(stream);
  // The locations get the same owner as the slots, so slot 0's container must be set before an
  // entry is read.
  COrbParent* owner = indices[0].container;
  if (v >= kFormat600) {
    ID = stream->readID(kNoTag);
    objectCount = stream->readULong(kNoTag);
    temporary = stream->readBoolean(kNoTag);
    ReadLocation(stream, targetLocation, owner);
    ReadLocation(stream, addLocation, owner);
    subclasses.head.setMark(ReadMark(stream));
    subclasses.count = int16_t(stream->readULong(kNoTag));
    locks.setMark(ReadMark(stream));
    indexCount = CheckedSlotCount(stream->readUShort(kNoTag));
    for (int32_t c = 0; c < indexCount; ++c) {
      EOrbClassIndex& slot = indices[c];
      slot.head.setMark(ReadMark(stream));
      slot.head.setClassID(stream->readID(kNoTag));
      slot.ownerID = COrbClassIDMap::Old2New(stream->readID(kNoTag));
      slot.order.readObject(stream, kNoTag);
      // Use count and rebuild flag are in no stored form, so a slot just read starts from -1 and
      // false instead of keeping earlier values.
      slot.useCount = -1;
      slot.rebuild = false;
    }
    return;
  }
  // Roots loaded from a tree of the old layout do not belong to what is read now.
  for (EOrbClassIndex& slot : indices) slot.releaseRoot();
  subclasses.head.releaseRoot();
  temporary = stream->readBoolean(kNoTag);
  if (v > 0x500) {
    ReadLocation(stream, targetLocation, owner);
    ReadLocation(stream, addLocation, owner);
  } else {
    // Formats up to 0x500 store no locations. Both references must be emptied, or those of a
    // previous read would still send the extent and new objects to another database.
    targetLocation.clear();
    targetLocation.setOwner(owner);
    addLocation.clear();
    addLocation.setOwner(owner);
  }
  subclasses.count = int16_t(ReadByte(stream));
  const int32_t storedCount = ReadByte(stream);
  if (v <= 0x200) ReadByte(stream);
  ID = COrbClassIDMap::Old2New(stream->readID(kNoTag));
  objectCount = stream->readULong(kNoTag);
  subclasses.head.setMark(ReadMark(stream));
  if (v <= 0x200) {
    stream->readLong(kNoTag);
    locks.setMark(0);
  } else {
    locks.setMark(ReadMark(stream));
  }
  indexCount = CheckedSlotCount(storedCount);
  const auto& format = stream->getReadFormat();
  // Up to 0x200 the whole fixed set of slots has to be read, also those past indexCount, as the
  // next entry begins behind the last of them.
  const int32_t slots = v <= 0x200 ? CheckedSlotCount(format != nullptr ? format->getMaxIndexCount() : 8)
                                   : indexCount;
  for (int32_t c = 0; c < slots; ++c) {
    EOrbClassIndex& slot = indices[c];
    slot.head.setClassID(COrbClassIDMap::Old2New(stream->readID(kNoTag)));
    slot.head.setMark(ReadMark(stream));
    // Formats up to 0x300 name no owner, so the class itself counts as the owner, which needs ID
    // to be read before the slots; from 0x301 the stored owner replaces it. The order likewise
    // stays empty below 0x400.
    slot.ownerID = ID;
    slot.order.clear();
    if (v <= 0x200) {
      stream->readULong(kNoTag);
    } else if (v > 0x300) {
      slot.ownerID = COrbClassIDMap::Old2New(stream->readID(kNoTag));
      if (v >= 0x400) slot.order.readObject(stream, kNoTag);
    }
    slot.useCount = -1;
    slot.rebuild = false;
  }
  for (int32_t c = std::max(slots, int32_t(indexCount)); c < kOrbClassIndexCapacity; ++c) {
    indices[c].useCount = -1;
    indices[c].rebuild = false;
  }
}

// Measures an entry with all the slots its format allows, not just those in use, so the room is
// enough for an entry that later fills its last slot.
int32_t EOrbClassEntry::GetFileLength(const COrbFormat* format) {
  const uint32_t v = format != nullptr ? format->getVersion() : kOrbCurrentFormatVersion;
  const int32_t mark = format != nullptr ? format->getMarkSize() : 4;
  const int32_t id = format != nullptr ? format->getIDSize() : 4;
  const int32_t tag = format != nullptr ? format->getTagSize() : 4;
  const int32_t slots = format != nullptr ? format->getMaxIndexCount() : kOrbClassIndexCapacity;
  if (v >= kFormat600) {
    // With ID, mark and tag sizes of 4 the fixed part is 4 + 4 + 1 + 8 + 4 + 4 + 4 + 2 = 31 bytes,
    // and each slot adds 16 + 4 * kMaxTags.
    const int32_t order = 4 + tag * COrbOrder::kMaxTags;
    return id + 4 + 1 + 2 * id + mark + 4 + mark + 2 + slots * (mark + 2 * id + order);
  }
  int32_t slot = id + mark;
  if (v <= 0x200) {
    slot += 4;
  } else if (v > 0x300) {
    slot += id + (v >= 0x400 ? tag : 0);
  }
  // Example for 0x200 with sizes of 4 and 8 slots: 1 + 2 + 1 + 4 + 4 + 4 + 4 = 20 fixed bytes and
  // 8 * 12 = 96 for the slots, 116 in all. The larger of mark and 4 covers the lock mark as well
  // as the zero long that old formats have in its place.
  return 1 + (v > 0x500 ? 2 * id : 0) + 2 + (v <= 0x200 ? 1 : 0) + id + 4 + mark + std::max(mark, 4) +
         slots * slot;
}

// ---- The node record

namespace {

constexpr uint32_t kAnyFormat = 0xFFFFFFFF;

// A member used only in the engine formats from low to high (every user format).
COrbMember* InFormats(COrbMember* member, uint32_t low, uint32_t high) {
  return new COrbFormatMember(member, 0, kAnyFormat, low, high);
}

// A field with a member for the newer formats and another for the older ones.
COrbMember* NewElseOld(COrbMember* current, COrbMember* old) {
  // Just the first of the pair enters the field chain; the old one hangs on it as an alternative,
  // so the two share one place there and the format decides which is used.
  auto* first = new COrbFormatMember(current, 0, kAnyFormat, kFormat600, kAnyFormat);
  first->setNextAlternative(new COrbFormatMember(old, 0, kAnyFormat, 0, 0x501));
  return first;
}

// Links the members in list order and returns the first, or null for an empty list. Members
// already linked, such as those from HeadMembers, are extended through getLast() instead of being
// passed here.
COrbMember* Chain(std::initializer_list<COrbMember*> members) {
  COrbMember* first = nullptr;
  COrbMember* last = nullptr;
  for (COrbMember* member : members) {
    if (last == nullptr) {
      first = member;
    } else {
      last->setNext(member);
    }
    last = member;
  }
  return first;
}

// "Mark" and "Root" of a head at offset.
COrbMember* HeadMembers(int32_t offset, bool formatted) {
  COrbMember* mark = new COrbMarkMember(offset + EOrbHead::MarkOffset(), 0xF2C00000, "Mark");
  COrbMember* root = new COrbTransientMember(
      new COrbSwizzlerMember(offset + EOrbHead::RootOffset(), 0x50C07274, "Root"));
  // The format limits have to be put on before the two are linked, since the wrapper, not the
  // member inside it, is what stands in the chain.
  if (formatted) {
    mark = InFormats(mark, kFormat600, kAnyFormat);
    root = InFormats(root, kFormat600, kAnyFormat);
  }
  mark->setNext(root);
  return mark;
}

COrbRecordMember* SlotRecord() {
  using S = EOrbClassIndex;
  const int32_t head = OrbOffsetOf(S, head);
  COrbMember* heads = HeadMembers(head + EOrbHeadHeavy::HeadOffset(), true);
  // The mark is described twice because its place differs: from 0x600 it comes before the class
  // ID, through HeadMembers, and up to 0x501 after it, as "Old Mark", both at the same offset.
  heads->getLast()->setNext(Chain({
      new COrbClassIDMember(head + EOrbHeadHeavy::ClassIDOffset(), 0x5AC20000, "Class ID"),
      InFormats(new COrbMarkMember(head + EOrbHeadHeavy::HeadOffset() + EOrbHead::MarkOffset(), 0x6F6C646D,
                                   "Old Mark"),
                0, 0x501),
      InFormats(new TOrbTypeMember<POrbLongType>(OrbOffsetOf(S, ownerID), 0x5AC26F77, "Owner ID"), 0x301,
                kAnyFormat),
      new COrbOrderMember(OrbOffsetOf(S, order), 0xEAC00000, "Index Order"),
      new COrbTransientMember(new TOrbTypeMember<POrbShortType>(OrbOffsetOf(S, useCount), 0x5AC07563, "Use Count")),
      new COrbTransientInitMember(new TOrbTypeMember<POrbBooleanType>(OrbOffsetOf(S, rebuild), 0x50C07262, "Rebuild")),
  }));
  return new COrbRecordMember(heads, 0x696E6463, "EOrbClassIndex");
}

COrbRecordMember* SubclassRecord(int32_t offset) {
  COrbMember* heads = HeadMembers(offset + OrbOffsetOf(EOrbClassSubclass, head), false);
  const int32_t count = offset + OrbOffsetOf(EOrbClassSubclass, count);
  heads->getLast()->setNext(NewElseOld(new TOrbTypeMember<POrbShortType>(count, 0x4E4E636E, "Subclass Count"),
                                       new COrbCharMember(count, 0x4E4E636E, "Old Subclass Count")));
  return new COrbRecordMember(heads, 0x73756263, "Subclasses");
}

// One class entry: the members describe its fields for lookups by tag and for
// measuring; reading and writing follow the hand-written stored forms, and the
// entry's trees and references are the node's business, not the member walk's.
class COrbClassEntryRecordMember : public COrbRecordMember {
 public:
  COrbClassEntryRecordMember() : COrbRecordMember(Fields(), kOrbSystemTag, "EOrbClassEntry") {}

  int32_t getFileLength(const void*, const COrbFormat* format) const override {
    return EOrbClassEntry::GetFileLength(format);
  }
  void readObject(void* data, COrbStream* stream, COrbPersistBase*) override {
    static_cast<EOrbClassEntry*>(data)->readObject(stream);
  }
  void writeObject(const void* data, COrbStream* stream) override {
    // The cast is needed because writing also changes the entry: WriteLocation puts the target's
    // current ID back into the location references.
    static_cast<EOrbClassEntry*>(const_cast<void*>(data))->writeObject(stream);
  }
  void resetValue(void*, COrbParent*) override {}
  bool commit(const void*, COrbContainerStream*, bool, bool, bool) override { return false; }
  // COrbClass::doUntil goes through the entries' trees itself; answering 0 with nothing found
  // keeps a member walk from visiting them a second time.
  uint32_t doUntil(COrbSwizzler& found, void*, OrbDoUntilFunction, void*, bool, int32_t) override {
    found.clear();
    return 0;
  }
  bool orphanAll(void*, COrbPersistBase*, bool) override { return true; }
  void add(void*, COrbDatabase*, COrbPersistBase*) override {}
  void fill(void*, COrbParent*, const COrbPersistBase*) override {}
  void remove(void*, COrbPersistBase*, COrbDatabase*) override {}
  bool revert(void*) override { return true; }
  void update(void*, COrbParent*, const COrbPersistBase*) override {}
  void convert(void*, COrbFormat*, COrbFormat*) override {}
  bool purge(const void*, int32_t*) const override { return true; }

 private:
  static COrbMember* Fields() {
    using E = EOrbClassEntry;
    // One member object serves twice: as a field in the chain, and as the count that tells the
    // slot list how many slots are in use.
    COrbMember* indexCount =
        NewElseOld(new TOrbTypeMember<POrbShortType>(OrbOffsetOf(E, indexCount), 0x56C06963, "Index Count"),
                   new COrbCharMember(OrbOffsetOf(E, indexCount), 0x56C06963, "Old Index Count"));
    auto* indices = new TOrbListMember<EOrbClassIndex>(OrbOffsetOf(E, indices), kOrbClassIndexCapacity, 0x696E6463,
                                                       "Indices", SlotRecord());
    indices->setCountMember(indexCount);
    COrbMember* locks = InFormats(new COrbRecordMember(HeadMembers(OrbOffsetOf(E, locks), false), 0x6C6F636B, "Locks"),
                                  kFormat600, kAnyFormat);
    // Fields whose place differs between layouts are listed twice at one offset, such as "ID" at
    // the front from 0x600 and "Old ID" after the counts up to 0x501. The order of this chain does
    // not decide the bytes on file, since the record overrides readObject and writeObject.
    return Chain({
        InFormats(new TOrbTypeMember<POrbLongType>(OrbOffsetOf(E, ID), kOrbIdentityTag, "ID"), kFormat600, kAnyFormat),
        new TOrbTypeMember<POrbBooleanType>(OrbOffsetOf(E, temporary), 0x50C0746D, "Temporary"),
        InFormats(new TOrbTypeMember<POrbULongType>(OrbOffsetOf(E, objectCount), 0x4E4E636E, "Object Count"),
                  kFormat600, kAnyFormat),
        InFormats(new COrbIDSwizzlerMember(OrbOffsetOf(E, targetLocation), 0x20C07467, "Target Location",
                                           kOrbContainerLocationClassID),
                  0x501, kAnyFormat),
        InFormats(new COrbIDSwizzlerMember(OrbOffsetOf(E, addLocation), 0x20C06174, "Add Location",
                                           kOrbContainerLocationClassID),
                  0x501, kAnyFormat),
        NewElseOld(SubclassRecord(OrbOffsetOf(E, subclasses)),
                   new COrbCharMember(OrbOffsetOf(E, subclasses) + OrbOffsetOf(EOrbClassSubclass, count), 0x73756263,
                                      "Old Subclass Count")),
        indexCount,
        InFormats(new TOrbTypeMember<POrbLongType>(OrbOffsetOf(E, ID), 0x49442020, "Old ID"), 0, 0x501),
        InFormats(new TOrbTypeMember<POrbULongType>(OrbOffsetOf(E, objectCount), 0x4E4E636E, "Old Object Count"), 0,
                  0x501),
        InFormats(new COrbMarkMember(OrbOffsetOf(E, subclasses) + OrbOffsetOf(EOrbClassSubclass, head) +
                                         EOrbHead::MarkOffset(),
                                     0x7375626D, "Old Subclass Mark"),
                  0, 0x501),
        InFormats(new COrbMarkMember(OrbOffsetOf(E, locks) + EOrbHead::MarkOffset(), 0x6C6F636D, "Old Locks Mark"), 0,
                  0x501),
        indices,
        locks,
    });
  }
};

// The "Entry" list: room for the format's entries per class node.
class COrbClassEntryMember : public TOrbListMember<EOrbClassEntry> {
 public:
  using TOrbListMember::TOrbListMember;
  // The data pointer is ignored: a node is measured as if full, so its room does not depend on how
  // many entries it holds now.
  int32_t getFileLength(const void*, const COrbFormat* format) const override {
    const int32_t entries = format != nullptr ? format->getClassEntrySize() : kOrbClassEntryCapacity;
    return EOrbClassEntry::GetFileLength(format) * entries;
  }
};

}  // namespace

COrbRecordMember* COrbClass::Members() {
  static COrbRecordMember* const record = [] {
    auto* list = new COrbClassEntryMember(OrbOffsetOf(COrbClass, fEntries), kOrbClassEntryCapacity,
                                          kOrbEntryListTag, "Entry", new COrbClassEntryRecordMember());
    FMembers = COrbNode::CreateMetadata(list, kOrbClassClassID);
    return FMembers;
  }();
  return record;
}

bool COrbClass::getEntryValue(int32_t index, uint32_t tag, uint16_t dataType, void* out) {
  // The class ID is answered straight from the entry; other tags go to the base class. Both long
  // types take the ID unchanged, another type goes through Convert, whose 0 becomes false. The
  // index is not checked here, so it must name an existing entry.
  if (tag != kOrbIdentityTag) return COrbNode::getEntryValue(index, tag, dataType, out);
  const int32_t id = fEntries[index].ID;
  if (dataType == kOrbLongType || dataType == kOrbULongType) {
    *static_cast<int32_t*>(out) = id;
    return true;
  }
  return COrbType::Convert(kOrbLongType, &id, uint8_t(dataType), out) != 0;
}

void COrbClass::KeyManager(void* result, uint32_t request, const void* a, const void* b, const void* c) {
  // For this request, a is the class entry and result the reference that receives the key, which
  // is made from the entry's class ID.
  if (request == kOrbEntryKeyRequest) {
    auto& out = *static_cast<TOrbSwizzler<COrbKey>*>(result);
    out.assign(new COrbIDKey(static_cast<const EOrbClassEntry*>(a)->ID));
    return;
  }
  COrbCollection::KeyManager(result, request, a, b, c);
}

void COrbClass::New(COrbSwizzler& ref) {
  if (ref.isSet() && ref.getObject()->getClassID() == kOrbClassClassID) return;
  ref.assign(new COrbClass());
}

void COrbClass::GetOne(TOrbSwizzler<COrbClass>& ref, COrbDatabase* database) {
  TOrbSwizzler<COrbClass> node(new COrbClass());
  if (database != nullptr) node->add(database);
  ref = node;
}

void COrbClass::getAnother(TOrbSwizzler<COrbNode>& result, COrbDatabase* database) {
  TOrbSwizzler<COrbNode> node(new COrbClass());
  // The new node follows this one: it is added to the database just when this node has a mark, so
  // the sibling of a node without one stays out too.
  if (database != nullptr && getMark() != 0) node->add(database);
  result = node;
}

namespace {

// The metaclass takes the address of FMembers, not its value, so it can be made before the record
// exists.
COrbMetaSwizzler gClassMeta(new COrbMetaClass(kOrbClassClassID, kOrbPersistClassID, "COrbClass",
                                              &COrbClass::FMembers, &COrbClass::New, &COrbClass::KeyManager,
                                              false));
// This call at start-up builds the record and fills FMembers without waiting for other code to
// ask; later calls of Members() return the same record.
[[maybe_unused]] COrbRecordMember* const gClassMembers = COrbClass::Members();

}  // namespace
