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

bool NamesEqual(const IniDoc& doc, std::string_view a, std::string_view b) {
  return doc.caseSensitive ? a == b : WordsEqual(a, b);
}

IniSection* FindSection(IniDoc& doc, std::string_view name) {
  if (doc.cached != nullptr && NamesEqual(doc, doc.cached->name, name)) return doc.cached;
  for (const auto& section : doc.sections) {
    if (NamesEqual(doc, section->name, name)) {
      doc.cached = section.get();
      return doc.cached;
    }
  }
  return nullptr;
}

IniItem* FindItem(const IniDoc& doc, const IniSection& section, std::string_view key) {
  for (const auto& item : section.items) {
    if (NamesEqual(doc, item->key, key)) return item.get();
  }
  return nullptr;
}

}  // namespace ini
