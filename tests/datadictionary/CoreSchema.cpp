#include "tests/datadictionary/CoreSchema.h"

#include "source/Common/cfxGuidText.h"

namespace ddtest {

const std::vector<ClassRow>& Classes() {
  static const std::vector<ClassRow> rows = {
    {CCfConfigured, "CCfConfigured", "Configured", -1, L"11ce020d-6a45-421b-bfde-c49207960cd6"},
    {CCfManaged, "CCfManaged", "Managed", 0, L"1068d3b0-d02e-43c5-817f-2c61be64f349"},
    {CCfDisplayed, "CCfDisplayed", "Displayed", 1, L"c6f302b8-5260-43c3-a81d-bf741e6d3a80"},
    {CCfHistoricalData, "CCfHistoricalData", "Historical Data", 2, L"09ca0dd2-ddb8-11d3-80b3-0050da649d5a"},
    {CCfData, "CCfData", "Data", 2, L"f5d1d4de-69b2-498f-ac42-617eaafd68db"},
    {CCfMeasurement, "CCfMeasurement", "Measurement", 4, L"09d6a476-de90-4503-a500-58f1b673aafd"},
    {CCfBus, "CCfBus", "Bus", 2, L"94eb0249-e15a-4d37-81c2-8b151a800d61"},
    {CCfPCIBus, "CCfPCIBus", "PCI Bus", 6, L"61f9cdaa-daa3-4c08-a709-3978f21a73d1"},
    {CCfPXIBus, "CCfPXIBus", "PXI Bus", 7, L"219a8b0e-48f9-40c5-9574-5e02bd2f6b3e"},
    {CCfLPTBus, "CCfLPTBus", "LPT Bus", 6, L"2613fb58-fbbb-4aa5-b8e2-75da4c808202"},
    {CCfRemote, "CCfRemote", "Remote", 2, L"2bfb3a10-b5a3-11d4-8122-0090276f59e1"},
    {CCfDevice, "CCfDevice", "Device", 2, L"445bed7a-a46d-419a-83af-eb9a5f6e63ed"},
    {CCfVantLoggerTask, "CCfVantLoggerTask", "Vant Logger Task", 2, L"4baea889-c43d-43f9-82dc-822c39b28006"},
    {CCfCOMBus, "CCfCOMBus", "COM Bus", 6, L"511804cb-b8ba-4861-bc46-360a4dcda8a1"},
    {CCfProvider, "CCfProvider", "Provider", 2, L"ee3a936e-b76a-4ec2-83bd-bb8077d55ea9"},
    {CCfObjectExpert, "CCfObjectExpert", "Object Expert", 14, L"5e96bdb6-2e89-471f-88de-1660647e7f32"},
    {CCfSoftware, "CCfSoftware", "Software", 2, L"61e9dd3d-08ee-4c40-93dd-fa8da9041680"},
    {CCfScale, "CCfScale", "Scale", 2, L"6ca2d9f4-e19a-4cec-b383-35493e8ffda2"},
    {CCfIsaPnPBus, "CCfIsaPnPBus", "IsaPnP Bus", 6, L"6d9d57e2-da89-41ea-84a0-70bf79460e3c"},
    {CCf1394Bus, "CCf1394Bus", "1394 Bus", 6, L"7da4bdb8-2e18-47a8-861c-be8a4fe4af54"},
    {CCfUSBBus, "CCfUSBBus", "USB Bus", 6, L"95a247b1-1ac6-43ea-a196-93b564e92923"},
    {CCfUIProvider, "CCfUIProvider", "UI Provider", 14, L"9789de7d-a202-4524-b16c-f240017b1d0c"},
    {CCfVXIBus, "CCfVXIBus", "VXI Bus", 6, L"9928a024-6ecd-4f4f-aeb2-7261751f42c6"},
    {CCfISABus, "CCfISABus", "ISA Bus", 6, L"b122afb8-3dc9-4ba7-ae79-81c16f05663d"},
    {CCfShadow, "CCfShadow", "Shadow", 2, L"c3698b2e-f52c-4ea6-ae52-dd01754189b3"},
    {CCfResourceExpert, "CCfResourceExpert", "Resource Expert", 14, L"c7d5733e-ac47-4dda-9e9c-abcd82f5c016"},
    {CCfPCCardBus, "CCfPCCardBus", "PCCard Bus", 6, L"cd4f0eaa-9a86-4e5b-a032-5ed0ff94bdc9"},
    {CCfIVIInstrument, "CCfIVIInstrument", "IVI Instrument", 2, L"e4300422-34f9-44d6-80de-da2ba3251a54"},
  };
  return rows;
}

const std::vector<AttributeRow>& Attributes() {
  // class, name, tag, client type, index, storage code, member storage, default
  static const std::vector<AttributeRow> rows = {
    {CCfConfigured, "Identifier", 0xE0C10001, cfxGuidType, 1, 0, 1, NotSet()},
    {CCfConfigured, "Group", 0x58C00002, cfxU32Type, 2, 0, 1, Number(1)},
    {CCfConfigured, "Class ID", 0xE0C10003, cfxGuidType, 3, 0, 1, OwnClass()},
    {CCfConfigured, "Base Class ID", 0xE0C10004, cfxGuidType, 4, 0, 0, ParentClass()},
    {CCfConfigured, "Dependencies", 0xE2C0C005, cfxReferenceArrayType, 5, 6, 1, NotSet()},
    {CCfManaged, "Object Expert", 0xE0C10006, cfxGuidType, 6, 0, 1, Nil()},
    {CCfManaged, "Resource Expert", 0xE0C10007, cfxGuidType, 7, 0, 1, Nil()},
    {CCfDisplayed, "UI Provider", 0xE0C10008, cfxGuidType, 8, 0, 1, Nil()},
    {CCfDisplayed, "Is Visible", 0x5AC00009, cfxI32Type, 9, 0, 1, Number(0)},
    {CCfDisplayed, "Supports Create New", 0x5AC0000A, cfxI32Type, 10, 0, 1, Number(0)},
    {CCfDisplayed, "Display Name", 0xB8C0000B, cfxStringType, 11, 0, 1, Empty()},
    {CCfDisplayed, "Display Children", 0xE2C0C00C, cfxReferenceArrayType, 12, 6, 1, NotSet()},
    {CCfDisplayed, "Can Display Sort", 0x5AC0000D, cfxI32Type, 13, 0, 1, Number(0)},
    {CCfDisplayed, "UI Cascade List", 0xE2C0400F, cfxU32ArrayType, 15, 2, 1, Empty()},
    {CCfDisplayed, "Is Top Level", 0x5AC0000E, cfxI32Type, 14, 0, 1, Number(0)},
    {CCfDisplayed, "Parents", 0xE2C0C1A4, cfxReferenceArrayType, 420, 6, 1, NotSet()},
    {CCfData, "Direction", 0x58C00010, cfxU32Type, 16, 0, 1, Number(0)},
    {CCfData, "Current Value", 0xE2C00011, cfxBlobType, 17, 0, 1, NotSet()},
    {CCfMeasurement, "Tasks", 0xE2C00012, cfxBlobType, 18, 0, 1, NotSet()},
    {CCfMeasurement, "Style", 0xE0C10015, cfxGuidType, 21, 0, 1, Nil()},
    {CCfBus, "ID Number", 0x58C00010, cfxU32Type, 16, 0, 1, Number(0)},
    {CCfBus, "ID String", 0xB8C00011, cfxStringType, 17, 0, 1, Empty()},
    {CCfBus, "Serial Number", 0x58C00012, cfxU32Type, 18, 0, 1, Number(0)},
    {CCfBus, "Serial String", 0xB8C00013, cfxStringType, 19, 0, 1, Empty()},
    {CCfPCCardBus, "Socket Number", 0x58C00014, cfxU32Type, 20, 0, 1, Number(0)},
    {CCfISABus, "Base Address", 0x58C00014, cfxU32Type, 20, 0, 1, Number(0)},
    {CCfVXIBus, "System Number", 0x58C00014, cfxU32Type, 20, 0, 1, Number(0)},
    {CCfVXIBus, "Logical Address", 0x58C00015, cfxU32Type, 21, 0, 1, Number(0)},
    {CCfIsaPnPBus, "Logical Device", 0x58C00014, cfxU32Type, 20, 0, 1, Number(0)},
    {CCfCOMBus, "Port Number", 0x58C00014, cfxU32Type, 20, 0, 1, Number(0)},
    {CCfLPTBus, "Port Number", 0x58C00014, cfxU32Type, 20, 0, 1, Number(0)},
    {CCfPCIBus, "Bus Number", 0x58C00014, cfxU32Type, 20, 0, 1, Number(0)},
    {CCfPCIBus, "Device Number", 0x58C00015, cfxU32Type, 21, 0, 1, Number(0)},
    {CCfPCIBus, "Function Number", 0x58C00016, cfxU32Type, 22, 0, 1, Number(0)},
    {CCfPXIBus, "Slot Number", 0x58C00017, cfxU32Type, 23, 0, 1, Number(0)},
    {CCfDevice, "Product Number", 0x58C00010, cfxU32Type, 16, 0, 1, Number(0)},
    {CCfDevice, "Is Present", 0x5AC00011, cfxI32Type, 17, 0, 1, Number(0)},
    {CCfDevice, "Bus", 0x20C00012, cfxReferenceType, 18, 0, 1, NotSet()},
    {CCfProvider, "Library", 0xB8C00010, cfxStringType, 16, 0, 1, Empty()},
    {CCfResourceExpert, "PnP Class Names", 0xE2C08011, cfxStringArrayType, 17, 4, 1, Empty()},
    {CCfResourceExpert, "PnP Class GUIDs", 0xE2C0A012, cfxGuidArrayType, 18, 5, 1, Empty()},
    {CCfUIProvider, "Has Global Menu", 0x5AC00011, cfxI32Type, 17, 0, 1, Number(0)},
    {CCfUIProvider, "Has Global Toolbar", 0x5AC00012, cfxI32Type, 18, 0, 1, Number(0)},
    {CCfObjectExpert, "Is Stateless", 0x5AC00011, cfxI32Type, 17, 0, 1, Number(0)},
    {CCfObjectExpert, "Is Pedantic", 0x5AC00012, cfxI32Type, 18, 0, 1, Number(0)},
    {CCfObjectExpert, "Locality", 0x58C00014, cfxU32Type, 20, 0, 1, Number(1)},
    {CCfSoftware, "Version", 0xB8C00010, cfxStringType, 16, 0, 1, Empty()},
    {CCfSoftware, "Description", 0xB8C00011, cfxStringType, 17, 0, 1, Empty()},
    {CCfSoftware, "Platform", 0xB8C00012, cfxStringType, 18, 0, 1, Empty()},
    {CCfSoftware, "Installer ID", 0xE0C10013, cfxGuidType, 19, 0, 1, Nil()},
    {CCfSoftware, "Path", 0xB8C00014, cfxStringType, 20, 0, 1, Empty()},
    {CCfSoftware, "IsLaunchable", 0x58C00015, cfxU32Type, 21, 0, 1, Number(0)},
    {CCfShadow, "IP Address", 0xB8C00010, cfxStringType, 16, 0, 1, Empty()},
    {CCfShadow, "Remove ObjectID", 0xE0C10011, cfxGuidType, 17, 0, 1, Nil()},
  };
  return rows;
}

const std::vector<DefaultOverride>& DefaultOverrides() {
  static const std::vector<DefaultOverride> rows = {
      {CCfMeasurement, "UI Provider", Guid(L"bfcd11be-bf2a-48f7-b2ad-e158433e93a3")},
      {CCfMeasurement, "Is Visible", Number(1)},
  };
  return rows;
}

}  // namespace ddtest

namespace ddtest {

std::vector<int> PathTo(int position) {
  std::vector<int> path;
  for (int at = position; at >= 0; at = Classes()[size_t(at)].parent) path.insert(path.begin(), at);
  return path;
}

std::vector<AttributeRow> AttributesOf(int position) {
  std::vector<AttributeRow> rows;
  for (int at : PathTo(position))
    for (const AttributeRow& row : Attributes())
      if (row.owner == Classes()[size_t(at)].classID) rows.push_back(row);
  return rows;
}

Default DefaultIn(int position, const AttributeRow& attribute) {
  Default initial = attribute.initial;
  for (int at : PathTo(position))
    for (const DefaultOverride& row : DefaultOverrides())
      if (row.classID == Classes()[size_t(at)].classID && std::string(row.name) == attribute.name)
        initial = row.initial;
  return initial;
}

int PositionOf(int32_t classID) {
  for (size_t i = 0; i < Classes().size(); ++i)
    if (Classes()[i].classID == classID) return int(i);
  return -1;
}

GUID GuidOf(int position) {
  return position < 0 ? GUID{} : cfxGuidFromString(Classes()[size_t(position)].guid);
}

}  // namespace ddtest
