#pragma once
// Binding classes: the class GUIDs a component serves.
//
// CcfxBindingClasses is the binding-class list of one component library, read
// from its text form: fields separated by ':', each entry a component GUID
// (with or without braces; an unreadable one counts as the nil GUID), a decimal
// count n and n binding-class GUIDs. Entries follow one another; a later entry
// for the same component replaces the earlier one. A count larger than the
// fields that follow takes only the fields present: nothing is sized from it.
// Errors in the text never fail the construction.
//
// BindingClassesMap is the registrar's index from binding class to component:
// one entry per (binding class, component) pair, entries of equal key in the
// order they were added. Its owner serialises access.
//
// Both order GUIDs by Data1, Data2, Data3, then the Data4 bytes, all unsigned.
#include <cstdint>
#include <map>

#include "source/Common/cfxTypes.h"
#include "zk/qal/String.h"
#include "zk/qal/Vector.h"

struct cfxComponent2;

struct cfxGuidLess {
  bool operator()(const GUID& a, const GUID& b) const noexcept;
};

using BindingClassesMap = std::multimap<GUID, GUID, cfxGuidLess>;

class CcfxBindingClasses {
 public:
  explicit CcfxBindingClasses(const zk::qal::String& text);

  // A copy of the component's binding classes; empty when it has none.
  zk::qal::Vector<GUID> GetBindingClasses(GUID component) const;
  // Every component of the list in GUID order. When memory runs out the
  // result is empty and the failure reported.
  zk::qal::Vector<GUID> GetComponentVector() const;

 private:
  std::map<GUID, zk::qal::Vector<GUID>, cfxGuidLess> components_;
};

// Adds one entry (binding class -> component) per binding class of the
// component in list, after the entries of equal key already in map. All of
// them or none: when memory runs out part-way the map is restored and the
// failure reported. Adding a component twice adds its entries twice.
void cfxAddBindingClasses(const cfxComponent2* component, const CcfxBindingClasses& list, BindingClassesMap* map);

// The components bound to bindingClass, in map order, in a new cfxAlloc array
// of *count GUIDs. CFX_E_NOTFOUND when there is none; E_OUTOFMEMORY (reported)
// when the array cannot be had; E_POINTER for a null pointer. The outputs are
// written only on S_OK.
HRESULT cfxGetComponentsForBindingClass(GUID bindingClass, uint32_t* count, BindingClassesMap* map,
                                        GUID** components);
