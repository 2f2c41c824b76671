#pragma once
// The name index of an ini document: the first section of each name, or the
// first item of each key within one section.
//
// Open addressing with linear probing over one array of slots, each holding
// an element's name hash beside the element. A lookup costs one probe run in
// one array: a file of 200,000 sections is read as fast per section as one of
// 1,000, where a node-based map paid three scattered reads per lookup. The
// array is at most half full; an element's name is read only when the hashes
// match. The index holds no names of its own: it compares through the
// elements, which must keep their name unchanged while indexed.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace ini {

// White space as the "C" locale's isspace, whatever the process locale.
inline bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
std::string_view Trim(std::string_view text);
std::string_view TrimRight(std::string_view text);

// Case-insensitive comparison ignoring surrounding white space.
bool WordsEqual(std::string_view a, std::string_view b);

// The document's name comparison: bytewise when case-sensitive, else ignoring
// surrounding white space and letter case; NameHash agrees with it.
size_t NameHash(bool caseSensitive, std::string_view name) noexcept;
inline bool NameEqual(bool caseSensitive, std::string_view a, std::string_view b) noexcept {
  return caseSensitive ? a == b : WordsEqual(a, b);
}

// `T` is IniSection or IniItem; NameOf(const T&) gives the indexed name.
template <class T>
class NameIndex {
 public:
  explicit NameIndex(bool caseSensitive = false) : caseSensitive_(caseSensitive) {}

  bool caseSensitive() const { return caseSensitive_; }

  // The indexed element of that name, or null.
  T* find(std::string_view name) const {
    if (used_ == 0) return nullptr;
    const size_t hash = NameHash(caseSensitive_, name);
    for (size_t at = hash & mask();; at = (at + 1) & mask()) {
      const Slot& slot = slots_[at];
      if (slot.element == nullptr) return nullptr;
      if (slot.hash == hash && NameEqual(caseSensitive_, NameOf(*slot.element), name)) return slot.element;
    }
  }

  // Indexes `element` unless its name is indexed already: whether it was.
  // Throws std::bad_alloc, the index unchanged, when it cannot grow.
  bool insert(T* element) {
    reserve(used_ + 1);
    const std::string_view name = NameOf(*element);
    const size_t hash = NameHash(caseSensitive_, name);
    size_t at = hash & mask();
    for (; slots_[at].element != nullptr; at = (at + 1) & mask()) {
      const Slot& slot = slots_[at];
      if (slot.hash == hash && NameEqual(caseSensitive_, NameOf(*slot.element), name)) return false;
    }
    slots_[at] = Slot{hash, element};
    ++used_;
    return true;
  }

  // Unindexes exactly `element` (nothing when another of its name is indexed).
  void erase(const T* element) {
    if (used_ == 0) return;
    size_t at = NameHash(caseSensitive_, NameOf(*element)) & mask();
    for (; slots_[at].element != element; at = (at + 1) & mask()) {
      if (slots_[at].element == nullptr) return;
    }
    // Shift back each later slot of the run that may not stay past the hole.
    for (size_t next = (at + 1) & mask(); slots_[next].element != nullptr; next = (next + 1) & mask()) {
      const size_t home = slots_[next].hash & mask();
      const bool staysAfterHole = at <= next ? (at < home && home <= next) : (at < home || home <= next);
      if (staysAfterHole) continue;
      slots_[at] = slots_[next];
      at = next;
    }
    slots_[at] = Slot{};
    --used_;
  }

  // Room for `names` without growing. Throws std::bad_alloc, unchanged.
  void reserve(size_t names) {
    if (names * 2 <= slots_.size()) return;
    size_t size = 16;
    while (size < names * 2) size *= 2;
    std::vector<Slot> grown(size);
    for (const Slot& slot : slots_) {
      if (slot.element == nullptr) continue;
      size_t at = slot.hash & (size - 1);
      while (grown[at].element != nullptr) at = (at + 1) & (size - 1);
      grown[at] = slot;
    }
    slots_.swap(grown);
  }

  void clear() {
    slots_.clear();
    used_ = 0;
  }

 private:
  struct Slot {
    size_t hash = 0;
    T* element = nullptr;  // null: empty
  };

  size_t mask() const { return slots_.size() - 1; }

  bool caseSensitive_;
  std::vector<Slot> slots_;  // empty, or a power of two at least twice used_
  size_t used_ = 0;
};

}  // namespace ini
