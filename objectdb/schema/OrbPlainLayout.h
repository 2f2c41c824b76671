#pragma once
// COrbPlainLayout: how one record layout reads from its stored bytes in one pass,
// for records whose every member is plain: a field of fixed width (or nothing) that
// a read copies from the record's bytes in the file's byte order, and that has
// nothing to give back when its object is purged. Such a record is decoded by
// walking a flat list of steps instead of asking each member, through the stream,
// for each value: making an object is most of a walk over a class's objects.
//
// What stays true: a layout reads exactly the bytes, and leaves exactly the values,
// that the members' own readObject calls would on a container stream of the format
// it was made for; each member says itself whether, and how, it is plain
// (COrbMember::addPlainStep), and any other member leaves its record without a
// layout, read member by member as before. A layout depends on the format only
// through whether it carries versions and the size of a mark.
#include <cstdint>
#include <vector>

class COrbFormat;

class COrbPlainLayout {
 public:
  enum Kind : uint8_t {
    kSkip,   // stored bytes read and dropped (a member without storage)
    kByte,   // one byte as it is
    kBool,   // one byte, any non-zero value read as 1
    kBE16,   // big-endian 16-bit number
    kBE32,   // big-endian 32-bit number (or float's bits)
    kBE64,   // big-endian 64-bit number (or double's bits)
    kBytes,  // bytes copied as they are
    kOne32,  // no stored bytes: a 32-bit 1 is stored (a version the format omits)
  };

  // What the format changes in a plain member's stored form.
  struct Form {
    bool versions;   // the record carries its object's version
    bool wideMarks;  // a mark is followed by 4 bytes that carry nothing
  };
  static Form FormOf(const COrbFormat* format);

  // Appends a step that reads length stored bytes (none for kOne32) into the field
  // at offset of the object's memory; a negative offset only skips them.
  void add(Kind kind, int32_t offset, uint32_t length);
  // The stored bytes that the steps read.
  uint32_t getLength() const { return fLength; }
  // Reads the record's bytes (getLength() of them) into the object's memory.
  void decode(const unsigned char* bytes, void* object) const;
  // Whether two objects' memories hold the same bytes in every field the steps fill.
  bool sameFields(const void* a, const void* b) const;
  // Whether every step reads a big-endian 32-bit number into a field; such members
  // write exactly those numbers back, in order, and nothing else.
  bool isAllWords() const { return fAllWords; }
  // The fields as the steps read them, stored (isAllWords only): getLength() bytes.
  void encodeWords(const void* object, unsigned char* bytes) const;

 private:
  struct Step {
    int32_t offset;
    uint16_t length;
    Kind kind;
  };
  std::vector<Step> fSteps;
  uint32_t fLength = 0;
  // Every step reads a 32-bit number into a field (the common record of numbers):
  // decoded without asking each step its kind.
  bool fAllWords = true;
};
