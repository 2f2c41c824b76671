/*
 * Finds, adds and removes the sections and items of an ini document while keeping each list and
 * its name index in agreement, and defines how names are compared and hashed. Additions make room
 * in an existing index before the list grows; removals drop the element from the index while it is
 * still alive, because the index reads names through its elements. Code that renames items in
 * place has to call IndexSection afterwards, and a changed comparison needs IndexDocument. The
 * cached section is shared state: FindSection sets it, and RemoveSection clears it before the
 * section is freed.
 */
#include "support/IniModel.h"

#include <algorithm>

namespace ini {

PieceTail ParsePieceTail(std::string_view key) {
  static constexpr std::string_view kTail = " Line";
  PieceTail tail;
  const size_t at = key.find(kTail);
  if (at == std::string_view::npos) return tail;
  std::string_view digits = key.substr(at + kTail.size());
  // Only the first " Line" counts, and everything after it must be digits: "k Line0002" is a
  // piece, while "k Line" and "k Line2b" are ordinary keys.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return tail;
  }
  tail.present = true;
  tail.prefix = key.substr(0, at);
  // Leading zeros are skipped and the rest is compared as text, so a long digit run cannot
  // overflow: "0001" starts a run, "0010" and "0000" do not.
  const size_t significant = digits.find_first_not_of('0');
  tail.first = significant != std::string_view::npos && digits.substr(significant) == "1";
  return tail;
}

std::string_view TrimRight(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && IsSpace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(0, end);
}

std::string_view Trim(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size() && IsSpace(static_cast<unsigned char>(text[begin]))) ++begin;
  return TrimRight(text.substr(begin));
}

bool WordsEqual(std::string_view a, std::string_view b) {
  a = Trim(a);
  b = Trim(b);
  // This ASCII folding has to match Upper, which NameHash uses; otherwise two names equal here
  // could hash apart and a lookup would miss.
  auto upper = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 'a' && u <= 'z' ? static_cast<unsigned char>(u - 'a' + 'A') : u;
  };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](char x, char y) { return upper(x) == upper(y); });
}

namespace {

// Sections of up to this many items are searched in order: no index to make.
constexpr size_t kIndexedItems = 8;

unsigned char Upper(unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c; }

// Indexes every element of the list (the first of a name wins): whether some
// name stands more than once.
template <class T>
bool IndexAll(const std::vector<std::unique_ptr<T>>& list, NameIndex<T>& index) {
  index.reserve(list.size());
  bool duplicates = false;
  for (const auto& each : list) {
    if (!index.insert(each.get())) duplicates = true;
  }
  return duplicates;
}

// Removes `element` from `list` and, when it was the indexed one of its name,
// gives the index the next of that name (there is one only when `duplicates`).
template <class T>
void Remove(std::vector<std::unique_ptr<T>>& list, NameIndex<T>* index, bool duplicates, const T* element) {
  const auto at = std::find_if(list.begin(), list.end(), [&](const auto& each) { return each.get() == element; });
  if (at == list.end()) return;
  // An unindexed duplicate leaves the index as it is. With A, B, a in a case-insensitive document,
  // removing A indexes a, the next match after it in the list.
  if (index != nullptr && index->find(NameOf(*element)) == element) {
    index->erase(element);
    for (auto each = at + 1; duplicates && each != list.end(); ++each) {
      if (NameEqual(index->caseSensitive(), NameOf(**each), NameOf(*element))) {
        index->insert(each->get());
        break;
      }
    }
  }
  // Last, because this destroys the element whose name the steps above still read.
  list.erase(at);
}

}  // namespace

size_t NameHash(bool caseSensitive, std::string_view name) noexcept {
  if (!caseSensitive) name = Trim(name);
  // FNV-1a over the bytes, upper-cased unless case-sensitive.
  uint64_t hash = 14695981039346656037ull;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    hash = (hash ^ (caseSensitive ? byte : Upper(byte))) * 1099511628211ull;
  }
  return static_cast<size_t>(hash);
}

bool NamesEqual(const IniDoc& doc, std::string_view a, std::string_view b) {
  return NameEqual(doc.caseSensitive != 0, a, b);
}

IniSection* FindSection(IniDoc& doc, std::string_view name) {
  if (doc.cached != nullptr && NamesEqual(doc, doc.cached->name, name)) return doc.cached;
  IniSection* found = doc.index.find(name);
  if (found != nullptr) doc.cached = found;
  return found;
}

IniItem* FindItem(const IniDoc& doc, const IniSection& section, std::string_view key) {
  if (section.index != nullptr) return section.index->find(key);
  for (const auto& item : section.items) {
    if (NamesEqual(doc, item->key, key)) return item.get();
  }
  return nullptr;
}

IniSection* AppendSection(IniDoc& doc, std::string_view name) {
  auto section = std::make_unique<IniSection>();
  section->name = name;
  IniSection* added = section.get();
  // Growing may throw, so it happens while the list is still unchanged; the insert below then
  // finds enough room and cannot leave a listed section unindexed.
  doc.index.reserve(doc.sections.size() + 1);
  doc.sections.push_back(std::move(section));
  if (!doc.index.insert(added)) doc.duplicateSections = true;
  return added;
}

IniItem* AppendItem(const IniDoc& doc, IniSection& section, std::string_view key) {
  auto item = std::make_unique<IniItem>();
  item->key = key;
  IniItem* added = item.get();
  if (section.index != nullptr) section.index->reserve(section.items.size() + 1);
  section.items.push_back(std::move(item));
  if (section.index != nullptr) {
    if (!section.index->insert(added)) section.duplicateKeys = true;
  } else if (section.items.size() > kIndexedItems) {
    // Reached by the ninth item, which gets the whole section indexed at once.
    IndexSection(doc, section);
  }
  return added;
}

void ReserveSections(IniDoc& doc, size_t sections) { doc.index.reserve(sections); }

void RemoveSection(IniDoc& doc, const IniSection* section) {
  if (doc.cached == section) doc.cached = nullptr;
  Remove(doc.sections, &doc.index, doc.duplicateSections, section);
}

void RemoveItem(const IniDoc&, IniSection& section, const IniItem* item) {
  // A null index, as in short sections, leaves only the list to change. An index stays in use even
  // when removals bring the section back to eight items or fewer.
  Remove(section.items, section.index.get(), section.duplicateKeys, item);
}

void IndexSection(const IniDoc& doc, IniSection& section) {
  section.index.reset();
  section.duplicateKeys = false;
  if (section.items.size() <= kIndexedItems) return;
  section.index = std::make_unique<NameIndex<IniItem>>(doc.caseSensitive != 0);
  section.duplicateKeys = IndexAll(section.items, *section.index);
}

void IndexDocument(IniDoc& doc) {
  doc.index = NameIndex<IniSection>(doc.caseSensitive != 0);
  doc.duplicateSections = IndexAll(doc.sections, doc.index);
  for (const auto& section : doc.sections) IndexSection(doc, *section);
}

}  // namespace ini
