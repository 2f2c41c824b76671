#include "datadictionary/CCfDevices.h"

namespace {

constexpr CcfAttribute kDevice[] = {
    {"Product Number", 0x58C00010, OrbOffsetOf(CCfDevice, fProductNumber)},
    {"Is Present", 0x5AC00011, OrbOffsetOf(CCfDevice, fIsPresent)},
    {"Bus", 0x20C00012, OrbOffsetOf(CCfDevice, fBus)},
};

constexpr CcfAttribute kShadow[] = {
    {"IP Address", 0xB8C00010, OrbOffsetOf(CCfShadow, fIPAddress)},
    {"Remove ObjectID", 0xE0C10011, OrbOffsetOf(CCfShadow, fRemoveObjectID)},
};

constexpr CcfAttribute kSoftware[] = {
    {"Version", 0xB8C00010, OrbOffsetOf(CCfSoftware, fVersion)},
    {"Description", 0xB8C00011, OrbOffsetOf(CCfSoftware, fDescription)},
    {"Platform", 0xB8C00012, OrbOffsetOf(CCfSoftware, fPlatform)},
    {"Installer ID", 0xE0C10013, OrbOffsetOf(CCfSoftware, fInstallerID)},
    {"Path", 0xB8C00014, OrbOffsetOf(CCfSoftware, fPath)},
    {"IsLaunchable", 0x58C00015, OrbOffsetOf(CCfSoftware, fIsLaunchable)},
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
  auto* device = static_cast<CCfDevice*>(object);
  device->fProductNumber = 0;
  device->fIsPresent = 0;
  CcfSetClassIDs(object, ID, CCfDisplayed::ID);
  return 0;
}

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
  CcfSetClassIDs(object, ID, CCfDisplayed::ID);
  return 0;
}
