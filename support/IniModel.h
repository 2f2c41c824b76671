#pragma once
// The in-memory form of an ini document, shared by the files of the ini
// library. Sections and items are held by pointer so that the names and values
// handed out to callers keep their address while the lists grow.
//
// Every name is also indexed: the document maps each section name, and each
// section of more than a few items each key, to the first of that name in file
// order, under the document's comparison (ini::NameIndex over the names the
// lists hold). Lookups, and reading a file whose sections merge, therefore
// cost the same per name at any size. Only the functions below
// change the lists or a name in them, so the indexes always agree with them.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/IniDoc.h"
#include "support/IniNameIndex.h"


struct IniItem {
  std::string key;    // without surrounding white space
  std::string value;  // without surrounding white space and enclosing quotes
  int32_t line = -1;  // 1-based line read from; -1 when added by the program
  char quote = 0;     // 0, '"' or '\'': written back between two of them
};

struct IniSection {
  std::string name;  // without surrounding white space
  std::vector<std::unique_ptr<IniItem>> items;
  // First item of each key, once the section holds more than a few (before,
  // its items are searched in order).
  std::unique_ptr<ini::NameIndex<IniItem>> index;
  bool duplicateKeys = false;  // some key stands more than once (indexed sections)
  int32_t headerLine = -1;  // -1 when created by a put, and for "(null)"
};

// The names the indexes key on.
inline std::string_view NameOf(const IniItem& item) { return item.key; }
inline std::string_view NameOf(const IniSection& section) { return section.name; }

struct IniDoc {
  std::vector<std::unique_ptr<IniSection>> sections;
  ini::NameIndex<IniSection> index;  // first section of each name
  bool duplicateSections = false;  // some name stands more than once
  IniSection* cached = nullptr;  // last section found by name, or null
  int32_t mergeDuplicates = 1;
  int32_t caseSensitive = 0;
  int32_t lastItemLine = -1;
  std::vector<char> scratch = std::vector<char>(256);  // holds IniDoc_GetString results
  int32_t lineWidth = 80;
  int32_t breakChar = 0;
  int32_t writeFlags = 0x2E;
  int32_t readFlags = kIniReadDoubleQuotes;
  int32_t firstBadLine = -1;
  std::string path;    // file last read or written
  int64_t mtime = 0;   // its st_mtime seconds then
};

namespace ini {

// The pseudo-section holding items that stand before the first header.
inline constexpr std::string_view kNullSection = "(null)";

// A key whose first " Line" is followed by digits up to its end names one
// piece of a value written in pieces; the piece numbered 1 starts a run.
struct PieceTail {
  bool present = false;
  bool first = false;
  std::string_view prefix;  // the key before " Line"
};
PieceTail ParsePieceTail(std::string_view key);

// The document's name comparison (NameEqual).
bool NamesEqual(const IniDoc& doc, std::string_view a, std::string_view b);

// The cached section when its name matches, else the first section of that
// name, which becomes the cached one; null when there is none.
IniSection* FindSection(IniDoc& doc, std::string_view name);
// First item of `section` whose key matches, or null.
IniItem* FindItem(const IniDoc& doc, const IniSection& section, std::string_view key);

// Append a new section or item at the end of its list; the index keeps the
// first of a name.
IniSection* AppendSection(IniDoc& doc, std::string_view name);
IniItem* AppendItem(const IniDoc& doc, IniSection& section, std::string_view key);
// Makes room in the section index for `sections` names without growing it.
void ReserveSections(IniDoc& doc, size_t sections);
// Remove one section or item (which must be in its list).
void RemoveSection(IniDoc& doc, const IniSection* section);
void RemoveItem(const IniDoc& doc, IniSection& section, const IniItem* item);
// Index again after names changed in place, or the comparison did.
void IndexSection(const IniDoc& doc, IniSection& section);
void IndexDocument(IniDoc& doc);

}  // namespace ini
