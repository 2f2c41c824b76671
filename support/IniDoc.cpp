// Documents: life cycle, settings, structure queries, gets and puts.
#include "support/IniDoc.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "support/IniModel.h"
#include "support/IniText.h"

namespace {

// A string_view must not be built from a null pointer, so null becomes an empty view.
// IniDoc_SetValue then refuses a null section or key as an empty name and stores a null text as an
// empty value.
std::string_view View(const char* text) { return text != nullptr ? text : std::string_view(); }

IniSection* LookupSection(IniDoc* doc, const char* section) {
  return section != nullptr ? ini::FindSection(*doc, section) : nullptr;
}

// A null argument, a missing section and a missing key all give null, so callers cannot tell them
// apart. Unlike LookupValue, this leaves lastItemLine alone.
IniItem* LookupItem(IniDoc* doc, const char* section, const char* key) {
  IniSection* found = LookupSection(doc, section);
  return found != nullptr && key != nullptr ? ini::FindItem(*doc, *found, key) : nullptr;
}

// A lookup for a value: a hit records its line as the last item line.
IniItem* LookupValue(IniDoc* doc, const char* section, const char* key) {
  // A miss keeps the line of the previous hit.
  IniItem* item = LookupItem(doc, section, key);
  if (item != nullptr) doc->lastItemLine = item->line;
  return item;
}

// The n-th (1-based) element of a list, or null.
template <class T>
T* Nth(const std::vector<std::unique_ptr<T>>& list, int32_t n) {
  // The test for n < 1 comes first because 0 would pass the size test and then wrap to a huge
  // index. With three elements, n = 3 gives list[2] and n = 4 gives null.
  if (n < 1 || static_cast<size_t>(n) > list.size()) return nullptr;
  return list[static_cast<size_t>(n) - 1].get();
}

// Either character alone counts, so a lone carriage return is refused just like a newline.
bool HasLineEnd(std::string_view text) { return text.find_first_of("\r\n") != text.npos; }

// True when a section of this name reads back as the same section. "(null)"
// is written without a header, so its items would join the section before.
bool IsWritableSectionName(std::string_view name) {
  // Both callers have already trimmed the name and refused an empty one.
  return !HasLineEnd(name) && name.find(']') == name.npos && name != ini::kNullSection;
}

// True when the item reads back as the same key and value: a key with a
// piece tail would be joined with its neighbours, and an unquoted value
// between quotes would lose them.
bool IsWritableItem(std::string_view key, std::string_view value, int32_t quote) {
  key = ini::Trim(key);
  // The length test keeps a single quote character from counting as its own pair. With quote 0 the
  // value 'a' is refused, while a lone ' passes; with a quote character given, 'a' passes too.
  const bool enclosed = value.size() > 1 && value.front() == value.back() &&
                        (value.front() == '"' || value.front() == '\'');
  return !HasLineEnd(key) && key.find('=') == key.npos && key.front() != '[' &&
         key.front() != ';' && !ini::ParsePieceTail(key).present && !HasLineEnd(value) &&
         (quote == 0 || quote == '"' || quote == '\'') && !(quote == 0 && enclosed);
}

// Copies `value` into a caller's buffer of `size` bytes, terminated.
int32_t CopyOut(std::string_view value, char* buffer, uint32_t size) {
  // Equality is refused as well, because the terminator needs a byte: a 4-byte value needs a size
  // of 5. Nothing is written on refusal, so the empty string the callers put there beforehand
  // remains.
  if (value.size() >= size) return kIniValueTooLong;
  std::memcpy(buffer, value.data(), value.size());
  buffer[value.size()] = '\0';
  return 1;
}

// A C-allocated copy, freed by the caller with free().
int32_t HeapCopy(std::string_view value, char** out) {
  // The extra byte also keeps the request above zero for an empty value, so a null result can only
  // mean failure. The out pointer is written on success only; callers clear it first.
  char* copy = static_cast<char*>(std::malloc(value.size() + 1));
  if (copy == nullptr) return kIniOutOfMemory;
  std::memcpy(copy, value.data(), value.size());
  copy[value.size()] = '\0';
  *out = copy;
  return 1;
}

// Interprets a stored value with `parse`, mapping malformed text to `error`.
template <class T, class Parse>
int32_t GetTyped(IniDoc* doc, const char* section, const char* key, T* value, Parse parse,
                 int32_t error) {
  // The line is recorded before the text is parsed, so after a malformed-value error
  // IniDoc_GetLastItemLine tells where the bad value stands.
  const IniItem* item = LookupValue(doc, section, key);
  if (item == nullptr) return 0;
  // Blank text counts as missing, so a caller can apply its default on 0 and treat a negative
  // result as a real mistake in the file.
  switch (parse(item->value, value)) {
    case ini::ParseResult::kOk: return 1;
    case ini::ParseResult::kBlank: return 0;
    case ini::ParseResult::kMalformed: break;
  }
  return error;
}

}  // namespace

IniDoc* IniDoc_Create(int32_t reserved) {
  if (reserved != 0) return nullptr;
  // Callers get results, not exceptions: running out of memory becomes null here and
  // kIniOutOfMemory where the functions below catch it.
  try {
    return new IniDoc;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void IniDoc_Destroy(IniDoc* doc) { delete doc; }

// Items already stored stay as they are, duplicates included; the flag matters when
// IniDoc_SetValue next looks for a key.
int32_t IniDoc_SetMergeDuplicates(IniDoc* doc, int32_t flag) {
  const int32_t previous = doc->mergeDuplicates;
  doc->mergeDuplicates = flag;
  return previous;
}

int32_t IniDoc_SetCaseSensitive(IniDoc* doc, int32_t flag) try {
  const int32_t previous = doc->caseSensitive;
  doc->caseSensitive = flag;
  // Only a switch between zero and nonzero needs new indexes, so going from 1 to 2 skips the work.
  // The flag is stored beforehand because IndexDocument receives nothing but the document.
  if ((previous != 0) != (flag != 0)) ini::IndexDocument(*doc);
  return previous;
} catch (const std::bad_alloc&) {
  // Without its indexes the document would answer wrongly: empty it instead.
  doc->sections.clear();
  doc->index.clear();
  // This may point at a section that was just destroyed, so it has to be cleared together with the
  // list. The new flag value stays in force for the emptied document.
  doc->cached = nullptr;
  return kIniOutOfMemory;
}

int32_t IniDoc_SetWriteLayout(IniDoc* doc, int32_t lineWidth, int32_t breakChar,
                              int32_t writeFlags) {
  // Checked before anything is stored, so a refused call leaves all three layout settings
  // unchanged.
  if (breakChar < 0 || breakChar >= 128) return kIniBadInt;
  doc->lineWidth = lineWidth;
  doc->breakChar = breakChar;
  doc->writeFlags = writeFlags;
  return 1;
}

// Content already in memory is not interpreted again. The result is 1, not the previous flags as
// with the merge and case setters.
int32_t IniDoc_SetReadFlags(IniDoc* doc, int32_t readFlags) {
  doc->readFlags = readFlags;
  return 1;
}

int32_t IniDoc_GetFirstBadLine(IniDoc* doc) { return doc->firstBadLine; }
int32_t IniDoc_GetLastItemLine(IniDoc* doc) { return doc->lastItemLine; }

int32_t IniDoc_SectionExists(IniDoc* doc, const char* section) {
  return LookupSection(doc, section) != nullptr ? 1 : 0;
}

// Goes through LookupItem, so a mere existence test does not move the line that
// IniDoc_GetLastItemLine reports.
int32_t IniDoc_ItemExists(IniDoc* doc, const char* section, const char* key) {
  return LookupItem(doc, section, key) != nullptr ? 1 : 0;
}

// Not found is -1 here and in IniDoc_GetItemLine, not the 0 used by most lookups.
int32_t IniDoc_GetSectionLine(IniDoc* doc, const char* section) {
  const IniSection* found = LookupSection(doc, section);
  return found != nullptr ? found->headerLine : -1;
}

int32_t IniDoc_GetItemLine(IniDoc* doc, const char* section, const char* key) {
  const IniItem* item = LookupItem(doc, section, key);
  return item != nullptr ? item->line : -1;
}

int32_t IniDoc_GetNumberOfSections(IniDoc* doc) {
  return static_cast<int32_t>(doc->sections.size());
}

int32_t IniDoc_GetNthSectionName(IniDoc* doc, int32_t n, const char** name) {
  IniSection* section = Nth(doc->sections, n);
  if (section == nullptr) return 0;
  // The section just named becomes the cached one, as a section newly made by IniDoc_SetValue
  // does. On a bad n both the cache and the caller's pointer are left alone.
  doc->cached = section;
  *name = section->name.c_str();
  return 1;
}

// An empty section and a missing one both give 0; IniDoc_SectionExists tells them apart.
int32_t IniDoc_GetNumberOfItems(IniDoc* doc, const char* section) {
  const IniSection* found = LookupSection(doc, section);
  return found != nullptr ? static_cast<int32_t>(found->items.size()) : 0;
}

// Items are counted by position, not looked up by key, so items that share a key can each be
// reached. The caller's pointer is written only when the result is 1.
int32_t IniDoc_GetNthItemName(IniDoc* doc, const char* section, int32_t n, const char** key) {
  const IniSection* found = LookupSection(doc, section);
  const IniItem* item = found != nullptr ? Nth(found->items, n) : nullptr;
  if (item == nullptr) return 0;
  *key = item->key.c_str();
  return 1;
}

int32_t IniDoc_GetNthItemValue(IniDoc* doc, const char* section, int32_t n, const char** value) {
  const IniSection* found = LookupSection(doc, section);
  // Access by position does not record the item's line, and the text is handed out as stored, with
  // escape sequences still in it.
  const IniItem* item = found != nullptr ? Nth(found->items, n) : nullptr;
  if (item == nullptr) return 0;
  *value = item->value.c_str();
  return 1;
}

int32_t IniDoc_GetRawString(IniDoc* doc, const char* section, const char* key,
                            const char** value) {
  // On a miss the caller's pointer becomes null instead of keeping its old value, unlike in the
  // functions that go by position.
  const IniItem* item = LookupValue(doc, section, key);
  *value = item != nullptr ? item->value.c_str() : nullptr;
  return item != nullptr ? 1 : 0;
}

int32_t IniDoc_GetRawStringIntoBuffer(IniDoc* doc, const char* section, const char* key,
                                      char* buffer, uint32_t size) {
  // A size of 0 must be refused before the next line writes a terminator. From then on the buffer
  // holds a valid string whatever the result.
  if (buffer == nullptr || size == 0) return kIniInvalid;
  buffer[0] = '\0';
  const IniItem* item = LookupValue(doc, section, key);
  return item != nullptr ? CopyOut(item->value, buffer, size) : 0;
}

int32_t IniDoc_GetRawStringCopy(IniDoc* doc, const char* section, const char* key,
                                char** value) {
  *value = nullptr;
  // The out pointer is already null at this point, so after 0 or kIniOutOfMemory the caller can
  // still pass it to free().
  const IniItem* item = LookupValue(doc, section, key);
  return item != nullptr ? HeapCopy(item->value, value) : 0;
}

int32_t IniDoc_GetString(IniDoc* doc, const char* section, const char* key,
                         const char** value) try {
  *value = nullptr;
  const IniItem* item = LookupValue(doc, section, key);
  if (item == nullptr) return 0;
  // Lookup and decoding finish before the scratch buffer is touched, so the section and key passed
  // in may themselves point into it from an earlier call.
  const std::string decoded = ini::Decode(item->value);
  const size_t needed = decoded.size() + 1;
  // Reuse the scratch buffer unless it is too small or far too large.
  if (doc->scratch.size() < needed || doc->scratch.size() > needed + 1024) {
    // An 11-byte need gets 256 bytes, which later serves texts of up to 255 bytes without a new
    // allocation. A 2000-byte buffer is replaced once the need falls below 976. If the allocation
    // fails, the old buffer stays.
    doc->scratch = std::vector<char>(std::max<size_t>(needed, 256));
  }
  // The count includes the terminator that c_str() supplies.
  std::memcpy(doc->scratch.data(), decoded.c_str(), needed);
  *value = doc->scratch.data();
  return 1;
} catch (const std::bad_alloc&) {
  return kIniOutOfMemory;
}

int32_t IniDoc_GetStringIntoBuffer(IniDoc* doc, const char* section, const char* key,
                                   char* buffer, uint32_t size) try {
  if (buffer == nullptr || size == 0) return kIniInvalid;
  buffer[0] = '\0';
  const IniItem* item = LookupValue(doc, section, key);
  // The size limit applies to the decoded text, not to the stored one. The temporary result of
  // Decode lives until CopyOut has returned.
  return item != nullptr ? CopyOut(ini::Decode(item->value), buffer, size) : 0;
} catch (const std::bad_alloc&) {
  return kIniOutOfMemory;
}

int32_t IniDoc_GetStringCopy(IniDoc* doc, const char* section, const char* key,
                             char** value) try {
  *value = nullptr;
  const IniItem* item = LookupValue(doc, section, key);
  // The copy has a block of its own, so later decoding calls, which reuse the scratch buffer, do
  // not disturb it.
  return item != nullptr ? HeapCopy(ini::Decode(item->value), value) : 0;
} catch (const std::bad_alloc&) {
  return kIniOutOfMemory;
}

// This getter and the next three differ only in the parser and the error code. They parse the
// stored text without decoding escape sequences.
int32_t IniDoc_GetBool(IniDoc* doc, const char* section, const char* key, int32_t* value) {
  return GetTyped(doc, section, key, value, ini::ParseBool, kIniBadBool);
}

int32_t IniDoc_GetInt(IniDoc* doc, const char* section, const char* key, int32_t* value) {
  return GetTyped(doc, section, key, value, ini::ParseInt32, kIniBadInt);
}

int32_t IniDoc_GetUInt(IniDoc* doc, const char* section, const char* key, uint32_t* value) {
  return GetTyped(doc, section, key, value, ini::ParseUInt32, kIniBadUInt);
}

int32_t IniDoc_GetDouble(IniDoc* doc, const char* section, const char* key, double* value) {
  return GetTyped(doc, section, key, value, ini::ParseDouble, kIniBadDouble);
}

int32_t IniDoc_SetValue(IniDoc* doc, const char* section, const char* key, const char* text,
                        int32_t quoteChar) try {
  const std::string_view sectionName = ini::Trim(View(section));
  const std::string_view keyName = ini::Trim(View(key));
  // Has to come before IsWritableItem, which looks at the first character of the key and so needs
  // a nonempty one.
  if (sectionName.empty() || keyName.empty()) return kIniEmptyName;
  // The text is copied before the document changes, so it may point at a value inside this same
  // document, even the one being replaced.
  std::string value(ini::Trim(View(text)));
  if (!IsWritableItem(keyName, value, quoteChar)) return kIniInvalid;
  IniSection* target = ini::FindSection(*doc, sectionName);
  // The pseudo-section read from a file stays first and takes items; a new
  // section needs a name that reads back.
  if (target == nullptr && !IsWritableSectionName(sectionName)) return kIniInvalid;
  if (target == nullptr) {
    // Reached only after every check has passed, so a refused put never leaves a new empty section
    // behind.
    target = ini::AppendSection(*doc, sectionName);
    doc->cached = target;
  }
  // Putting k=1 and then k=2 leaves a single item with value 2 when merging is on, and adds a
  // second item named k when it is off.
  IniItem* item = doc->mergeDuplicates ? ini::FindItem(*doc, *target, keyName) : nullptr;
  if (item == nullptr) item = ini::AppendItem(*doc, *target, keyName);
  // Swapping strings cannot fail, so once the item is there its value and quote character change
  // together.
  item->value.swap(value);
  item->quote = static_cast<char>(quoteChar);
  return 1;
} catch (const std::bad_alloc&) {
  return kIniOutOfMemory;
}

int32_t IniDoc_PutStringEx(IniDoc* doc, const char* section, const char* key, const char* text,
                           int32_t quote, int32_t escape) try {
  // Escaping comes first, so IniDoc_SetValue trims and checks the escaped form. The quote argument
  // is a yes-or-no flag here, unlike the quote character that IniDoc_SetValue takes.
  const std::string value = escape ? ini::Escape(View(text)) : std::string(View(text));
  return IniDoc_SetValue(doc, section, key, value.c_str(), quote ? '"' : 0);
} catch (const std::bad_alloc&) {
  return kIniOutOfMemory;
}

// Stores the text in double quotes with no escaping, to be read with the raw getters.
int32_t IniDoc_PutRawString(IniDoc* doc, const char* section, const char* key, const char* text) {
  return IniDoc_PutStringEx(doc, section, key, text, 1, 0);
}

// Stores the escaped text in double quotes, for getters that decode, such as IniDoc_GetString.
int32_t IniDoc_PutString(IniDoc* doc, const char* section, const char* key, const char* text) {
  return IniDoc_PutStringEx(doc, section, key, text, 1, 1);
}

int32_t IniDoc_PutBool(IniDoc* doc, const char* section, const char* key, int32_t flag) {
  return IniDoc_SetValue(doc, section, key, flag ? "True" : "False", 0);
}

int32_t IniDoc_PutInt(IniDoc* doc, const char* section, const char* key, int32_t value) {
  // The temporary string lives until IniDoc_SetValue returns, and that function keeps its own
  // copy; the two puts below rely on the same thing.
  return IniDoc_SetValue(doc, section, key, std::to_string(value).c_str(), 0);
}

int32_t IniDoc_PutUInt(IniDoc* doc, const char* section, const char* key, uint32_t value) {
  return IniDoc_SetValue(doc, section, key, std::to_string(value).c_str(), 0);
}

int32_t IniDoc_PutDouble(IniDoc* doc, const char* section, const char* key, double value) {
  return IniDoc_SetValue(doc, section, key, ini::FormatDouble(value).c_str(), 0);
}

int32_t IniDoc_RemoveItem(IniDoc* doc, const char* section, const char* key) try {
  IniSection* found = LookupSection(doc, section);
  // LookupItem would give only the item, but the removal needs its section as well, so the two
  // lookups are made separately.
  const IniItem* item = found != nullptr && key != nullptr ? ini::FindItem(*doc, *found, key) : nullptr;
  if (item == nullptr) return 0;
  ini::RemoveItem(*doc, *found, item);
  return 1;
} catch (const std::bad_alloc&) {
  return kIniOutOfMemory;
}

int32_t IniDoc_RemoveSection(IniDoc* doc, const char* section) try {
  const IniSection* found = LookupSection(doc, section);
  if (found == nullptr) return 0;
  ini::RemoveSection(*doc, found);
  return 1;
} catch (const std::bad_alloc&) {
  return kIniOutOfMemory;
}

int32_t IniDoc_RenameSection(IniDoc* doc, const char* section, const char* newName) try {
  IniSection* found = LookupSection(doc, section);
  // A missing section gives 0 before the new name is examined, so a bad name is reported only when
  // there is something to rename.
  if (found == nullptr) return 0;
  const std::string_view name = ini::Trim(View(newName));
  if (name.empty()) return kIniEmptyName;
  if (!IsWritableSectionName(name)) return kIniInvalid;
  // A name already in use is accepted: both sections stay, and the rebuilt index settles which one
  // a lookup finds.
  found->name = name;
  // Which section is the first of the old and the new name depends on order.
  ini::IndexDocument(*doc);
  return 1;
} catch (const std::bad_alloc&) {
  return kIniOutOfMemory;
}
