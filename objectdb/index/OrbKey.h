#pragma once
// Search keys. A key compares itself with a target, either a persistent object
// (index < 0) or entry `index` of an index node, and answers a match code; it also
// stores a position code that steers a binary search: 1 the target lies before the
// wanted range, 2 inside it, 4 after it, 0 no usable relation.
//
//   COrbKeyBase > COrbKey > COrbTypeKey (typed, string, ID keys)
//                         > COrbObjectKey
//                         > COrbComplexKeyBase > COrbAndKey > COrbRangeKey
//                                              > COrbOrKey
//                         > COrbReverseKey
//
// Keys are counted objects held by TOrbSwizzler<COrbKey>. The terms of a compound
// key form a chain through their next references; the key owns its first term and
// each term owns its successor. Chains are released one term at a time, never by
// recursion, so a key read from a file cannot exhaust the stack by its length.
#include <cstdint>

#include "objectdb/schema/OrbClassIDs.h"
#include "objectdb/schema/OrbPersist.h"
#include "objectdb/schema/OrbSwizzler.h"

class COrbFormat;
class COrbStream;
class COrbKey;
struct COrbEntryKey;

// Key flag bits.
constexpr uint8_t kOrbKeyMatchAll = 0x01;
constexpr uint8_t kOrbKeyCaseSensitive = 0x02;
constexpr uint8_t kOrbKeyCaseConcerned = 0x04;
constexpr uint8_t kOrbKeyDeletable = 0x08;
constexpr uint8_t kOrbKeyFreeOnDestruct = 0x10;
constexpr uint8_t kOrbKeyOptimize = 0x20;  // compound keys; wide value on type keys
constexpr uint8_t kOrbKeyWildcard = 0x40;
constexpr uint8_t kOrbKeyLinear = 0x80;

// Operators: sets of the relation codes that count as a match.
constexpr int32_t kOrbOpLess = 1;
constexpr int32_t kOrbOpEqual = 2;
constexpr int32_t kOrbOpLessEqual = 3;
constexpr int32_t kOrbOpGreater = 4;
constexpr int32_t kOrbOpNotEqual = 5;
constexpr int32_t kOrbOpGreaterEqual = 6;
constexpr int32_t kOrbOpAny = 7;

constexpr uint32_t kOrbKeyValueTag = OrbFourCC("obj2");

// Applies an operator to a raw relation: 2 when they share a bit; otherwise the side
// on which the target lies, so an unsatisfied key still steers a search.
constexpr int32_t OrbCompareOperation(int32_t op, int32_t relation) {
  if ((relation & op) != 0) return 2;
  if ((op & 2) != 0) return relation;
  return (op & 1) != 0 ? 4 : 1;
}

class COrbKeyBase : public COrbRefCnt {
 public:
  COrbKeyBase() = default;
  // Flags, tag, operator and hash; no next term, no uses.
  COrbKeyBase(const COrbKeyBase& other);
  ~COrbKeyBase() override;

  virtual COrbKey* clone() const = 0;
  // The value converted to a data type; non-zero on success. Keys without a value: 0.
  virtual int32_t getValue(uint16_t /*dataType*/, void* /*out*/) const { return 0; }
  virtual void setTag(uint32_t tag) { fTag = tag; }
  virtual int32_t setValue(uint16_t /*dataType*/, const void* /*value*/) { return 0; }
  // A new empty key of the same class.
  virtual COrbKey* getAnother() const { return nullptr; }
  virtual COrbKey* getFirstLeafTerm();
  virtual uint32_t getHashValue() { return fHash; }
  virtual const void* getValuePtr(uint16_t dataType) const = 0;
  virtual bool isOrderReversed() const { return false; }
  // Space reserved for the key's record.
  virtual int32_t getFileLength(const COrbFormat* format) const;
  // Takes the tag and operator of the record header, then reads the key's body.
  virtual void readObject(COrbStream* stream, uint32_t tag, int32_t op, uint32_t listTag);
  virtual void writeObject(COrbStream* /*stream*/, uint32_t /*listTag*/) const {}
  // Answers the match code and stores the position code.
  virtual int32_t compare(COrbPersistBase* target, int32_t index, int32_t& position) = 0;
  // Fills the form typed leaves compare the key in (OrbEntryKey.h); false for a key
  // of any other form.
  virtual bool aimEntryKey(COrbEntryKey& /*aimed*/) const { return false; }

  uint8_t getFlags() const { return fFlags; }
  void setFlags(uint8_t flags) { fFlags = flags; }
  bool isMatchingAll() const { return (fFlags & kOrbKeyMatchAll) != 0; }
  void setMatchAll(bool on) { setFlag(kOrbKeyMatchAll, on); }
  bool isCaseSensitive() const { return (fFlags & kOrbKeyCaseSensitive) != 0; }
  void setCaseSensitive(bool on) { setFlag(kOrbKeyCaseSensitive, on); }
  bool canOptimize() const { return (fFlags & kOrbKeyOptimize) != 0; }
  void setOptimize(bool on) { setFlag(kOrbKeyOptimize, on); }
  bool isLinear() const { return (fFlags & kOrbKeyLinear) != 0; }
  void setLinear(bool on) { setFlag(kOrbKeyLinear, on); }
  uint32_t getTag() const { return fTag; }
  int32_t getOperator() const { return fOperator; }
  void setOperator(int32_t op) { fOperator = op; }
  COrbKey* getNext() const { return fNext.getObject(); }
  TOrbSwizzler<COrbKey>& nextRef() { return fNext; }

  // A new key of a key class (with its tag and operator), its value set from a value
  // of the class's base type; answers the value's setValue result, or 0 when no key
  // or no value was given (then result holds the key, if one was made).
  static int32_t GetByClassID(TOrbSwizzler<COrbKey>& result, int32_t keyClassID, uint32_t tag,
                              const void* value, int32_t op);
  // Reads one key record: class ID, operator, tag, then the body inside a counted
  // list. Only the engine's key classes are built; an unknown class ID or nesting
  // deeper than kMaxKeyDepth is a data error (-84).
  static void ReadKey(COrbStream* stream, TOrbSwizzler<COrbKey>& result, uint32_t listTag);
  static constexpr int32_t kMaxKeyDepth = 8;

 protected:
  void setFlag(uint8_t bit, bool on) { fFlags = on ? uint8_t(fFlags | bit) : uint8_t(fFlags & ~bit); }
  uint32_t fHash = 0;

 private:
  uint8_t fFlags = kOrbKeyCaseSensitive | kOrbKeyDeletable;
  uint32_t fTag = kOrbSystemTag;
  int32_t fOperator = kOrbOpEqual;
  TOrbSwizzler<COrbKey> fNext;
};

class COrbKey : public COrbKeyBase {
 public:
  int32_t getClassID() const override { return kOrbKeyClassID; }
};

// Drops a chain of terms one by one. A term that someone else still holds keeps the
// rest of its chain, which its holder releases later.
void OrbReleaseKeyChain(TOrbSwizzler<COrbKey>& first);

// A key on the value of one attribute. Its record starts with the match-all byte.
class COrbTypeKey : public COrbKey {
 public:
  explicit COrbTypeKey(uint32_t tag = kOrbSystemTag);
  COrbTypeKey(const COrbTypeKey& other) = default;
  int32_t getFileLength(const COrbFormat* format) const override;
  void readObject(COrbStream* stream, uint32_t tag, int32_t op, uint32_t listTag) override;

 protected:
  // The match-all byte of the record: the flag, or operator 7.
  bool storesNoValue() const { return isMatchingAll() || getOperator() == kOrbOpAny; }
};

// Matches exactly one object; other objects are ordered by address.
class COrbObjectKey : public COrbKey {
 public:
  explicit COrbObjectKey(COrbRefCntID* object = nullptr);
  int32_t getClassID() const override { return kOrbObjectKeyClassID; }
  COrbKey* clone() const override { return new COrbObjectKey(*this); }
  COrbKey* getAnother() const override { return new COrbObjectKey(); }
  const void* getValuePtr(uint16_t) const override { return fObject.getObject(); }
  int32_t compare(COrbPersistBase* target, int32_t index, int32_t& position) override;
  COrbRefCntID* getObject() const { return fObject.getObject(); }
  void setObject(COrbRefCntID* object) { fObject.assign(object); }

 private:
  TOrbSwizzler<COrbRefCntID> fObject;
};

// Matches the objects of one class (with its subclasses when deep), whatever the
// operator. Its class ID is the class it matches; it has no stored form.
class COrbClassKey : public COrbKey {
 public:
  explicit COrbClassKey(int32_t classID = 0, bool deep = false);
  int32_t getClassID() const override { return fClassID; }
  COrbKey* clone() const override { return new COrbClassKey(*this); }
  COrbKey* getAnother() const override { return new COrbClassKey(); }
  // A Long is the class ID itself; other types are converted.
  int32_t setValue(uint16_t dataType, const void* value) override;
  const void* getValuePtr(uint16_t) const override { return &fClassID; }
  // Match and position are both 2 for a matching class (or match-all), else 0.
  int32_t compare(COrbPersistBase* target, int32_t index, int32_t& position) override;
  bool isDeeply() const { return fDeep; }
  void setDeeply(bool deep) { fDeep = deep; }
  static void New(COrbSwizzler& ref) { ref.assign(new COrbClassKey()); }

 private:
  int32_t fClassID;
  bool fDeep;
};

// A key made of a chain of terms.
class COrbComplexKeyBase : public COrbKey {
 public:
  COrbComplexKeyBase();
  // Clones every term into a new chain in the same order.
  COrbComplexKeyBase(const COrbComplexKeyBase& other);
  ~COrbComplexKeyBase() override;

  COrbKey* getFirstLeafTerm() override;
  int32_t getFileLength(const COrbFormat* format) const override;
  void readObject(COrbStream* stream, uint32_t tag, int32_t op, uint32_t listTag) override;
  const void* getValuePtr(uint16_t) const override { return nullptr; }

  // Inserts so that the term becomes the one at offset; -1 or an offset at or beyond
  // the count appends.
  void addTerm(COrbKey* term, int32_t offset);
  // The first term for offsets up to 0; null beyond the chain.
  COrbKey* getTermAtOffset(int32_t offset) const;
  COrbKey* getTerm(uint32_t tag) const;
  void removeTermAtOffset(int32_t offset);
  void swapTerms(int32_t a, int32_t b);
  int16_t getTermCount() const { return fTermCount; }

 protected:
  // The terms' records in a counted list, then the optimize flag.
  void writeTerms(COrbStream* stream, uint32_t listTag) const;

 private:
  int16_t fTermCount = 0;
  TOrbSwizzler<COrbKey> fFirst;
};

// Every term must match; the first concat-count terms (at least one) give the
// position, as one concatenated sort key.
class COrbAndKey : public COrbComplexKeyBase {
 public:
  COrbAndKey();
  COrbAndKey(const COrbAndKey& other) = default;
  int32_t getClassID() const override { return kOrbAndKeyClassID; }
  COrbKey* clone() const override { return new COrbAndKey(*this); }
  COrbKey* getAnother() const override { return new COrbAndKey(); }
  void writeObject(COrbStream* stream, uint32_t listTag) const override;
  int32_t compare(COrbPersistBase* target, int32_t index, int32_t& position) override;
  // Two terms, a key of one of the common fixed-width types then an ID key (those
  // classes exactly), aim; a subclass does not.
  bool aimEntryKey(COrbEntryKey& aimed) const override;
  int16_t getConcatCount() const { return fConcatCount; }
  void setConcatCount(int16_t count) { fConcatCount = count; }

 private:
  int16_t fConcatCount = 0;
};

// Lower bound (operator 6) and upper bound (operator 3); either may be missing.
class COrbRangeKey : public COrbAndKey {
 public:
  COrbRangeKey(COrbKey* lower = nullptr, COrbKey* upper = nullptr);
  COrbRangeKey(const COrbRangeKey& other) = default;
  int32_t getClassID() const override { return kOrbRangeKeyClassID; }
  COrbKey* clone() const override { return new COrbRangeKey(*this); }
  COrbKey* getAnother() const override { return new COrbRangeKey(); }
  void writeObject(COrbStream* stream, uint32_t listTag) const override;
};

// Some term must match; the first term gives the position.
class COrbOrKey : public COrbComplexKeyBase {
 public:
  COrbOrKey();
  COrbOrKey(const COrbOrKey& other) = default;
  int32_t getClassID() const override { return kOrbOrKeyClassID; }
  COrbKey* clone() const override { return new COrbOrKey(*this); }
  COrbKey* getAnother() const override { return new COrbOrKey(); }
  void writeObject(COrbStream* stream, uint32_t listTag) const override;
  int32_t compare(COrbPersistBase* target, int32_t index, int32_t& position) override;
};

// The inner key with the sides 1 and 4 exchanged: walks an index backwards.
class COrbReverseKey : public COrbKey {
 public:
  COrbReverseKey();
  COrbReverseKey(const COrbReverseKey& other);
  ~COrbReverseKey() override;
  int32_t getClassID() const override { return kOrbReverseKeyClassID; }
  COrbKey* clone() const override { return new COrbReverseKey(*this); }
  COrbKey* getAnother() const override { return new COrbReverseKey(); }
  void setTag(uint32_t tag) override;
  const void* getValuePtr(uint16_t dataType) const override;
  bool isOrderReversed() const override { return true; }
  int32_t getFileLength(const COrbFormat* format) const override;
  void readObject(COrbStream* stream, uint32_t tag, int32_t op, uint32_t listTag) override;
  void writeObject(COrbStream* stream, uint32_t listTag) const override;
  int32_t compare(COrbPersistBase* target, int32_t index, int32_t& position) override;

  // Takes the inner key with its flags 0 to 2, operator and tag.
  void setKey(COrbKey* inner);
  COrbKey* getKey() const { return fInner.getObject(); }

 private:
  TOrbSwizzler<COrbKey> fInner;
};
