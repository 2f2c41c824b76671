#pragma once
// Texts of any length held in blobs. EOrbString's bytes are the characters and one
// zero byte; EOrbUnicode's are 4-byte wide characters in the machine's byte order
// and one 4-byte zero. The length counts the terminator. The empty text has length
// 0 and no bytes, never a lone terminator. On the database file both are stored as
// blobs; a filter stream carries them in its own text form.
//
// Comparisons load the bytes when needed and treat a stored text as ending at its
// first terminator within its length.
#include <cstdint>
#include <string_view>

#include "objectdb/blob/OrbBlob.h"

// A text value held in a blob; Char is char or wchar_t.
template <class Char>
class TOrbBlobText : public EOrbBlob {
 public:
  using EOrbBlob::EOrbBlob;

  // The text, empty when there is none; valid until the value changes.
  std::basic_string_view<Char> text();
  // Replaces the text (null or empty: the empty value).
  void setText(const Char* text);
  bool isEmpty() const { return getLength() == 0; }

  // On a filter stream: the filter's blob-string form; elsewhere as a blob.
  void readObject(COrbStream* stream, uint32_t tag);
  void writeObject(COrbStream* stream, uint32_t tag);

  bool operator==(const TOrbBlobText& other) const;
  bool operator!=(const TOrbBlobText& other) const;
  bool operator<(const TOrbBlobText& other) const;
  bool operator<=(const TOrbBlobText& other) const;
  bool operator>(const TOrbBlobText& other) const;
  bool operator>=(const TOrbBlobText& other) const;
  // A null or empty text equals exactly the empty value.
  bool operator==(const Char* other) const;

 private:
  // Both texts (loaded), with the values in progress and their owners busy.
  template <class Fn>
  bool compare(const TOrbBlobText& other, Fn fn) const;
};

using EOrbString = TOrbBlobText<char>;
using EOrbUnicode = TOrbBlobText<wchar_t>;

// Joins two texts given with lengths (bytes for the wide form) into a new buffer
// (std::malloc) with a terminator; total receives the joined length without it.
// Null with total 0 when both parts are empty; allocation failure throws 12.
char* OrbConcatStrings(const char* a, int32_t lengthA, const char* b, int32_t lengthB, int32_t& total);
wchar_t* OrbConcatUnicode(const wchar_t* a, int32_t lengthA, const wchar_t* b, int32_t lengthB,
                          int32_t& total);

// Process-wide empty values.
extern const EOrbString kOrbEmptyBlobString;
extern const EOrbUnicode kOrbEmptyBlobUnicode;
