#pragma once
// COrbComplexMember: a field that needs construction when an object is made; the
// complex members of a record are linked through `next complex` so that a new object
// can construct them in order.
//
// COrbRecordMember: a chain of members treated as one (the record of a class, or a
// structured field). Every generic operation walks the embedded chain in order with
// data + the record's offset. The record of a class carries the class ID as its tag
// and lists the root class's members first and the leaf class's last: the order of
// the stored form. A record owns its embedded members.
#include <memory>

#include "objectdb/schema/OrbMember.h"

class COrbString;

class COrbComplexMember : public COrbMember {
 public:
  using COrbMember::COrbMember;

  bool isEqual(const void*, const void*) const override { return false; }
  COrbComplexMember* getComplexMembers() const override { return fNextComplex; }
  COrbComplexMember* getComplex() override { return this; }
  // Builds the dependent values of a new object; the base builds nothing.
  virtual void construct(const void*, COrbPersistBase*) {}

  // Appends member at the end of the list that starts here; answers member.
  COrbComplexMember* addComplexMember(COrbComplexMember* member);
  COrbComplexMember* getLastComplex();
  void setNextComplex(COrbComplexMember* member) { fNextComplex = member; }
  bool hasComplexData() const { return fNextComplex != nullptr; }

 private:
  COrbComplexMember* fNextComplex = nullptr;
};

enum OrbDirectness : int32_t { kOrbDirectnessDefault = 0 };

class COrbRecordMember : public COrbComplexMember {
 public:
  COrbRecordMember(COrbMember* members, uint32_t tag, const char* name);
  ~COrbRecordMember() override;

  // The upper half of the tag; the raw tag 0xC0 answers 0x01C0.
  uint16_t getDataType() const override;
  bool getDefaultValue(uint8_t, void*) const override { return false; }
  const void* getDefaultValuePtr() const override { return nullptr; }
  int32_t getFileLength(const void* data, const COrbFormat* format) const override;
  bool getValue(const void*, uint8_t, void*) const override { return false; }
  void* getValuePtr(const void*, uint8_t) override { return nullptr; }
  void resetValue(void* data, COrbParent* parent) override;
  bool setValue(void*, uint8_t, const void*) override { return false; }
  bool commit(const void* data, COrbContainerStream* stream, bool force, bool compact,
              bool third) override;
  void readObject(void* data, COrbStream* stream, COrbPersistBase* object) override;
  void writeObject(const void* data, COrbStream* stream) override;
  uint32_t doUntil(COrbSwizzler& found, void* data, OrbDoUntilFunction function, void* cookie,
                   bool flag, int32_t count) override;
  bool orphanAll(void* data, COrbPersistBase* object, bool reset) override;
  void add(void* data, COrbDatabase* database, COrbPersistBase* object) override;
  void fill(void* data, COrbParent* parent, const COrbPersistBase* source) override;
  void remove(void* data, COrbPersistBase* object, COrbDatabase* database) override;
  bool revert(void* data) override;
  void update(void* data, COrbParent* parent, const COrbPersistBase* source) override;
  void convert(void* data, COrbFormat* from, COrbFormat* to) override;
  // False when a member refuses, or when one drops its data after the amount wanted
  // is already reached.
  bool purge(const void* data, int32_t* amount) const override;
  // Offsets as the members hold them, not shifted by the record's offset.
  COrbMember* getMemberByOffset(int32_t offset) const override;
  // The references by ID among the embedded members drop their loaded targets
  // (COrbIDSwizzler::dropTarget).
  void dropReferenceTargets(const void* data) const;
  void lock(const void* data) override { lockAll(data); }
  void unlock(const void* data) override { unlockAll(data); }
  virtual bool setEmbeddedValue(void* data, uint32_t tag, uint8_t type, const void* value);

  // Puts a class's own members in front of its subclass's record; with no record, a
  // new record of the own members, tag 0x00C00000 and no name.
  static COrbRecordMember* JoinMembers(COrbMember* members, COrbRecordMember* record);
  // Links every embedded complex member, in chain order, into the complex list.
  void validate();
  // Wraps the member with the tag in a format member for the ranges; always true.
  bool setMemberFormat(uint32_t tag, uint32_t lowUser, uint32_t highUser, uint32_t lowEngine,
                       uint32_t highEngine);

  // The layout that reads the record in one pass in the format (OrbPlainLayout.h);
  // null when a member is not plain or a subclass reads the record its own way.
  // Made on first use, forgotten whenever the record's members change.
  const COrbPlainLayout* getPlainLayout(const COrbFormat* format) const;
  // That layout when it is all 32-bit fields (OrbPlainLayout.h: isAllWords), whose
  // encodeWords of the record's valueAddress puts exactly the bytes the members' own
  // writes would write in the format; null otherwise.
  const COrbPlainLayout* getWordLayout(const COrbFormat* format) const;
  // Whether every member is plain, so that purging the record frees nothing.
  bool isPlain() const;

  COrbMember* getEmbeddedMembers() const { return fEmbedded; }
  COrbMember* getValuedMembers() const { return fValued; }
  OrbDirectness getDirectness() const { return fDirectness; }
  void setDirectness(OrbDirectness directness) { fDirectness = directness; }

  COrbMember* getEmbeddedMemberByTag(uint32_t tag) const;
  COrbMember* getEmbeddedMemberByName(const char* name) const;
  // The index-th tagged member's tag; members with the system tag are skipped.
  uint32_t getEmbeddedTag(uint32_t& index) const;
  uint16_t getEmbeddedTagDataType(uint32_t tag) const;
  uint8_t getEmbeddedTagType(uint32_t tag) const;
  const char* getEmbeddedTagName(uint32_t tag) const;
  bool getEmbeddedTagName(uint32_t tag, COrbString& name) const;
  bool removeEmbeddedMemberByTag(uint32_t tag);
  COrbMember* getValuedMemberByTag(uint32_t tag) const;
  bool getEmbeddedValue(const void* data, uint32_t tag, uint8_t type, void* out) const;

  void lockAll(const void* data);
  void unlockAll(const void* data);

 private:
  // The member for a tag, moved to the front of the valued list.
  COrbMember* findValued(uint32_t tag) const;
  void* shifted(const void* data) const { return valueAddress(data); }
  // Builds the layout for the form; null when a member is not plain.
  std::unique_ptr<COrbPlainLayout> makePlainLayout(const COrbPlainLayout::Form& form) const;
  void forgetPlain();

  OrbDirectness fDirectness = kOrbDirectnessDefault;
  // Whether the members are plain: -1 not yet known; and whether the record is read
  // through its layout (not by a subclass's own read). The layouts by form
  // (versions, wide marks), made when first read.
  mutable int8_t fPlain = -1;
  mutable bool fReadsPlain = false;
  mutable std::unique_ptr<COrbPlainLayout> fLayouts[4];
  COrbMember* fEmbedded;
  mutable COrbMember* fValued = nullptr;
};

// Frees a chain of members that no record holds.
void OrbDeleteMemberChain(COrbMember* first);

// Builds a class's own members, make(0) .. make(count - 1) chained in that order,
// and puts them in front of rest as JoinMembers does (rest null: a new record).
// When a make or the join fails, every member made is freed and the error passes
// on; rest stays the caller's.
template <class Make>
COrbRecordMember* OrbJoinNewMembers(int32_t count, Make&& make, COrbRecordMember* rest) {
  COrbMember* first = nullptr;
  COrbMember* last = nullptr;
  try {
    for (int32_t i = 0; i < count; ++i) {
      COrbMember* member = make(i);
      if (last == nullptr)
        first = member;
      else
        last->setNext(member);
      last = member;
    }
    return COrbRecordMember::JoinMembers(first, rest);
  } catch (...) {
    OrbDeleteMemberChain(first);
    throw;
  }
}
