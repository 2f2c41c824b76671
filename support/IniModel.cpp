#include "support/IniModel.h"

#include <algorithm>

namespace ini {

PieceTail ParsePieceTail(std::string_view key) {
  static constexpr std::string_view kTail = " Line";
  PieceTail tail;
  const size_t at = key.find(kTail);
  if (at == std::string_view::npos) return tail;
  std::string_view digits = key.substr(at + kTail.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return tail;
  }
  tail.present = true;
  tail.prefix = key.substr(0, at);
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

template <class T>
T* Lookup(const NameIndex<T>& index, std::string_view name) {
  const auto found = index.find(name);
  return found != index.end() ? found->second : nullptr;
}

template <class T>
NameIndex<T> EmptyIndex(const IniDoc& doc) {
  const bool sensitive = doc.caseSensitive != 0;
  return NameIndex<T>(0, NameHash{sensitive}, NameEqual{sensitive});
}

// Indexes every element of the list (the first of a name wins): whether some
// name stands more than once.
template <class T, class Name>
bool IndexAll(const std::vector<std::unique_ptr<T>>& list, NameIndex<T>& index, Name name) {
  bool duplicates = false;
  for (const auto& each : list) {
    if (!index.emplace(name(*each), each.get()).second) duplicates = true;
  }
  return duplicates;
}

// Removes `element` from `list` and, when it was the indexed one of its name,
// gives the index the next of that name (there is one only when `duplicates`).
template <class T, class Name>
void Remove(std::vector<std::unique_ptr<T>>& list, NameIndex<T>* index, bool duplicates, const T* element,
            Name name) {
  const auto at = std::find_if(list.begin(), list.end(), [&](const auto& each) { return each.get() == element; });
  if (at == list.end()) return;
  if (index != nullptr) {
    const auto indexed = index->find(name(*element));
    if (indexed != index->end() && indexed->second == element) {
      index->erase(indexed);
      for (auto each = at + 1; duplicates && each != list.end(); ++each) {
        if (index->key_eq()(name(**each), name(*element))) {
          index->emplace(name(**each), each->get());
          break;
        }
      }
    }
  }
  list.erase(at);
}

std::string_view SectionName(const IniSection& section) { return section.name; }
std::string_view ItemKey(const IniItem& item) { return item.key; }

}  // namespace

size_t NameHash::operator()(std::string_view name) const noexcept {
  if (!caseSensitive) name = Trim(name);
  // FNV-1a over the bytes, upper-cased unless case-sensitive.
  uint64_t hash = 14695981039346656037ull;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    hash = (hash ^ (caseSensitive ? byte : Upper(byte))) * 1099511628211ull;
  }
  return static_cast<size_t>(hash);
}

bool NameEqual::operator()(std::string_view a, std::string_view b) const noexcept {
  return caseSensitive ? a == b : WordsEqual(a, b);
}

bool NamesEqual(const IniDoc& doc, std::string_view a, std::string_view b) {
  return NameEqual{doc.caseSensitive != 0}(a, b);
}

IniSection* FindSection(IniDoc& doc, std::string_view name) {
  if (doc.cached != nullptr && NamesEqual(doc, doc.cached->name, name)) return doc.cached;
  IniSection* found = Lookup(doc.index, name);
  if (found != nullptr) doc.cached = found;
  return found;
}

IniItem* FindItem(const IniDoc& doc, const IniSection& section, std::string_view key) {
  if (section.index != nullptr) return Lookup(*section.index, key);
  for (const auto& item : section.items) {
    if (NamesEqual(doc, item->key, key)) return item.get();
  }
  return nullptr;
}

IniSection* AppendSection(IniDoc& doc, std::string_view name) {
  auto section = std::make_unique<IniSection>();
  section->name = name;
  IniSection* added = section.get();
  doc.sections.push_back(std::move(section));
  if (!doc.index.emplace(added->name, added).second) doc.duplicateSections = true;
  return added;
}

IniItem* AppendItem(const IniDoc& doc, IniSection& section, std::string_view key) {
  auto item = std::make_unique<IniItem>();
  item->key = key;
  IniItem* added = item.get();
  section.items.push_back(std::move(item));
  if (section.index != nullptr) {
    if (!section.index->emplace(added->key, added).second) section.duplicateKeys = true;
  } else if (section.items.size() > kIndexedItems) {
    IndexSection(doc, section);
  }
  return added;
}

void RemoveSection(IniDoc& doc, const IniSection* section) {
  if (doc.cached == section) doc.cached = nullptr;
  Remove(doc.sections, &doc.index, doc.duplicateSections, section, SectionName);
}

void RemoveItem(const IniDoc&, IniSection& section, const IniItem* item) {
  Remove(section.items, section.index.get(), section.duplicateKeys, item, ItemKey);
}

void IndexSection(const IniDoc& doc, IniSection& section) {
  section.index.reset();
  section.duplicateKeys = false;
  if (section.items.size() <= kIndexedItems) return;
  section.index = std::make_unique<NameIndex<IniItem>>(EmptyIndex<IniItem>(doc));
  section.duplicateKeys = IndexAll(section.items, *section.index, ItemKey);
}

void IndexDocument(IniDoc& doc) {
  doc.index = EmptyIndex<IniSection>(doc);
  doc.duplicateSections = IndexAll(doc.sections, doc.index, SectionName);
  for (const auto& section : doc.sections) IndexSection(doc, *section);
}

}  // namespace ini
