/*
 * Parses binding-class text into a map from component to class GUIDs, and carries those pairs over
 * into the reverse index, from binding class to component. The constructor drives a FieldReader
 * through the text once; cfxAddBindingClasses then looks up one component in the parsed list and
 * adds its pairs to the caller's multimap, which cfxGetComponentsForBindingClass searches. Running
 * out of memory is caught in the functions that build results and reported through cfxOutOfMemory;
 * the constructor lets std::bad_alloc pass to its caller.
 */
#include "source/Common/CcfxBindingClasses.h"

#include <cstring>
#include <new>

#include "source/Common/cfxComponent2.h"
#include "source/Common/cfxGuidText.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxNumberText.h"
#include "source/Common/cfxTestPoint.h"
#include "support/GuidCompare.h"

namespace {

using zk::qal::String;

constexpr wchar_t kSeparator = L':';

// Walks the fields of a binding-class text.
class FieldReader {
 public:
  explicit FieldReader(const String& text) : text_(text) {}

  bool atEnd() const { return position_ >= text_.size(); }

  // The next entry's component field, when an entry starts here: a ':' must
  // follow it and must not be the text's last character.
  bool nextComponent(String& field) {
    const String::size_type separator = text_.find(kSeparator, position_);
    // A component without a count after it is no entry: "A" and "A:" both stop the parse here,
    // while "A:0" is read as a component with no classes.
    if (separator == String::npos || separator + 1 == text_.size()) return false;
    field = text_.substr(position_, separator - position_);
    position_ = separator + 1;
    return true;
  }

  // The field from here up to the next ':' or the end. endedBySeparator tells
  // whether a ':' ended it; the position moves past that ':'.
  String nextField(bool& endedBySeparator) {
    const String::size_type separator = text_.find(kSeparator, position_);
    endedBySeparator = separator != String::npos;
    const String::size_type end = endedBySeparator ? separator : text_.size();
    String field = text_.substr(position_, end - position_);
    // After the last field the position is the text's size, so atEnd holds and a further search
    // finds nothing.
    position_ = endedBySeparator ? end + 1 : text_.size();
    return field;
  }

 private:
  const String& text_;
  String::size_type position_ = 0;
};

}  // namespace

bool cfxGuidLess::operator()(const GUID& a, const GUID& b) const noexcept {
  return zk::qal::CompareGuids(a, b) < 0;
}

CcfxBindingClasses::CcfxBindingClasses(const String& text) {
  FieldReader reader(text);
  String field;
  bool more = true;
  while (more && reader.nextComponent(field)) {
    const GUID component = cfxGuidFromString(field.c_str());
    const int32_t count = cfxI32FromString(reader.nextField(more).c_str());
    zk::qal::Vector<GUID> classes;
    // The loop ends at the count or at the end of the text, whichever comes first: "A:5:B" stores
    // one class for A. The atEnd test keeps a closing ':' from adding an empty field, so "A:2:B:"
    // also stores just B. A zero or negative count stores an empty vector, and the next field is
    // taken as a component.
    for (int32_t i = 0; i < count && more && !reader.atEnd(); ++i)
      classes.push_back(cfxGuidFromString(reader.nextField(more).c_str()));
    components_[component] = classes;
  }
}

zk::qal::Vector<GUID> CcfxBindingClasses::GetBindingClasses(GUID component) const {
  const auto found = components_.find(component);
  return found == components_.end() ? zk::qal::Vector<GUID>() : found->second;
}

zk::qal::Vector<GUID> CcfxBindingClasses::GetComponentVector() const {
  static constexpr char kSignature[] = "zk::qal::Vector<_GUID> CcfxBindingClasses::GetComponentVector() const";
  zk::qal::Vector<GUID> result;
  if (CFX_TEST_POINT_NT()) {
    cfxOutOfMemory(kSignature);
    return result;
  }
  try {
    for (const auto& [component, classes] : components_) {
      if (!result.empty()) CFX_TEST_POINT();
      result.push_back(component);
    }
  } catch (const std::bad_alloc&) {
    result.clear();
    cfxOutOfMemory(kSignature);
  }
  return result;
}

void cfxAddBindingClasses(const cfxComponent2* component, const CcfxBindingClasses& list, BindingClassesMap* map) {
  static constexpr char kSignature[] =
      "void cfxAddBindingClasses(const cfxComponent2*, const CcfxBindingClasses&, BindingClassesMap*)";
  if (component == nullptr || map == nullptr) return;
  if (CFX_TEST_POINT_NT()) {
    cfxOutOfMemory(kSignature);
    return;
  }
  try {
    const zk::qal::Vector<GUID> classes = list.GetBindingClasses(component->id);
    // Copied before the first insertion, so a failure of the copy itself leaves the map untouched.
    // The copy covers the whole map, whatever the number of classes added.
    BindingClassesMap saved(*map);
    try {
      for (const GUID& bindingClass : classes) {
        if (&bindingClass != classes.begin()) CFX_TEST_POINT();
        map->emplace(bindingClass, component->id);  // after the entries of equal key
      }
    } catch (const std::bad_alloc&) {
      // Swapping allocates nothing, so the restore cannot run out of memory in turn; the rethrow
      // lets the outer handler report the failure once.
      map->swap(saved);
      throw;
    }
  } catch (const std::bad_alloc&) {
    cfxOutOfMemory(kSignature);
  }
}

HRESULT cfxGetComponentsForBindingClass(GUID bindingClass, uint32_t* count, BindingClassesMap* map,
                                        GUID** components) {
  static constexpr char kSignature[] =
      "HRESULT cfxGetComponentsForBindingClass(GUID, u32*, BindingClassesMap*, GUID**)";
  if (count == nullptr || map == nullptr || components == nullptr) return E_POINTER;
  const auto [first, last] = map->equal_range(bindingClass);
  if (first == last) return CFX_E_NOTFOUND;
  zk::qal::Vector<GUID> found;
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
  try {
    for (auto entry = first; entry != last; ++entry) {
      if (entry != first) CFX_TEST_POINT();
      found.push_back(entry->second);
    }
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSignature);
  }
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
  // Computed in 64 bits because cfxAlloc takes an int32_t: with 16-byte GUIDs, 134217727 of them
  // need 2147483632 bytes and still fit, while one more reaches 2147483648 and is refused.
  const uint64_t bytes = uint64_t{found.size()} * sizeof(GUID);
  GUID* block = bytes <= INT32_MAX ? static_cast<GUID*>(cfxAlloc(static_cast<int32_t>(bytes))) : nullptr;
  if (block == nullptr) return cfxOutOfMemory(kSignature);
  std::memcpy(block, found.begin(), bytes);
  *count = found.size();
  *components = block;
  return S_OK;
}
