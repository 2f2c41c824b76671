#include "datadictionary/CCfConfigured.h"

namespace {

constexpr CcfAttribute kConfigured[] = {
    {"Identifier", 0xE0C10001, OrbOffsetOf(CCfConfigured, fIdentifier)},
    {"Group", 0x58C00002, OrbOffsetOf(CCfConfigured, fGroup)},
    {"Class ID", 0xE0C10003, OrbOffsetOf(CCfConfigured, fClassID)},
    {"Base Class ID", 0xE0C10004, OrbOffsetOf(CCfConfigured, fBaseClassID), OrbStorage(0)},
    {"Dependencies", 0xE2C0C005, OrbOffsetOf(CCfConfigured, fDependencies)},
};

constexpr CcfAttribute kManaged[] = {
    {"Object Expert", 0xE0C10006, OrbOffsetOf(CCfManaged, fObjectExpert)},
    {"Resource Expert", 0xE0C10007, OrbOffsetOf(CCfManaged, fResourceExpert)},
};

// "Parents" has index 420; "UI Cascade List" (15) precedes "Is Top Level" (14).
constexpr CcfAttribute kDisplayed[] = {
    {"UI Provider", 0xE0C10008, OrbOffsetOf(CCfDisplayed, fUIProvider)},
    {"Is Visible", 0x5AC00009, OrbOffsetOf(CCfDisplayed, fIsVisible)},
    {"Supports Create New", 0x5AC0000A, OrbOffsetOf(CCfDisplayed, fSupportsCreateNew)},
    {"Display Name", 0xB8C0000B, OrbOffsetOf(CCfDisplayed, fDisplayName)},
    {"Display Children", 0xE2C0C00C, OrbOffsetOf(CCfDisplayed, fDisplayChildren)},
    {"Can Display Sort", 0x5AC0000D, OrbOffsetOf(CCfDisplayed, fCanDisplaySort)},
    {"UI Cascade List", 0xE2C0400F, OrbOffsetOf(CCfDisplayed, fUICascadeList)},
    {"Is Top Level", 0x5AC0000E, OrbOffsetOf(CCfDisplayed, fIsTopLevel)},
    {"Parents", 0xE2C0C1A4, OrbOffsetOf(CCfDisplayed, fParents)},
};

}  // namespace

constinit const CcfAttributeList CCfConfigured::FAttributes = CcfAttributes(kConfigured);
constinit const CcfAttributeList CCfManaged::FAttributes = CcfAttributes(kManaged);
constinit const CcfAttributeList CCfDisplayed::FAttributes = CcfAttributes(kDisplayed);

// "Identifier" and "Dependencies" keep what the object has.
int32_t CCfConfigured::InitializeInstance(COrbPersist* object, int32_t, int32_t, const int32_t*) {
  static_cast<CCfConfigured*>(object)->fGroup = 1;
  CcfSetClassIDs(object, ID, GUID{});
  return 0;
}

int32_t CCfManaged::InitializeInstance(COrbPersist* object, int32_t a, int32_t b, const int32_t* c) {
  CCfConfigured::InitializeInstance(object, a, b, c);
  auto* managed = static_cast<CCfManaged*>(object);
  CcfClearGuid(managed->fObjectExpert);
  CcfClearGuid(managed->fResourceExpert);
  CcfSetClassIDs(object, ID, CCfConfigured::ID);
  return 0;
}

// "Display Children" and "Parents" keep what the object has.
int32_t CCfDisplayed::InitializeInstance(COrbPersist* object, int32_t a, int32_t b, const int32_t* c) {
  CCfManaged::InitializeInstance(object, a, b, c);
  auto* displayed = static_cast<CCfDisplayed*>(object);
  CcfClearGuid(displayed->fUIProvider);
  displayed->fIsVisible = 0;
  displayed->fSupportsCreateNew = 0;
  CcfEmpty(displayed->fDisplayName);
  displayed->fCanDisplaySort = 0;
  CcfEmpty(displayed->fUICascadeList);
  displayed->fIsTopLevel = 0;
  CcfSetClassIDs(object, ID, CCfManaged::ID);
  return 0;
}
