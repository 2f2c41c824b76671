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

std::string IndexKey(const IniDoc& doc, std::string_view name) {
  if (doc.caseSensitive) return std::string(name);
  std::string key(Trim(name));
  for (char& c : key) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return key;
}

namespace {

template <class Map>
typename Map::mapped_type Lookup(const Map& index, const std::string& key) {
  const auto found = index.find(key);
  return found != index.end() ? found->second : nullptr;
}

// Removes `element` from `list` and, when it was the indexed one of its name,
// gives the index the next of that name (there is one only when `duplicates`).
template <class T, class Name>
void Remove(std::vector<std::unique_ptr<T>>& list, std::unordered_map<std::string, T*>& index,
            bool duplicates, const T* element, const std::string& key, Name name) {
  const auto at = std::find_if(list.begin(), list.end(), [&](const auto& each) { return each.get() == element; });
  if (at == list.end()) return;
  const auto next = list.erase(at);
  const auto indexed = index.find(key);
  if (indexed == index.end() || indexed->second != element) return;
  index.erase(indexed);
  if (!duplicates) return;
  for (auto each = next; each != list.end(); ++each) {
    if (name(**each) == key) {
      index.emplace(key, each->get());
      return;
    }
  }
}

}  // namespace

bool NamesEqual(const IniDoc& doc, std::string_view a, std::string_view b) {
  return doc.caseSensitive ? a == b : WordsEqual(a, b);
}

IniSection* FindSection(IniDoc& doc, std::string_view name) {
  if (doc.cached != nullptr && NamesEqual(doc, doc.cached->name, name)) return doc.cached;
  IniSection* found = Lookup(doc.index, IndexKey(doc, name));
  if (found != nullptr) doc.cached = found;
  return found;
}

IniItem* FindItem(const IniDoc& doc, const IniSection& section, std::string_view key) {
  return Lookup(section.index, IndexKey(doc, key));
}

IniSection* AppendSection(IniDoc& doc, std::string_view name) {
  auto section = std::make_unique<IniSection>();
  section->name = name;
  IniSection* added = section.get();
  if (!doc.index.emplace(IndexKey(doc, name), added).second) doc.duplicateSections = true;
  doc.sections.push_back(std::move(section));
  return added;
}

IniItem* AppendItem(const IniDoc& doc, IniSection& section, std::string_view key) {
  auto item = std::make_unique<IniItem>();
  item->key = key;
  IniItem* added = item.get();
  if (!section.index.emplace(IndexKey(doc, key), added).second) section.duplicateKeys = true;
  section.items.push_back(std::move(item));
  return added;
}

void RemoveSection(IniDoc& doc, const IniSection* section) {
  if (doc.cached == section) doc.cached = nullptr;
  Remove(doc.sections, doc.index, doc.duplicateSections, section, IndexKey(doc, section->name),
         [&](const IniSection& each) { return IndexKey(doc, each.name); });
}

void RemoveItem(const IniDoc& doc, IniSection& section, const IniItem* item) {
  Remove(section.items, section.index, section.duplicateKeys, item, IndexKey(doc, item->key),
         [&](const IniItem& each) { return IndexKey(doc, each.key); });
}

void IndexSection(const IniDoc& doc, IniSection& section) {
  section.index.clear();
  section.duplicateKeys = false;
  for (const auto& item : section.items) {
    if (!section.index.emplace(IndexKey(doc, item->key), item.get()).second) section.duplicateKeys = true;
  }
}

void IndexDocument(IniDoc& doc) {
  doc.index.clear();
  doc.duplicateSections = false;
  for (const auto& section : doc.sections) {
    if (!doc.index.emplace(IndexKey(doc, section->name), section.get()).second) doc.duplicateSections = true;
    IndexSection(doc, *section);
  }
}

}  // namespace ini
