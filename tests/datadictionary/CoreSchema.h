#pragma once
// The core schema as the tests expect it, written down independently of the
// library: the 28 classes in the order of the dictionary's array, and every
// attribute with its tag, client type, index, storage code, member storage setting
// and the default that InitializeInstance gives it.
#include <cstdint>
#include <string>
#include <vector>

#include "source/Common/cfxTypes.h"

namespace ddtest {

enum ClassID : int32_t {
  CCfConfigured = 20,
  CCfManaged = 22,
  CCfDisplayed = 24,
  CCfHistoricalData = 1790,
  CCfData = 64,
  CCfMeasurement = 66,
  CCfBus = 26,
  CCfPCIBus = 56,
  CCfPXIBus = 58,
  CCfLPTBus = 52,
  CCfRemote = 4002,
  CCfDevice = 42,
  CCfVantLoggerTask = 2780,
  CCfCOMBus = 46,
  CCfProvider = 28,
  CCfObjectExpert = 30,
  CCfSoftware = 38,
  CCfScale = 36,
  CCfIsaPnPBus = 50,
  CCf1394Bus = 44,
  CCfUSBBus = 60,
  CCfUIProvider = 34,
  CCfVXIBus = 62,
  CCfISABus = 48,
  CCfShadow = 534,
  CCfResourceExpert = 32,
  CCfPCCardBus = 54,
  CCfIVIInstrument = 40,};

struct ClassRow {
  int32_t classID;
  const char* className;
  const char* displayName;
  int parent;  // position of the parent in Classes(); -1 for the root
  const wchar_t* guid;
};

// What InitializeInstance leaves in an attribute.
struct Default {
  enum Kind { kNotSet, kNumber, kNil, kEmpty, kOwnClass, kParentClass, kGuid } kind;
  int64_t number = 0;
  const wchar_t* guid = nullptr;
};
inline Default NotSet() { return {Default::kNotSet}; }
inline Default Number(int64_t value) { return {Default::kNumber, value}; }
inline Default Nil() { return {Default::kNil}; }
inline Default Empty() { return {Default::kEmpty}; }
inline Default OwnClass() { return {Default::kOwnClass}; }
inline Default ParentClass() { return {Default::kParentClass}; }
inline Default Guid(const wchar_t* text) { return {Default::kGuid, 0, text}; }

struct AttributeRow {
  int32_t owner;  // the class that adds it
  const char* name;
  uint32_t tag;
  cfxAttributeType client;
  uint32_t index;
  uint32_t storageCode;
  int32_t memberStorage;
  Default initial;
};

// A subclass's own default for an attribute of an ancestor.
struct DefaultOverride {
  int32_t classID;
  const char* name;
  Default initial;
};

const std::vector<ClassRow>& Classes();
const std::vector<AttributeRow>& Attributes();
const std::vector<DefaultOverride>& DefaultOverrides();

// Positions in Classes() from the root down to the class at position.
std::vector<int> PathTo(int position);
// The attributes of the class at position, in member order: its ancestors' first.
std::vector<AttributeRow> AttributesOf(int position);
// The default of an attribute in an object of the class at position.
Default DefaultIn(int position, const AttributeRow& attribute);
int PositionOf(int32_t classID);
GUID GuidOf(int position);  // the nil GUID for -1

}  // namespace ddtest
