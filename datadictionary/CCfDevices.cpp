/*
 * Defines the attribute tables and new-object defaults of seven sibling classes, all direct
 * children of CCfDisplayed. Four of them add no attributes, so their lists are empty and their
 * initializers add nothing but the class IDs. The other three also reset fields of their own
 * between the parent call and the ID call. Tables and initializers are separate, so a new field
 * needs a line in both unless it is meant to keep its value.
 */
#include "datadictionary/CCfDevices.h"
#include "datadictionary/cfxCoreIDs.h"

namespace {

// Tags need to differ only along one line of descent: kProductNumber is 0x58C00010, the same value
// as kDirection of the sibling class CCfData.
constexpr CcfAttribute kDevice[] = {
    {"Product Number", cfxcore::CCfDevice::kProductNumber, OrbOffsetOf(CCfDevice, fProductNumber)},
    {"Is Present", cfxcore::CCfDevice::kIsPresent, OrbOffsetOf(CCfDevice, fIsPresent)},
    {"Bus", cfxcore::CCfDevice::kBus, OrbOffsetOf(CCfDevice, fBus)},
};

constexpr CcfAttribute kShadow[] = {
    {"IP Address", cfxcore::CCfShadow::kIPAddress, OrbOffsetOf(CCfShadow, fIPAddress)},
    {"Remove ObjectID", cfxcore::CCfShadow::kRemoveObjectID, OrbOffsetOf(CCfShadow, fRemoveObjectID)},
};

// IsLaunchable has a u32 tag and a uint32_t field, while a device's Is Present has a BOOL tag and
// an int32_t field.
constexpr CcfAttribute kSoftware[] = {
    {"Version", cfxcore::CCfSoftware::kVersion, OrbOffsetOf(CCfSoftware, fVersion)},
    {"Description", cfxcore::CCfSoftware::kDescription, OrbOffsetOf(CCfSoftware, fDescription)},
    {"Platform", cfxcore::CCfSoftware::kPlatform, OrbOffsetOf(CCfSoftware, fPlatform)},
    {"Installer ID", cfxcore::CCfSoftware::kInstallerID, OrbOffsetOf(CCfSoftware, fInstallerID)},
    {"Path", cfxcore::CCfSoftware::kPath, OrbOffsetOf(CCfSoftware, fPath)},
    {"IsLaunchable", cfxcore::CCfSoftware::kIsLaunchable, OrbOffsetOf(CCfSoftware, fIsLaunchable)},
};

}  // namespace

constinit const CcfAttributeList CCfDevice::FAttributes = CcfAttributes(kDevice);
constinit const CcfAttributeList CCfRemote::FAttributes = {nullptr, 0};
constinit const CcfAttributeList CCfShadow::FAttributes = CcfAttributes(kShadow);
constinit const CcfAttributeList CCfIVIInstrument::FAttributes = {nullptr, 0};
constinit const CcfAttributeList CCfVantLoggerTask::FAttributes = {nullptr, 0};
constinit const CcfAttributeList CCfSoftware::FAttributes = CcfAttributes(kSoftware);
constinit const CcfAttributeList CCfScale::FAttributes = {nullptr, 0};

// "Bus" keeps what the object has.
int32_t CCfDevice::InitializeInstance(COrbPersist* object, int32_t a, int32_t b, const int32_t* c) {
  CCfDisplayed::InitializeInstance(object, a, b, c);
  // The cast is unchecked, so the caller must pass an object that really is a CCfDevice.
  auto* device = static_cast<CCfDevice*>(object);
  device->fProductNumber = 0;
  device->fIsPresent = 0;
  CcfSetClassIDs(object, ID, CCfDisplayed::ID);
  return 0;
}

// With no fields of its own, a remote takes its defaults from CCfDisplayed and differs in the IDs
// set last.
int32_t CCfRemote::InitializeInstance(COrbPersist* object, int32_t a, int32_t b, const int32_t* c) {
  CCfDisplayed::InitializeInstance(object, a, b, c);
  CcfSetClassIDs(object, ID, CCfDisplayed::ID);
  return 0;
}

int32_t CCfShadow::InitializeInstance(COrbPersist* object, int32_t a, int32_t b, const int32_t* c) {
  CCfDisplayed::InitializeInstance(object, a, b, c);
  auto* shadow = static_cast<CCfShadow*>(object);
  CcfEmpty(shadow->fIPAddress);
  CcfClearGuid(shadow->fRemoveObjectID);
  CcfSetClassIDs(object, ID, CCfDisplayed::ID);
  return 0;
}

int32_t CCfIVIInstrument::InitializeInstance(COrbPersist* object, int32_t a, int32_t b, const int32_t* c) {
  CCfDisplayed::InitializeInstance(object, a, b, c);
  CcfSetClassIDs(object, ID, CCfDisplayed::ID);
  return 0;
}

int32_t CCfVantLoggerTask::InitializeInstance(COrbPersist* object, int32_t a, int32_t b, const int32_t* c) {
  CCfDisplayed::InitializeInstance(object, a, b, c);
  CcfSetClassIDs(object, ID, CCfDisplayed::ID);
  return 0;
}

// Every field this class adds is reset here; unlike a device's Bus, none of them keeps an earlier
// value.
int32_t CCfSoftware::InitializeInstance(COrbPersist* object, int32_t a, int32_t b, const int32_t* c) {
  CCfDisplayed::InitializeInstance(object, a, b, c);
  auto* software = static_cast<CCfSoftware*>(object);
  CcfEmpty(software->fVersion);
  CcfEmpty(software->fDescription);
  CcfEmpty(software->fPlatform);
  CcfClearGuid(software->fInstallerID);
  CcfEmpty(software->fPath);
  software->fIsLaunchable = 0;
  CcfSetClassIDs(object, ID, CCfDisplayed::ID);
  return 0;
}

int32_t CCfScale::InitializeInstance(COrbPersist* object, int32_t a, int32_t b, const int32_t* c) {
  CCfDisplayed::InitializeInstance(object, a, b, c);
  // Comes last so that no ID set by the parent call outlives this one.
  CcfSetClassIDs(object, ID, CCfDisplayed::ID);
  return 0;
}
