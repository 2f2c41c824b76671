#pragma once
// The IDs of the core data dictionary's classes and attributes: what a client
// names to query, create and read the objects every store holds. libcfxdd
// defines its classes with these, so they are the dictionary's own.
//
// One namespace per class, named as the dictionary names the class: kID is the
// class GUID, and each attribute the class adds is named after its field. A
// class has its ancestors' attributes too (a device's display name is
// CCfDisplayed::kDisplayName); sibling classes may reuse a tag for attributes
// of their own. The comment gives the value's kind.
#include "source/Common/cfxTypes.h"

namespace cfxcore {

// "Configured", the root of every core class.
namespace CCfConfigured {
inline constexpr cfxID kID = {0x11ce020d, 0x6a45, 0x421b, {0xbf, 0xde, 0xc4, 0x92, 0x07, 0x96, 0x0c, 0xd6}};
inline constexpr cfxAttributeID kIdentifier = 0xE0C10001;  // "Identifier": GUID
inline constexpr cfxAttributeID kGroup = 0x58C00002;  // "Group": u32
inline constexpr cfxAttributeID kClassID = 0xE0C10003;  // "Class ID": GUID
inline constexpr cfxAttributeID kBaseClassID = 0xE0C10004;  // "Base Class ID": GUID
inline constexpr cfxAttributeID kDependencies = 0xE2C0C005;  // "Dependencies": blob
}  // namespace CCfConfigured

// "Managed", a CCfConfigured.
namespace CCfManaged {
inline constexpr cfxID kID = {0x1068d3b0, 0xd02e, 0x43c5, {0x81, 0x7f, 0x2c, 0x61, 0xbe, 0x64, 0xf3, 0x49}};
inline constexpr cfxAttributeID kObjectExpert = 0xE0C10006;  // "Object Expert": GUID
inline constexpr cfxAttributeID kResourceExpert = 0xE0C10007;  // "Resource Expert": GUID
}  // namespace CCfManaged

// "Displayed", a CCfManaged.
namespace CCfDisplayed {
inline constexpr cfxID kID = {0xc6f302b8, 0x5260, 0x43c3, {0xa8, 0x1d, 0xbf, 0x74, 0x1e, 0x6d, 0x3a, 0x80}};
inline constexpr cfxAttributeID kUIProvider = 0xE0C10008;  // "UI Provider": GUID
inline constexpr cfxAttributeID kIsVisible = 0x5AC00009;  // "Is Visible": BOOL
inline constexpr cfxAttributeID kSupportsCreateNew = 0x5AC0000A;  // "Supports Create New": BOOL
inline constexpr cfxAttributeID kDisplayName = 0xB8C0000B;  // "Display Name": string
inline constexpr cfxAttributeID kDisplayChildren = 0xE2C0C00C;  // "Display Children": blob
inline constexpr cfxAttributeID kCanDisplaySort = 0x5AC0000D;  // "Can Display Sort": BOOL
inline constexpr cfxAttributeID kUICascadeList = 0xE2C0400F;  // "UI Cascade List": blob
inline constexpr cfxAttributeID kIsTopLevel = 0x5AC0000E;  // "Is Top Level": BOOL
inline constexpr cfxAttributeID kParents = 0xE2C0C1A4;  // "Parents": blob
}  // namespace CCfDisplayed

// "Historical Data", a CCfDisplayed.
namespace CCfHistoricalData {
inline constexpr cfxID kID = {0x09ca0dd2, 0xddb8, 0x11d3, {0x80, 0xb3, 0x00, 0x50, 0xda, 0x64, 0x9d, 0x5a}};
}  // namespace CCfHistoricalData

// "Data", a CCfDisplayed.
namespace CCfData {
inline constexpr cfxID kID = {0xf5d1d4de, 0x69b2, 0x498f, {0xac, 0x42, 0x61, 0x7e, 0xaa, 0xfd, 0x68, 0xdb}};
inline constexpr cfxAttributeID kDirection = 0x58C00010;  // "Direction": u32
inline constexpr cfxAttributeID kCurrentValue = 0xE2C00011;  // "Current Value": blob
}  // namespace CCfData

// "Measurement", a CCfData.
namespace CCfMeasurement {
inline constexpr cfxID kID = {0x09d6a476, 0xde90, 0x4503, {0xa5, 0x00, 0x58, 0xf1, 0xb6, 0x73, 0xaa, 0xfd}};
inline constexpr cfxAttributeID kTasks = 0xE2C00012;  // "Tasks": blob
inline constexpr cfxAttributeID kStyle = 0xE0C10015;  // "Style": GUID
}  // namespace CCfMeasurement

// "Bus", a CCfDisplayed.
namespace CCfBus {
inline constexpr cfxID kID = {0x94eb0249, 0xe15a, 0x4d37, {0x81, 0xc2, 0x8b, 0x15, 0x1a, 0x80, 0x0d, 0x61}};
inline constexpr cfxAttributeID kIDNumber = 0x58C00010;  // "ID Number": u32
inline constexpr cfxAttributeID kIDString = 0xB8C00011;  // "ID String": string
inline constexpr cfxAttributeID kSerialNumber = 0x58C00012;  // "Serial Number": u32
inline constexpr cfxAttributeID kSerialString = 0xB8C00013;  // "Serial String": string
}  // namespace CCfBus

// "PCI Bus", a CCfBus.
namespace CCfPCIBus {
inline constexpr cfxID kID = {0x61f9cdaa, 0xdaa3, 0x4c08, {0xa7, 0x09, 0x39, 0x78, 0xf2, 0x1a, 0x73, 0xd1}};
inline constexpr cfxAttributeID kBusNumber = 0x58C00014;  // "Bus Number": u32
inline constexpr cfxAttributeID kDeviceNumber = 0x58C00015;  // "Device Number": u32
inline constexpr cfxAttributeID kFunctionNumber = 0x58C00016;  // "Function Number": u32
}  // namespace CCfPCIBus

// "PXI Bus", a CCfPCIBus.
namespace CCfPXIBus {
inline constexpr cfxID kID = {0x219a8b0e, 0x48f9, 0x40c5, {0x95, 0x74, 0x5e, 0x02, 0xbd, 0x2f, 0x6b, 0x3e}};
inline constexpr cfxAttributeID kSlotNumber = 0x58C00017;  // "Slot Number": u32
}  // namespace CCfPXIBus

// "LPT Bus", a CCfBus.
namespace CCfLPTBus {
inline constexpr cfxID kID = {0x2613fb58, 0xfbbb, 0x4aa5, {0xb8, 0xe2, 0x75, 0xda, 0x4c, 0x80, 0x82, 0x02}};
inline constexpr cfxAttributeID kPortNumber = 0x58C00014;  // "Port Number": u32
}  // namespace CCfLPTBus

// "Remote", a CCfDisplayed.
namespace CCfRemote {
inline constexpr cfxID kID = {0x2bfb3a10, 0xb5a3, 0x11d4, {0x81, 0x22, 0x00, 0x90, 0x27, 0x6f, 0x59, 0xe1}};
}  // namespace CCfRemote

// "Device", a CCfDisplayed.
namespace CCfDevice {
inline constexpr cfxID kID = {0x445bed7a, 0xa46d, 0x419a, {0x83, 0xaf, 0xeb, 0x9a, 0x5f, 0x6e, 0x63, 0xed}};
inline constexpr cfxAttributeID kProductNumber = 0x58C00010;  // "Product Number": u32
inline constexpr cfxAttributeID kIsPresent = 0x5AC00011;  // "Is Present": BOOL
inline constexpr cfxAttributeID kBus = 0x20C00012;  // "Bus": object reference
}  // namespace CCfDevice

// "Vant Logger Task", a CCfDisplayed.
namespace CCfVantLoggerTask {
inline constexpr cfxID kID = {0x4baea889, 0xc43d, 0x43f9, {0x82, 0xdc, 0x82, 0x2c, 0x39, 0xb2, 0x80, 0x06}};
}  // namespace CCfVantLoggerTask

// "COM Bus", a CCfBus.
namespace CCfCOMBus {
inline constexpr cfxID kID = {0x511804cb, 0xb8ba, 0x4861, {0xbc, 0x46, 0x36, 0x0a, 0x4d, 0xcd, 0xa8, 0xa1}};
inline constexpr cfxAttributeID kPortNumber = 0x58C00014;  // "Port Number": u32
}  // namespace CCfCOMBus

// "Provider", a CCfDisplayed.
namespace CCfProvider {
inline constexpr cfxID kID = {0xee3a936e, 0xb76a, 0x4ec2, {0x83, 0xbd, 0xbb, 0x80, 0x77, 0xd5, 0x5e, 0xa9}};
inline constexpr cfxAttributeID kLibrary = 0xB8C00010;  // "Library": string
}  // namespace CCfProvider

// "Object Expert", a CCfProvider.
namespace CCfObjectExpert {
inline constexpr cfxID kID = {0x5e96bdb6, 0x2e89, 0x471f, {0x88, 0xde, 0x16, 0x60, 0x64, 0x7e, 0x7f, 0x32}};
inline constexpr cfxAttributeID kIsStateless = 0x5AC00011;  // "Is Stateless": BOOL
inline constexpr cfxAttributeID kIsPedantic = 0x5AC00012;  // "Is Pedantic": BOOL
inline constexpr cfxAttributeID kLocality = 0x58C00014;  // "Locality": u32
}  // namespace CCfObjectExpert

// "Software", a CCfDisplayed.
namespace CCfSoftware {
inline constexpr cfxID kID = {0x61e9dd3d, 0x08ee, 0x4c40, {0x93, 0xdd, 0xfa, 0x8d, 0xa9, 0x04, 0x16, 0x80}};
inline constexpr cfxAttributeID kVersion = 0xB8C00010;  // "Version": string
inline constexpr cfxAttributeID kDescription = 0xB8C00011;  // "Description": string
inline constexpr cfxAttributeID kPlatform = 0xB8C00012;  // "Platform": string
inline constexpr cfxAttributeID kInstallerID = 0xE0C10013;  // "Installer ID": GUID
inline constexpr cfxAttributeID kPath = 0xB8C00014;  // "Path": string
inline constexpr cfxAttributeID kIsLaunchable = 0x58C00015;  // "IsLaunchable": u32
}  // namespace CCfSoftware

// "Scale", a CCfDisplayed.
namespace CCfScale {
inline constexpr cfxID kID = {0x6ca2d9f4, 0xe19a, 0x4cec, {0xb3, 0x83, 0x35, 0x49, 0x3e, 0x8f, 0xfd, 0xa2}};
}  // namespace CCfScale

// "IsaPnP Bus", a CCfBus.
namespace CCfIsaPnPBus {
inline constexpr cfxID kID = {0x6d9d57e2, 0xda89, 0x41ea, {0x84, 0xa0, 0x70, 0xbf, 0x79, 0x46, 0x0e, 0x3c}};
inline constexpr cfxAttributeID kLogicalDevice = 0x58C00014;  // "Logical Device": u32
}  // namespace CCfIsaPnPBus

// "1394 Bus", a CCfBus.
namespace CCf1394Bus {
inline constexpr cfxID kID = {0x7da4bdb8, 0x2e18, 0x47a8, {0x86, 0x1c, 0xbe, 0x8a, 0x4f, 0xe4, 0xaf, 0x54}};
}  // namespace CCf1394Bus

// "USB Bus", a CCfBus.
namespace CCfUSBBus {
inline constexpr cfxID kID = {0x95a247b1, 0x1ac6, 0x43ea, {0xa1, 0x96, 0x93, 0xb5, 0x64, 0xe9, 0x29, 0x23}};
}  // namespace CCfUSBBus

// "UI Provider", a CCfProvider.
namespace CCfUIProvider {
inline constexpr cfxID kID = {0x9789de7d, 0xa202, 0x4524, {0xb1, 0x6c, 0xf2, 0x40, 0x01, 0x7b, 0x1d, 0x0c}};
inline constexpr cfxAttributeID kHasGlobalMenu = 0x5AC00011;  // "Has Global Menu": BOOL
inline constexpr cfxAttributeID kHasGlobalToolbar = 0x5AC00012;  // "Has Global Toolbar": BOOL
}  // namespace CCfUIProvider

// "VXI Bus", a CCfBus.
namespace CCfVXIBus {
inline constexpr cfxID kID = {0x9928a024, 0x6ecd, 0x4f4f, {0xae, 0xb2, 0x72, 0x61, 0x75, 0x1f, 0x42, 0xc6}};
inline constexpr cfxAttributeID kSystemNumber = 0x58C00014;  // "System Number": u32
inline constexpr cfxAttributeID kLogicalAddress = 0x58C00015;  // "Logical Address": u32
}  // namespace CCfVXIBus

// "ISA Bus", a CCfBus.
namespace CCfISABus {
inline constexpr cfxID kID = {0xb122afb8, 0x3dc9, 0x4ba7, {0xae, 0x79, 0x81, 0xc1, 0x6f, 0x05, 0x66, 0x3d}};
inline constexpr cfxAttributeID kBaseAddress = 0x58C00014;  // "Base Address": u32
}  // namespace CCfISABus

// "Shadow", a CCfDisplayed.
namespace CCfShadow {
inline constexpr cfxID kID = {0xc3698b2e, 0xf52c, 0x4ea6, {0xae, 0x52, 0xdd, 0x01, 0x75, 0x41, 0x89, 0xb3}};
inline constexpr cfxAttributeID kIPAddress = 0xB8C00010;  // "IP Address": string
inline constexpr cfxAttributeID kRemoveObjectID = 0xE0C10011;  // "Remove ObjectID": GUID
}  // namespace CCfShadow

// "Resource Expert", a CCfProvider.
namespace CCfResourceExpert {
inline constexpr cfxID kID = {0xc7d5733e, 0xac47, 0x4dda, {0x9e, 0x9c, 0xab, 0xcd, 0x82, 0xf5, 0xc0, 0x16}};
inline constexpr cfxAttributeID kPnPClassNames = 0xE2C08011;  // "PnP Class Names": blob
inline constexpr cfxAttributeID kPnPClassGUIDs = 0xE2C0A012;  // "PnP Class GUIDs": blob
}  // namespace CCfResourceExpert

// "PCCard Bus", a CCfBus.
namespace CCfPCCardBus {
inline constexpr cfxID kID = {0xcd4f0eaa, 0x9a86, 0x4e5b, {0xa0, 0x32, 0x5e, 0xd0, 0xff, 0x94, 0xbd, 0xc9}};
inline constexpr cfxAttributeID kSocketNumber = 0x58C00014;  // "Socket Number": u32
}  // namespace CCfPCCardBus

// "IVI Instrument", a CCfDisplayed.
namespace CCfIVIInstrument {
inline constexpr cfxID kID = {0xe4300422, 0x34f9, 0x44d6, {0x80, 0xde, 0xda, 0x2b, 0xa3, 0x25, 0x1a, 0x54}};
}  // namespace CCfIVIInstrument

}  // namespace cfxcore
