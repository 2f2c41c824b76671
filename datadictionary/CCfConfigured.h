#pragma once
// The trunk of the core schema: every configuration object is a CCfConfigured (its
// identity, group, class and dependencies); managed objects name their experts;
// displayed objects carry what a user interface shows of them.
#include "datadictionary/CCfCoreClass.h"

class CCfConfigured : public COrbPersist {
  CFX_CORE_CLASS(CCfConfigured, 20)
  EOrbGuid fIdentifier;
  uint32_t fGroup = 0;
  EOrbGuid fClassID;      // "Class ID": the GUID of the object's class
  EOrbGuid fBaseClassID;  // "Base Class ID": the GUID of that class's parent
  EOrbBlob fDependencies{this};
};

class CCfManaged : public CCfConfigured {
  CFX_CORE_CLASS(CCfManaged, 22)
  EOrbGuid fObjectExpert;
  EOrbGuid fResourceExpert;
};

class CCfDisplayed : public CCfManaged {
  CFX_CORE_CLASS(CCfDisplayed, 24)
  EOrbGuid fUIProvider;
  int32_t fIsVisible = 0;
  int32_t fSupportsCreateNew = 0;
  EOrbUnicode fDisplayName{this};
  EOrbBlob fDisplayChildren{this};
  int32_t fCanDisplaySort = 0;
  EOrbBlob fUICascadeList{this};  // before "Is Top Level" in the object and the member list
  int32_t fIsTopLevel = 0;
  EOrbBlob fParents{this};
};

// "Class ID" and "Base Class ID" of an object of a core class.
inline void CcfSetClassIDs(COrbPersist* object, const GUID& classID, const GUID& baseClassID) {
  auto* configured = static_cast<CCfConfigured*>(object);
  CcfSetGuid(configured->fClassID, classID);
  CcfSetGuid(configured->fBaseClassID, baseClassID);
}
