/*
 * Supplies the attribute tables and default values of the three classes at the base of the schema.
 * A member list is built from the most derived class back to CCfConfigured, each step putting its
 * rows in front, so these rows precede those of subclasses. Defaults run the other way:
 * CCfConfigured sets its fields first, and each class derived from it then resets its own and
 * replaces the two class GUIDs.
 */
#include "datadictionary/CCfConfigured.h"
#include "datadictionary/cfxCoreIDs.h"

namespace {

// "Base Class ID" is the one row here with storage 0; the others take the default of 1.
constexpr CcfAttribute kConfigured[] = {
    {"Identifier", cfxcore::CCfConfigured::kIdentifier, OrbOffsetOf(CCfConfigured, fIdentifier)},
    {"Group", cfxcore::CCfConfigured::kGroup, OrbOffsetOf(CCfConfigured, fGroup)},
    {"Class ID", cfxcore::CCfConfigured::kClassID, OrbOffsetOf(CCfConfigured, fClassID)},
    {"Base Class ID", cfxcore::CCfConfigured::kBaseClassID, OrbOffsetOf(CCfConfigured, fBaseClassID), OrbStorage(0)},
    {"Dependencies", cfxcore::CCfConfigured::kDependencies, OrbOffsetOf(CCfConfigured, fDependencies)},
};

constexpr CcfAttribute kManaged[] = {
    {"Object Expert", cfxcore::CCfManaged::kObjectExpert, OrbOffsetOf(CCfManaged, fObjectExpert)},
    {"Resource Expert", cfxcore::CCfManaged::kResourceExpert, OrbOffsetOf(CCfManaged, fResourceExpert)},
};

// "Parents" has index 420; "UI Cascade List" (15) precedes "Is Top Level" (14).
constexpr CcfAttribute kDisplayed[] = {
    {"UI Provider", cfxcore::CCfDisplayed::kUIProvider, OrbOffsetOf(CCfDisplayed, fUIProvider)},
    {"Is Visible", cfxcore::CCfDisplayed::kIsVisible, OrbOffsetOf(CCfDisplayed, fIsVisible)},
    {"Supports Create New", cfxcore::CCfDisplayed::kSupportsCreateNew, OrbOffsetOf(CCfDisplayed, fSupportsCreateNew)},
    {"Display Name", cfxcore::CCfDisplayed::kDisplayName, OrbOffsetOf(CCfDisplayed, fDisplayName)},
    {"Display Children", cfxcore::CCfDisplayed::kDisplayChildren, OrbOffsetOf(CCfDisplayed, fDisplayChildren)},
    {"Can Display Sort", cfxcore::CCfDisplayed::kCanDisplaySort, OrbOffsetOf(CCfDisplayed, fCanDisplaySort)},
    {"UI Cascade List", cfxcore::CCfDisplayed::kUICascadeList, OrbOffsetOf(CCfDisplayed, fUICascadeList)},
    {"Is Top Level", cfxcore::CCfDisplayed::kIsTopLevel, OrbOffsetOf(CCfDisplayed, fIsTopLevel)},
    {"Parents", cfxcore::CCfDisplayed::kParents, OrbOffsetOf(CCfDisplayed, fParents)},
};

}  // namespace

constinit const CcfAttributeList CCfConfigured::FAttributes = CcfAttributes(kConfigured);
constinit const CcfAttributeList CCfManaged::FAttributes = CcfAttributes(kManaged);
constinit const CcfAttributeList CCfDisplayed::FAttributes = CcfAttributes(kDisplayed);

// "Identifier" and "Dependencies" keep what the object has.
int32_t CCfConfigured::InitializeInstance(COrbPersist* object, int32_t, int32_t, const int32_t*) {
  // Differs from the 0 a newly constructed object holds, so the group is 1 only once this has run
  // or a value was stored.
  static_cast<CCfConfigured*>(object)->fGroup = 1;
  // The root has no core class as its parent, so its base GUID is nil.
  CcfSetClassIDs(object, ID, GUID{});
  return 0;
}

int32_t CCfManaged::InitializeInstance(COrbPersist* object, int32_t a, int32_t b, const int32_t* c) {
  CCfConfigured::InitializeInstance(object, a, b, c);
  auto* managed = static_cast<CCfManaged*>(object);
  CcfClearGuid(managed->fObjectExpert);
  CcfClearGuid(managed->fResourceExpert);
  // Replaces the pair the parent call just wrote, CCfConfigured and nil.
  CcfSetClassIDs(object, ID, CCfConfigured::ID);
  return 0;
}

// "Display Children" and "Parents" keep what the object has.
int32_t CCfDisplayed::InitializeInstance(COrbPersist* object, int32_t a, int32_t b, const int32_t* c) {
  // Has to come first: run later, it would put the CCfManaged GUIDs back over those of this class.
  CCfManaged::InitializeInstance(object, a, b, c);
  auto* displayed = static_cast<CCfDisplayed*>(object);
  CcfClearGuid(displayed->fUIProvider);
  displayed->fIsVisible = 0;
  displayed->fSupportsCreateNew = 0;
  CcfEmpty(displayed->fDisplayName);
  displayed->fCanDisplaySort = 0;
  CcfEmpty(displayed->fUICascadeList);
  displayed->fIsTopLevel = 0;
  // For a displayed object the pair goes from configured and nil, to managed and configured, to
  // displayed and managed.
  CcfSetClassIDs(object, ID, CCfManaged::ID);
  return 0;
}
