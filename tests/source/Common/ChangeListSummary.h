#pragma once
// A change list's records as one line of text, and the objects the change-list
// tests record changes of: FakeObjects named by capital letters (their class
// is themselves, so a record's class ID is the object's ID).
//
//   add[A flag B]  child[P>B/1]  mod[C{5:1>2}s]  rem[D/E=0]  comp[(...) (...)]
// A modify lists attribute:old>new per attribute (old "-" when none, i32
// values as numbers, other types by their type code in brackets) and "s" when
// silent, "o" when optional; a remove gives its class and result.
#include <map>
#include <string>
#include <vector>

#include "source/Common/CcfxChangeList.h"
#include "source/Common/CcfxOutputStream.h"
#include "tests/source/Common/ChangeFakes.h"

namespace cfxtest {

inline std::string ValueText(const cfxValue& value) {
  if (value.type == cfxI32Type) return std::to_string(value.payload.i32);
  if (value.type == cfxUnspecifiedType) return "_";
  return "[" + std::to_string(value.type) + "]";
}

inline std::string Describe(const CcfxChangeList& list) {
  std::string text = "add[";
  for (const auto& [key, record] : list.Adds()) {
    const auto* add = static_cast<const CcfxAddObjectChange*>(record.get());
    text += (text.back() == '[' ? "" : " ") + Name(key) + (add->Flag() ? " flag" : "");
  }
  text += "] child[";
  for (const auto& [key, record] : list.AddChildren()) {
    const auto* child = static_cast<const CcfxAddChildObjectChange*>(record.get());
    text += (text.back() == '[' ? "" : " ") + Name(child->ParentID()) + ">" + Name(key) + "/" +
            std::to_string(child->Path().size());
  }
  text += "] mod[";
  for (const auto& [key, record] : list.Modifies()) {
    const auto* modify = static_cast<const CcfxModifyObjectChange*>(record.get());
    text += (text.back() == '[' ? "" : " ") + Name(key) + "{";
    for (size_t i = 0; i < modify->AttributeIDs().size(); ++i) {
      text += (i == 0 ? "" : ",") + std::to_string(modify->AttributeIDs()[i]) + ":";
      text += i < modify->OldValues().size() ? ValueText(modify->OldValues()[i]) : "-";
      text += ">" + ValueText(modify->NewValues()[i]);
    }
    text += std::string("}") + (modify->Silent() ? "s" : "") + (modify->Optional() ? "o" : "");
  }
  text += "] rem[";
  for (const auto& [key, record] : list.Removes()) {
    const auto* remove = static_cast<const CcfxRemoveObjectChange*>(record.get());
    text += (text.back() == '[' ? "" : " ") + Name(key) + "/" + Name(remove->ClassID()) + "=" +
            HexCode(remove->Result());
  }
  text += "]";
  if (!list.CompositeRecords().empty()) {
    text += " comp[";
    for (const auto& record : list.CompositeRecords()) {
      text += text.back() == '[' ? "(" : " (";
      text += Describe(*static_cast<const CcfxChangeList*>(record->GetNestedList())) + ")";
    }
    text += "]";
  }
  return text;
}

// The fake objects of one test, made on first use and released at the end.
class Objects {
 public:
  Objects() = default;
  Objects(const Objects&) = delete;
  Objects& operator=(const Objects&) = delete;
  ~Objects() {
    for (auto& [letter, object] : objects_) object->Release();
  }
  FakeObject* operator[](char letter) {
    FakeObject*& object = objects_[letter];
    if (object == nullptr) object = new FakeObject(Letter(letter));
    return object;
  }

 private:
  std::map<char, FakeObject*> objects_;
};

// A new list with one reference, released with the holder.
class ListHolder {
 public:
  explicit ListHolder(uint32_t kind = 8, cfxID id = Letter('S'), const wchar_t* name = L"cfx")
      : list_(new CcfxChangeList(kind, id, name)) {
    list_->AddRef();
  }
  ~ListHolder() { list_->Release(); }
  ListHolder(const ListHolder&) = delete;
  ListHolder& operator=(const ListHolder&) = delete;
  CcfxChangeList* operator->() const { return list_; }
  CcfxChangeList* get() const { return list_; }
  CcfxChangeList& operator*() const { return *list_; }

 private:
  CcfxChangeList* list_;
};

// The list's stream form; the result of its save goes to `result` when asked for.
inline std::vector<unsigned char> Saved(CcfxChangeList& list, HRESULT* result = nullptr) {
  CcfxOutputStream out;
  const HRESULT saved = list.Save(&out);
  if (result != nullptr) *result = saved;
  return std::vector<unsigned char>(out.Data(), out.Data() + out.Size());
}

}  // namespace cfxtest
