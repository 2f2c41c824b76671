#include "datadictionary/CCfProviders.h"

namespace {

constexpr CcfAttribute kProvider[] = {{"Library", 0xB8C00010, OrbOffsetOf(CCfProvider, fLibrary)}};

constexpr CcfAttribute kObjectExpert[] = {
    {"Is Stateless", 0x5AC00011, OrbOffsetOf(CCfObjectExpert, fIsStateless)},
    {"Is Pedantic", 0x5AC00012, OrbOffsetOf(CCfObjectExpert, fIsPedantic)},
    {"Locality", 0x58C00014, OrbOffsetOf(CCfObjectExpert, fLocality)},
};

constexpr CcfAttribute kUIProvider[] = {
    {"Has Global Menu", 0x5AC00011, OrbOffsetOf(CCfUIProvider, fHasGlobalMenu)},
    {"Has Global Toolbar", 0x5AC00012, OrbOffsetOf(CCfUIProvider, fHasGlobalToolbar)},
};

constexpr CcfAttribute kResourceExpert[] = {
    {"PnP Class Names", 0xE2C08011, OrbOffsetOf(CCfResourceExpert, fPnPClassNames)},
    {"PnP Class GUIDs", 0xE2C0A012, OrbOffsetOf(CCfResourceExpert, fPnPClassGUIDs)},
};

}  // namespace

constinit const CcfAttributeList CCfProvider::FAttributes = CcfAttributes(kProvider);
constinit const CcfAttributeList CCfObjectExpert::FAttributes = CcfAttributes(kObjectExpert);
constinit const CcfAttributeList CCfUIProvider::FAttributes = CcfAttributes(kUIProvider);
constinit const CcfAttributeList CCfResourceExpert::FAttributes = CcfAttributes(kResourceExpert);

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
  CcfEmpty(expert->fPnPClassNames);
  CcfEmpty(expert->fPnPClassGUIDs);
  CcfSetClassIDs(object, ID, CCfProvider::ID);
  return 0;
}
