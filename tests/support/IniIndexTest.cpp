// The ini library's name index on its own, and its indexed lookups against a plain model that searches its
// lists from the start, as the library once did: random puts, removals,
// renames, changes of the comparison and of merging, reads back from the
// saved text, and every lookup compared after each step. The seed is printed;
// CFX_INI_SEED repeats a run, CFX_LONG_TESTS=1 makes it long.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/IniDoc.h"
#include "support/IniNameIndex.h"
#include "tests/support/IniTestUtil.h"

namespace {

struct Named {
  std::string name;
};
std::string_view NameOf(const Named& named) { return named.name; }

uint32_t Seed(const char* test) {
  const char* fixed = std::getenv("CFX_INI_SEED");
  const uint32_t seed = fixed != nullptr ? static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10)) : std::random_device{}();
  std::printf("%s seed %u\n", test, seed);
  return seed;
}

bool Long() { return std::getenv("CFX_LONG_TESTS") != nullptr; }

using initest::Doc;
using initest::NewDoc;

// The library's documented behaviour, the slow way.
class Model {
 public:
  struct Item {
    std::string key, value;
  };
  struct Section {
    std::string name;
    std::vector<Item> items;
  };

  bool caseSensitive = false;
  bool merge = true;
  std::vector<Section> sections;
  int cached = -1;  // the section last found by name

  static std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
  }
  bool Equal(const std::string& a, const std::string& b) const {
    if (caseSensitive) return a == b;
    const std::string x = Trim(a), y = Trim(b);
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (std::toupper(static_cast<unsigned char>(x[i])) != std::toupper(static_cast<unsigned char>(y[i]))) return false;
    return true;
  }
  // The cached section when it matches, else the first match, which becomes cached.
  int Find(const std::string& name) {
    if (cached >= 0 && Equal(sections[static_cast<size_t>(cached)].name, name)) return cached;
    for (size_t i = 0; i < sections.size(); ++i) {
      if (Equal(sections[i].name, name)) return cached = static_cast<int>(i);
    }
    return -1;
  }
  Item* FindItem(const std::string& section, const std::string& key) {
    const int s = Find(section);
    if (s < 0) return nullptr;
    for (Item& item : sections[static_cast<size_t>(s)].items)
      if (Equal(item.key, key)) return &item;
    return nullptr;
  }
  void Put(const std::string& section, const std::string& key, const std::string& value) {
    int s = Find(Trim(section));
    if (s < 0) {
      sections.push_back({Trim(section), {}});
      s = cached = static_cast<int>(sections.size() - 1);
    }
    auto& items = sections[static_cast<size_t>(s)].items;
    for (Item& item : items) {
      if (merge && Equal(item.key, Trim(key))) {
        item.value = value;
        return;
      }
    }
    items.push_back({Trim(key), value});
  }
  bool RemoveItem(const std::string& section, const std::string& key) {
    const int s = Find(section);
    if (s < 0) return false;
    auto& items = sections[static_cast<size_t>(s)].items;
    for (auto it = items.begin(); it != items.end(); ++it) {
      if (Equal(it->key, key)) {
        items.erase(it);
        return true;
      }
    }
    return false;
  }
  bool RemoveSection(const std::string& section) {
    const int s = Find(section);
    if (s < 0) return false;
    if (cached == s) cached = -1;
    else if (cached > s) --cached;
    sections.erase(sections.begin() + s);
    return true;
  }
  bool Rename(const std::string& section, const std::string& name) {
    const int s = Find(section);
    if (s < 0) return false;
    sections[static_cast<size_t>(s)].name = Trim(name);
    return true;
  }
};

// Names that differ in case and surrounding blanks only, and enough that do
// not for sections both searched in order and indexed.
const char* const kNames[] = {"a", "A", " a", "a ", "b", "B", "c d", "C D", "e", "f", "g", "h", "i", "J", "j", "k"};

std::string Pick(std::mt19937& random) { return kNames[random() % (sizeof kNames / sizeof kNames[0])]; }

// Every lookup of one name pair, in the same order on both sides (lookups move
// the cached section).
void Compare(IniDoc* doc, Model& model, const std::string& section, const std::string& key) {
  EXPECT_EQ(IniDoc_SectionExists(doc, section.c_str()), model.Find(section) >= 0 ? 1 : 0);
  const Model::Item* item = model.FindItem(section, key);
  const char* value = nullptr;
  EXPECT_EQ(IniDoc_GetRawString(doc, section.c_str(), key.c_str(), &value), item != nullptr ? 1 : 0);
  if (item != nullptr && value != nullptr) {
    EXPECT_EQ(std::string(value), item->value);
  }
  const int s = model.Find(section);
  EXPECT_EQ(IniDoc_GetNumberOfItems(doc, section.c_str()),
            s >= 0 ? static_cast<int32_t>(model.sections[static_cast<size_t>(s)].items.size()) : 0);
}

// The whole document, position by position.
void CompareAll(IniDoc* doc, Model& model) {
  ASSERT_EQ(IniDoc_GetNumberOfSections(doc), static_cast<int32_t>(model.sections.size()));
  for (size_t s = 0; s < model.sections.size(); ++s) {
    const char* name = nullptr;
    ASSERT_EQ(IniDoc_GetNthSectionName(doc, static_cast<int32_t>(s + 1), &name), 1);
    model.cached = static_cast<int>(s);
    ASSERT_EQ(std::string(name), model.sections[s].name);
    const auto& items = model.sections[s].items;
    for (size_t i = 0; i < items.size(); ++i) {
      const char* value = nullptr;
      ASSERT_EQ(IniDoc_GetNthItemValue(doc, name, static_cast<int32_t>(i + 1), &value), 1);
      EXPECT_EQ(std::string(value), items[i].value);
    }
  }
}

}  // namespace

// Inserts, erasures and lookups over pools small and large enough for the
// table to grow, wrap and close the holes erasures leave, against a map of the
// first element of each name.
TEST(IniNameIndex, AgreesWithAMapOfFirstElements) {
  const uint32_t seed = Seed("IniNameIndex");
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  for (const size_t pool : {3u, 40u, 3000u}) {
    for (const bool caseSensitive : {false, true}) {
      SCOPED_TRACE("pool " + std::to_string(pool) + (caseSensitive ? " case-sensitive" : ""));
      ini::NameIndex<Named> index(caseSensitive);
      std::map<std::string, Named*> model;  // by the name as compared
      std::vector<std::unique_ptr<Named>> elements;
      auto compared = [&](std::string name) {
        if (caseSensitive) return name;
        name = std::string(ini::Trim(name));
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return name;
      };
      auto pick = [&] {
        const std::string core = "n" + std::to_string(random() % pool);
        switch (random() % 3) {
          case 0: return core;
          case 1: return " N" + core.substr(1);
          default: return core + "\t";
        }
      };
      const size_t steps = Long() ? 400000 : 20000;
      for (size_t step = 0; step < steps && !testing::Test::HasFailure(); ++step) {
        const std::string name = pick();
        const auto known = model.find(compared(name));
        switch (random() % 4) {
          case 0: {
            elements.push_back(std::make_unique<Named>(Named{name}));
            const bool added = index.insert(elements.back().get());
            ASSERT_EQ(added, known == model.end()) << name;
            if (added) model[compared(name)] = elements.back().get();
            break;
          }
          case 1:
            if (known == model.end()) break;
            index.erase(known->second);
            model.erase(known);
            break;
          default:
            ASSERT_EQ(index.find(name), known == model.end() ? nullptr : known->second) << name;
        }
      }
      for (const auto& [name, element] : model) ASSERT_EQ(index.find(element->name), element) << name;
    }
  }
}

TEST(IniIndex, LookupsAgreeWithAPlainModel) {
  const uint32_t seed = Seed("IniIndex");
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const int steps = Long() ? 200000 : 3000;

  Doc doc = NewDoc();
  IniDoc_SetReadFlags(doc.get(), kIniReadDoubleQuotes | kIniReadKeepEmpty);
  Model model;
  for (int step = 0; step < steps && !testing::Test::HasFailure(); ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const std::string section = Pick(random), key = Pick(random);
    switch (random() % 16) {
      case 0:
        ASSERT_EQ(IniDoc_RemoveItem(doc.get(), section.c_str(), key.c_str()), model.RemoveItem(section, key) ? 1 : 0);
        break;
      case 1:
        ASSERT_EQ(IniDoc_RemoveSection(doc.get(), section.c_str()), model.RemoveSection(section) ? 1 : 0);
        break;
      case 2:
        ASSERT_EQ(IniDoc_RenameSection(doc.get(), section.c_str(), key.c_str()), model.Rename(section, key) ? 1 : 0);
        break;
      case 3:
        model.caseSensitive = random() % 4 == 0;
        IniDoc_SetCaseSensitive(doc.get(), model.caseSensitive ? 1 : 0);
        break;
      case 4:
        model.merge = random() % 4 != 0;
        IniDoc_SetMergeDuplicates(doc.get(), model.merge ? 1 : 0);
        break;
      case 5: {
        // Saved and read back: a repeated name merges into its first (with
        // merging on) or stays apart, the cache starts empty.
        if (random() % 4 != 0) break;
        char* bytes = nullptr;
        size_t size = 0;
        ASSERT_EQ(IniDoc_WriteToBuffer(doc.get(), &bytes, &size), 0);
        const std::string text(bytes, size);
        std::free(bytes);
        ASSERT_EQ(IniDoc_ReadFromBuffer(doc.get(), text.data(), text.size()), 0);
        Model read;
        read.caseSensitive = model.caseSensitive;
        read.merge = model.merge;
        // The reader finds a repeated header's section (moving the cache) and
        // appends a new one (leaving it).
        for (const Model::Section& each : model.sections) {
          int s = read.merge ? read.Find(each.name) : -1;
          if (s < 0) {
            read.sections.push_back({each.name, {}});
            s = static_cast<int>(read.sections.size() - 1);
          }
          for (const Model::Item& item : each.items) {
            Model::Item* found = nullptr;
            for (Model::Item& old : read.sections[static_cast<size_t>(s)].items)
              if (found == nullptr && read.merge && read.Equal(old.key, item.key)) found = &old;
            if (found != nullptr) {
              found->value = item.value;
            } else {
              read.sections[static_cast<size_t>(s)].items.push_back(item);
            }
          }
        }
        model = read;
        break;
      }
      default: {
        const std::string value = "v" + std::to_string(random() % 100);
        ASSERT_EQ(IniDoc_SetValue(doc.get(), section.c_str(), key.c_str(), value.c_str(), 0), 1);
        model.Put(section, key, value);
        break;
      }
    }
    Compare(doc.get(), model, Pick(random), Pick(random));
    if (step % 50 == 0) CompareAll(doc.get(), model);
  }
}
