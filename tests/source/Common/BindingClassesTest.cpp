// Binding-class texts, the component list they give, and the registrar's index
// from binding class to component.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "source/Common/CcfxBindingClasses.h"
#include "source/Common/cfxComponent2.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxGuidText.h"
#include "source/Common/cfxMemory.h"

namespace {

// Letters stand for GUIDs; '0' for the nil GUID. C sorts before A although its
// first bytes in memory are larger: the order is field by field.
GUID Letter(wchar_t letter) {
  switch (letter) {
    case L'A': return {0x00000100, 1, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
    case L'B': return {0x80000000, 2, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
    case L'C': return {0x000000FF, 3, 3, {1, 2, 3, 4, 5, 6, 7, 8}};
    case L'D': return {0x00000100, 1, 1, {1, 2, 3, 4, 5, 6, 7, 9}};
    default: return {};
  }
}

std::wstring Text(const GUID& guid) { return cfxGuidToBracedString(guid).c_str(); }

// The text with every field that is a single capital letter replaced by its
// GUID (braced, or bare for a lower-case letter); other fields stay.
zk::qal::String Expand(const std::wstring& pattern) {
  std::wstring text, field;
  auto flush = [&] {
    if (field.size() == 1 && field[0] >= L'A' && field[0] <= L'D') {
      text += Text(Letter(field[0]));
    } else if (field.size() == 1 && field[0] >= L'a' && field[0] <= L'd') {
      const std::wstring braced = Text(Letter(static_cast<wchar_t>(field[0] - L'a' + L'A')));
      text += braced.substr(1, braced.size() - 2);
    } else {
      text += field;
    }
    field.clear();
  };
  for (wchar_t c : pattern) {
    if (c == L':') {
      flush();
      text += L':';
    } else {
      field += c;
    }
  }
  flush();
  return zk::qal::String(text.c_str());
}

bool Same(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::wstring Letters(const zk::qal::Vector<GUID>& guids) {
  std::wstring letters;
  for (const GUID& guid : guids) {
    wchar_t letter = L'?';
    for (wchar_t c : std::wstring(L"ABCD0"))
      if (Same(guid, Letter(c))) letter = c;
    letters += letter;
  }
  return letters;
}

TEST(BindingClasses, TextFormsGiveTheComponentsAndTheirClasses) {
  struct Case {
    const wchar_t* text;
    std::map<wchar_t, std::wstring> expected;  // component -> its classes
  };
  const Case cases[] = {
      {L"A:2:B:C", {{L'A', L"BC"}}},
      {L"a:1:b", {{L'A', L"B"}}},                   // without braces
      {L"A:0:B:1:C", {{L'A', L""}, {L'B', L"C"}}},
      {L"A:1:B:C:", {{L'A', L"B"}}},                // a ':' at the very end starts no entry
      {L"A:1:B:", {{L'A', L"B"}}},
      {L"A:", {}},
      {L"A", {}},
      {L"", {}},
      {L"A:1:B:A:1:C", {{L'A', L"C"}}},             // a repeated component keeps its last list
      {L"A:2147483647:B", {{L'A', L"B"}}},          // an absurd count reads only what is there
      {L"A:3:B:", {{L'A', L"B"}}},
      {L"A:2", {{L'A', L""}}},
      {L"A:-4:B:1:C", {{L'A', L""}, {L'B', L"C"}}},
      {L"A:x:B:1:C", {{L'A', L""}, {L'B', L"C"}}},  // an unreadable count counts 0
      {L"A:2:B::C", {{L'A', L"B0"}}},               // an empty field is the nil GUID
      {L"junk:1:B", {{L'0', L"B"}}},
      {L"A:1:B:D:2:A:C", {{L'A', L"B"}, {L'D', L"AC"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const CcfxBindingClasses list(Expand(c.text));
    std::wstring components;
    for (const auto& [component, classes] : c.expected) {
      EXPECT_EQ(Letters(list.GetBindingClasses(Letter(component))), classes) << static_cast<char>(component);
      components += component;
    }
    // GetComponentVector lists them in GUID order.
    std::wstring ordered;
    for (wchar_t letter : std::wstring(L"0CADB"))
      if (components.find(letter) != std::wstring::npos) ordered += letter;
    EXPECT_EQ(Letters(list.GetComponentVector()), ordered);
  }
}

cfxComponent2 Component(wchar_t letter) {
  cfxComponent2 record{};
  record.size = 80;
  record.type = 4;
  record.id = Letter(letter);
  return record;
}

std::wstring Bound(wchar_t bindingClass, BindingClassesMap& map) {
  uint32_t count = 0;
  GUID* components = nullptr;
  if (cfxGetComponentsForBindingClass(Letter(bindingClass), &count, &map, &components) != S_OK) return L"-";
  zk::qal::Vector<GUID> found;
  for (uint32_t i = 0; i < count; ++i) found.push_back(components[i]);
  cfxFree(components);
  return Letters(found);
}

TEST(BindingClasses, TheIndexKeepsEveryPairInTheOrderAdded) {
  const CcfxBindingClasses list(Expand(L"A:2:C:B:D:1:C"));
  BindingClassesMap map;
  const cfxComponent2 a = Component(L'A'), d = Component(L'D'), b = Component(L'B');
  cfxAddBindingClasses(&a, list, &map);
  cfxAddBindingClasses(&d, list, &map);
  cfxAddBindingClasses(&a, list, &map);  // twice: its entries twice
  cfxAddBindingClasses(&b, list, &map);  // not in the list: nothing
  EXPECT_EQ(map.size(), 5u);
  EXPECT_EQ(Bound(L'C', map), L"ADA");
  EXPECT_EQ(Bound(L'B', map), L"AA");
  EXPECT_EQ(Bound(L'A', map), L"-");

  uint32_t count = 77;
  GUID* components = reinterpret_cast<GUID*>(0x10);
  EXPECT_EQ(cfxGetComponentsForBindingClass(Letter(L'A'), &count, &map, &components), CFX_E_NOTFOUND);
  EXPECT_EQ(count, 77u);
  EXPECT_EQ(components, reinterpret_cast<GUID*>(0x10));
  EXPECT_EQ(cfxGetComponentsForBindingClass(Letter(L'C'), nullptr, &map, &components), E_POINTER);
  EXPECT_EQ(cfxGetComponentsForBindingClass(Letter(L'C'), &count, nullptr, &components), E_POINTER);
  EXPECT_EQ(cfxGetComponentsForBindingClass(Letter(L'C'), &count, &map, nullptr), E_POINTER);
  cfxAddBindingClasses(nullptr, list, &map);
  cfxAddBindingClasses(&a, list, nullptr);
  EXPECT_EQ(map.size(), 5u);
}

}  // namespace
