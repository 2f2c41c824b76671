/*
 * Supplies attribute tables and new-object defaults for a two-level tree: CCfProvider under
 * CCfDisplayed, and three classes under CCfProvider. Initialising one of those three runs
 * CCfDisplayed, then CCfProvider, then the class itself, with the class IDs written again at both
 * levels defined here. The last write wins, which is why the ID call closes each function.
 */
#include "datadictionary/CCfProviders.h"
#include "datadictionary/cfxCoreIDs.h"

namespace {

constexpr CcfAttribute kProvider[] = {{"Library", cfxcore::CCfProvider::kLibrary, OrbOffsetOf(CCfProvider, fLibrary)}};

// The subclasses number their tags on from Library, 0xB8C00010. Being siblings they may share one,
// as Is Stateless and Has Global Menu do with 0x5AC00011.
constexpr CcfAttribute kObjectExpert[] = {
    {"Is Stateless", cfxcore::CCfObjectExpert::kIsStateless, OrbOffsetOf(CCfObjectExpert, fIsStateless)},
    {"Is Pedantic", cfxcore::CCfObjectExpert::kIsPedantic, OrbOffsetOf(CCfObjectExpert, fIsPedantic)},
    {"Locality", cfxcore::CCfObjectExpert::kLocality, OrbOffsetOf(CCfObjectExpert, fLocality)},
};

constexpr CcfAttribute kUIProvider[] = {
    {"Has Global Menu", cfxcore::CCfUIProvider::kHasGlobalMenu, OrbOffsetOf(CCfUIProvider, fHasGlobalMenu)},
    {"Has Global Toolbar", cfxcore::CCfUIProvider::kHasGlobalToolbar, OrbOffsetOf(CCfUIProvider, fHasGlobalToolbar)},
};

constexpr CcfAttribute kResourceExpert[] = {
    {"PnP Class Names", cfxcore::CCfResourceExpert::kPnPClassNames, OrbOffsetOf(CCfResourceExpert, fPnPClassNames)},
    {"PnP Class GUIDs", cfxcore::CCfResourceExpert::kPnPClassGUIDs, OrbOffsetOf(CCfResourceExpert, fPnPClassGUIDs)},
};

}  // namespace

constinit const CcfAttributeList CCfProvider::FAttributes = CcfAttributes(kProvider);
constinit const CcfAttributeList CCfObjectExpert::FAttributes = CcfAttributes(kObjectExpert);
constinit const CcfAttributeList CCfUIProvider::FAttributes = CcfAttributes(kUIProvider);
constinit const CcfAttributeList CCfResourceExpert::FAttributes = CcfAttributes(kResourceExpert);

// Also the first step of the three subclasses' initializers, so a default added here reaches them
// too.
int32_t CCfProvider::InitializeInstance(COrbPersist* object, int32_t a, int32_t b, const int32_t* c) {
  CCfDisplayed::InitializeInstance(object, a, b, c);
  CcfEmpty(static_cast<CCfProvider*>(object)->fLibrary);
  CcfSetClassIDs(object, ID, CCfDisplayed::ID);
  return 0;
}

int32_t CCfObjectExpert::InitializeInstance(COrbPersist* object, int32_t a, int32_t b, const int32_t* c) {
  CCfProvider::InitializeInstance(object, a, b, c);
  auto* expert = static_cast<CCfObjectExpert*>(object);
  expert->fIsStateless = 0;
  expert->fIsPedantic = 0;
  // The one default here that is not zero: the member initializer's 0 gives way to 1 once this
  // runs.
  expert->fLocality = 1;
  CcfSetClassIDs(object, ID, CCfProvider::ID);
  return 0;
}

int32_t CCfUIProvider::InitializeInstance(COrbPersist* object, int32_t a, int32_t b, const int32_t* c) {
  CCfProvider::InitializeInstance(object, a, b, c);
  auto* provider = static_cast<CCfUIProvider*>(object);
  provider->fHasGlobalMenu = 0;
  provider->fHasGlobalToolbar = 0;
  CcfSetClassIDs(object, ID, CCfProvider::ID);
  return 0;
}

int32_t CCfResourceExpert::InitializeInstance(COrbPersist* object, int32_t a, int32_t b, const int32_t* c) {
  CCfProvider::InitializeInstance(object, a, b, c);
  auto* expert = static_cast<CCfResourceExpert*>(object);
  // These two are blobs, whereas Library is a string; CcfEmpty accepts both kinds.
  CcfEmpty(expert->fPnPClassNames);
  CcfEmpty(expert->fPnPClassGUIDs);
  CcfSetClassIDs(object, ID, CCfProvider::ID);
  return 0;
}
