#pragma once
// COrbFormat: the layout rules of a database file (sizes of IDs, tags and marks, the
// shape of class entries and orders, feature flags). Every stream reads by one
// format and writes by another. The stored record (14 bytes in the file's form)
// carries only some fields; the header carries the mark size itself.
// COrbTagMap: pairs of old and new tags for reading files of older versions.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

class COrbStream;

constexpr uint32_t kOrbCurrentFormatVersion = 0x600;
// The file header every database file starts with; no record lies inside it.
constexpr uint32_t kOrbHeaderLength = 256;

class COrbTagMap {
 public:
  // Pairs {old, new}, ended by a pair whose old tag is 'null'.
  explicit COrbTagMap(const uint32_t (*pairs)[2]);
  // The new tag of the first pair whose old tag equals the tag; else the tag.
  uint32_t old2New(uint32_t tag) const;
  // The old identity tag 'ID  ' is the ID tag 0x5AC10000 today; New2Old reverses it.
  static uint32_t Old2New(uint32_t tag);
  static uint32_t New2Old(uint32_t tag);

 private:
  std::vector<std::pair<uint32_t, uint32_t>> fPairs;
};

class COrbFormat {
 public:
  COrbFormat(uint32_t userFormat, uint32_t version, bool versions, bool useSetClassID,
             bool useSetTag, bool useSetObjClassID, int32_t classEntrySize,
             uint16_t maxIndexCount, int32_t markSize, int32_t idSize, int32_t tagSize);
  virtual ~COrbFormat() = default;

  // The stored record, read and written with the system tag.
  virtual void readObject(COrbStream* stream);
  // Whether the sizes a record read from a file carries are the ones this engine
  // writes for every version (header 256, 8 indices, IDs and tags of 4 bytes,
  // class entries of 16): they size headers, class entries and records, and no
  // other layout is read.
  bool hasWrittenSizes() const;
  virtual void writeObject(COrbStream* stream);
  // 6 when this format is newer (version, then user format), 2 when both are equal,
  // 1 otherwise.
  virtual int32_t compareClasses(const COrbFormat* other) const;
  virtual int32_t compareIndices(const COrbFormat*) const { return 2; }

  uint32_t getUserFormat() const { return fUserFormat; }
  uint32_t getVersion() const { return fVersion; }
  bool getUseFruitCount() const { return fUseFruitCount; }
  bool getUseSetClassID() const { return fUseSetClassID; }
  bool getUseSetTag() const { return fUseSetTag; }
  bool getUseSetObjClassID() const { return fUseSetObjClassID; }
  bool getVersions() const { return fVersions; }
  int32_t getClassEntrySize() const { return fClassEntrySize; }
  uint16_t getMaxIndexCount() const { return fMaxIndexCount; }
  int32_t getOrderTagCount() const { return fOrderTagCount; }
  int32_t getMarkSize() const { return fMarkSize; }
  void setMarkSize(int32_t size) { fMarkSize = size; }
  int32_t getIDSize() const { return fIDSize; }
  int32_t getTagSize() const { return fTagSize; }
  int32_t getStringEntrySize() const { return fStringEntrySize; }
  uint32_t getHeaderLength() const { return fHeaderLength; }
  const COrbTagMap* getTagMap() const { return fTagMap.get(); }
  void setTagMap(std::shared_ptr<const COrbTagMap> map) { fTagMap = std::move(map); }

  // The fruit-count flag that new formats take.
  static bool FUseFruitCount;

 private:
  uint32_t fUserFormat;
  uint32_t fVersion;
  bool fUseFruitCount;
  bool fUseSetClassID;
  bool fUseSetTag;
  bool fUseSetObjClassID;
  bool fVersions;
  int32_t fClassEntrySize;
  uint16_t fMaxIndexCount;
  int32_t fOrderTagCount = 4;
  int32_t fMarkSize;
  int32_t fIDSize;
  int32_t fTagSize;
  int32_t fStringEntrySize = 32;
  uint32_t fHeaderLength = 256;
  std::shared_ptr<const COrbTagMap> fTagMap;
};
