/*
 * Lets a field's member be wrapped so that some operations change while the rest pass straight
 * through. The base class forwards with the arguments untouched, and each subclass overrides just
 * the operations that touch storage or a database. Format members are chained through
 * setNextAlternative, and a call on the head picks one wrapped member for that call alone.
 * Transient members answer the storage calls themselves and leave the value calls to the wrapped
 * member. Ownership runs from wrapper to delegate and from each alternative to the next.
 */
#pragma once
// COrbDelegateMember: forwards every operation to the member it wraps (and owns).
// COrbFormatMember: one of a chain of alternatives, each wrapping the member that
//   stores a field in a range of user and engine formats; the stream's format (or a
//   database's output format) chooses the alternative. When none fits, FNoOp.
// COrbTransientMember: a field that lives only in memory: no length, nothing
//   stored, added or updated; values still reach the wrapped member.
// COrbTransientInitMember: a transient field that takes its default on every read.
#include "objectdb/schema/OrbRecordMember.h"

// Forwarding is written out per operation, so a new virtual operation on the member classes needs
// its own line here, or the wrapper would answer with the base behaviour instead of the
// delegate's.
class COrbDelegateMember : public COrbComplexMember {
 public:
  explicit COrbDelegateMember(COrbMember* delegate);
  ~COrbDelegateMember() override;

  uint16_t getDataType() const override { return fDelegate->getDataType(); }
  bool getDefaultValue(uint8_t type, void* out) const override {
    return fDelegate->getDefaultValue(type, out);
  }
  const void* getDefaultValuePtr() const override { return fDelegate->getDefaultValuePtr(); }
  int32_t getFileLength(const void* data, const COrbFormat* format) const override {
    return fDelegate->getFileLength(data, format);
  }
  bool getValue(const void* data, uint8_t type, void* out) const override {
    return fDelegate->getValue(data, type, out);
  }
  void* getValuePtr(const void* data, uint8_t type) override {
    return fDelegate->getValuePtr(data, type);
  }
  bool isDifferentValue(void* data, uint8_t type, const void* value) const override {
    return fDelegate->isDifferentValue(data, type, value);
  }
  bool isEqual(const void* data, const void* other) const override {
    return fDelegate->isEqual(data, other);
  }
  void resetValue(void* data, COrbParent* parent) override { fDelegate->resetValue(data, parent); }
  bool setDifferentValue(void* data, uint8_t type, const void* value) override {
    return fDelegate->setDifferentValue(data, type, value);
  }
  bool setValue(void* data, uint8_t type, const void* value) override {
    return fDelegate->setValue(data, type, value);
  }
  bool commit(const void* data, COrbContainerStream* stream, bool force, bool compact,
              bool third) override {
    return fDelegate->commit(data, stream, force, compact, third);
  }
  void readObject(void* data, COrbStream* stream, COrbPersistBase* object) override {
    fDelegate->readObject(data, stream, object);
  }
  void writeObject(const void* data, COrbStream* stream) override {
    fDelegate->writeObject(data, stream);
  }
  bool adopt(void* data, COrbPersistBase* child, COrbPersistBase* parent) override {
    return fDelegate->adopt(data, child, parent);
  }
  uint32_t doUntil(COrbSwizzler& found, void* data, OrbDoUntilFunction function, void* cookie,
                   bool flag, int32_t count) override {
    return fDelegate->doUntil(found, data, function, cookie, flag, count);
  }
  void getRelative(COrbSwizzler& out, const void* data, COrbPersistBase* object) const override {
    fDelegate->getRelative(out, data, object);
  }
  int32_t getRelativeCount(const void* data, COrbPersistBase* object) const override {
    return fDelegate->getRelativeCount(data, object);
  }
  bool orphan(void* data, COrbPersistBase* object, COrbPersistBase* relative, bool reset) override {
    return fDelegate->orphan(data, object, relative, reset);
  }
  void add(void* data, COrbDatabase* database, COrbPersistBase* object) override {
    fDelegate->add(data, database, object);
  }
  void fill(void* data, COrbParent* parent, const COrbPersistBase* source) override {
    fDelegate->fill(data, parent, source);
  }
  void remove(void* data, COrbPersistBase* object, COrbDatabase* database) override {
    fDelegate->remove(data, object, database);
  }
  bool revert(void* data) override { return fDelegate->revert(data); }
  void update(void* data, COrbParent* parent, const COrbPersistBase* source) override {
    fDelegate->update(data, parent, source);
  }
  void convert(void* data, COrbFormat* from, COrbFormat* to) override {
    fDelegate->convert(data, from, to);
  }
  bool purge(const void* data, int32_t* amount) const override {
    return fDelegate->purge(data, amount);
  }
  COrbComplexMember* getComplexMembers() const override;
  // Links both the delegate and the wrapped member.
  COrbMember* setNext(COrbMember* next) override;
  // Resolved through fComplex, so it is null when the delegate has no complex members.
  COrbComplexMember* getComplex() override;
  void lock(const void* data) override { fDelegate->lock(data); }
  void unlock(const void* data) override { fDelegate->unlock(data); }
  void construct(const void* data, COrbPersistBase* object) override;

  // The wrapper stays the owner; the pointer is good only as long as the wrapper lives.
  COrbMember* getDelegate() const { return fDelegate; }

 private:
  // Owned: set once by the constructor and deleted by the destructor.
  COrbMember* fDelegate;
  // The delegate's getComplexMembers() answer, cached at construction; null for a delegate without
  // one. The destructor does not delete it.
  COrbComplexMember* fComplex;
};

// Only the operations overridden here look at the format. Those inherited, such as getValue,
// resetValue, fill, purge and convert, go to this object's own delegate and ignore the other
// alternatives, so the head's delegate must suit the field in memory whatever format is in use.
class COrbFormatMember : public COrbDelegateMember {
 public:
  COrbFormatMember(COrbMember* delegate, uint32_t lowUser, uint32_t highUser,
                   uint32_t lowEngine, uint32_t highEngine);
  ~COrbFormatMember() override;

  // Measures with the member chosen by the given format, the same choice writeObject makes from
  // the stream's write format; length and bytes written agree only if both see the same format.
  int32_t getFileLength(const void* data, const COrbFormat* format) const override;
  bool commit(const void* data, COrbContainerStream* stream, bool force, bool compact,
              bool third) override;
  void readObject(void* data, COrbStream* stream, COrbPersistBase* object) override;
  void writeObject(const void* data, COrbStream* stream) override;
  void add(void* data, COrbDatabase* database, COrbPersistBase* object) override;
  void remove(void* data, COrbPersistBase* object, COrbDatabase* database) override;
  void update(void* data, COrbParent* parent, const COrbPersistBase* source) override;

  // The member of the first alternative whose ranges hold both formats; FNoOp else.
  COrbMember* getMember(uint32_t userFormat, uint32_t engineFormat) const;
  COrbMember* getMemberByFormat(const COrbFormat* format) const;
  // Both bounds are inclusive and unchecked: with low 5 and high 4 no engine format fits, and the
  // search moves on to the next alternative.
  void setOrbFormats(uint32_t low, uint32_t high) {
    fMinEngine = low;
    fMaxEngine = high;
  }
  void setUserFormats(uint32_t low, uint32_t high) {
    fMinUser = low;
    fMaxUser = high;
  }
  uint32_t getMinOrbFormat() const { return fMinEngine; }
  uint32_t getMaxOrbFormat() const { return fMaxEngine; }
  uint32_t getMinUserFormat() const { return fMinUser; }
  uint32_t getMaxUserFormat() const { return fMaxUser; }
  COrbFormatMember* getNextAlternative() const { return fNextAlternative; }
  // Hands next over to this object, whose destructor deletes it. An earlier link is overwritten
  // without being deleted, so append at the end of the chain. The chain must not loop, because
  // getMember walks it until null.
  void setNextAlternative(COrbFormatMember* next) { fNextAlternative = next; }

  // Reads, writes and measures nothing.
  static COrbMember& FNoOp;

 private:
  // The constructor takes the user range first, while the fields start with the engine range; mind
  // the order when adding a bound.
  uint32_t fMinEngine;
  uint32_t fMaxEngine;
  uint32_t fMinUser;
  uint32_t fMaxUser;
  // Owned; null ends the chain, and a search that gets there yields FNoOp.
  COrbFormatMember* fNextAlternative = nullptr;
};

// Inherited operations still reach the wrapped member, among them fill, revert, purge, adopt,
// orphan and resetValue, so the field behaves normally in memory.
class COrbTransientMember : public COrbDelegateMember {
 public:
  using COrbDelegateMember::COrbDelegateMember;

  // Length, reading and writing must agree: 0 bytes measured, none written and none consumed, or
  // the fields after this one would be read from the wrong place.
  int32_t getFileLength(const void*, const COrbFormat*) const override { return 0; }
  bool commit(const void*, COrbContainerStream*, bool, bool, bool) override { return false; }
  void readObject(void*, COrbStream*, COrbPersistBase*) override {}
  void writeObject(const void*, COrbStream*) override {}
  // The wrapped member's add and remove are both skipped, so any effect they have on a database
  // stays balanced.
  void add(void*, COrbDatabase*, COrbPersistBase*) override {}
  void remove(void*, COrbPersistBase*, COrbDatabase*) override {}
  void update(void*, COrbParent*, const COrbPersistBase*) override {}
  // With no stored form there is nothing to carry from one format to another.
  void convert(void*, COrbFormat*, COrbFormat*) override {}
  // Stores nothing; plain when purging the wrapped member frees nothing.
  bool addPlainStep(COrbPlainLayout& layout, const COrbPlainLayout::Form& form) const override;
};

// Inherits addPlainStep, whose exact type check answers false here: the reset on reading has to
// run and cannot be left out of a layout.
class COrbTransientInitMember : public COrbTransientMember {
 public:
  using COrbTransientMember::COrbTransientMember;
  // Without this override a read would leave the field holding whatever it held before.
  void readObject(void* data, COrbStream*, COrbPersistBase* object) override;
};
