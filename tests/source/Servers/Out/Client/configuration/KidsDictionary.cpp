// The data dictionary of the children-after-commit tests (KidsConfiguration.h):
// "Kid Part" below the core "Device", with a number and a reference array of
// parts, and "Kid Root" below it. A class object of Kid Root is made together
// with its template objects, so that a store holds templates as soon as it
// holds the class: its parts default to T0, T1, T2, and T0's own parts to G.
// Its main part defaults to the template M. A Kid Root made with children
// gets, as its initialiser's sub-objects, a copy of each template (and of the
// templates those name) in its parts, in order, and shares M as its main part.
#include <cstring>
#include <random>
#include <vector>

#include "datadictionary/CCfDevices.h"
#include "objectdb/OrbDatabase.h"
#include "objectdb/index/OrbKey.h"
#include "tests/source/Servers/Out/Client/configuration/KidsConfiguration.h"

class CKdPart : public CCfDevice {
  CFX_CORE_CLASS(CKdPart, 8111)
  uint32_t fNumber = 0;
  EOrbBlob fParts{this};
  COrbIDSwizzler fMain;
};

class CKdRoot : public CKdPart {
  CFX_CORE_CLASS(CKdRoot, 8112)
};

namespace {

constexpr uint32_t kMainTag = 0x20C00104;
// Internal tags: a reference array is a blob of storage code 6.
constexpr CcfAttribute kPart[] = {
    {"Number", 0x58C00101, OrbOffsetOf(CKdPart, fNumber)},
    {"Parts", 0xE2C0C10B, OrbOffsetOf(CKdPart, fParts)},
    {"Main", kMainTag, OrbOffsetOf(CKdPart, fMain)},
};

constexpr GUID kDictionaryID = {0x5eadd000, 0x7a1e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x02}};

constexpr uint32_t kIdentifierTag = 0xE0C10001;
constexpr uint16_t kClassObjectFlag = 0x0100;
// Deeper than any template tree here; a cycle of templates ends at it.
constexpr int kCopyDepth = 4;

void SetParts(CKdPart* record, const std::vector<int32_t>& ids) {
  record->fParts.createBlob(ids.data(), static_cast<int32_t>(ids.size() * sizeof(int32_t)));
}

std::vector<int32_t> PartsOf(CKdPart* record) {
  const int32_t length = record->fParts.getLength();
  std::vector<int32_t> ids(length > 0 ? static_cast<size_t>(length) / sizeof(int32_t) : 0);
  if (!ids.empty() && !record->fParts.getBlobChunk(0, length, ids.data())) ids.clear();
  return ids;
}

void SetIdentifier(CKdPart* record, const GUID& id) {
  record->fIdentifier = EOrbGuid();
  std::memcpy(record->fIdentifier.fBytes, &id, sizeof id);
}

// A fresh identity for a sub-object; the add that names it gives it its own.
GUID NewIdentity() {
  static std::random_device source;
  GUID id{};
  auto* bytes = reinterpret_cast<unsigned char*>(&id);
  for (size_t i = 0; i < sizeof id; ++i) bytes[i] = static_cast<unsigned char>(source());
  id.Data3 = static_cast<uint16_t>((id.Data3 & 0x0FFF) | 0x4000);
  id.Data4[0] = static_cast<unsigned char>((id.Data4[0] & 0x3F) | 0x80);
  return id;
}

// An ordinary Kid Part added to the database; its database ID.
int32_t AddPart(COrbDatabase* database, const GUID& id, uint32_t number, const std::vector<int32_t>& parts) {
  COrbSwizzler ref;
  CKdPart::New(ref);
  auto* record = static_cast<CKdPart*>(ref.getObject());
  CKdPart::InitializeInstance(record, 0, -1, nullptr);
  SetIdentifier(record, id);
  record->fNumber = number;
  SetParts(record, parts);
  database->addObject(record, true, nullptr);
  return record->getID();
}

// The copy of the Kid Part `id`, its parts copied too; 0 when there is none.
int32_t CopyPart(COrbDatabase* database, int32_t id, int depth) {
  if (depth == 0) return 0;
  COrbSwizzler found;
  COrbPersistBase::FindByID(found, database, CKdPart::kClassID, id, true, 0);
  auto* source = static_cast<CKdPart*>(found.getObject());
  if (source == nullptr) return 0;
  std::vector<int32_t> parts;
  for (int32_t part : PartsOf(source))
    if (const int32_t copy = CopyPart(database, part, depth - 1); copy != 0) parts.push_back(copy);
  return AddPart(database, NewIdentity(), source->fNumber, parts);
}

// Points record's main part at the Kid Part `id`, through the record so that
// the change is written.
void SetMain(CKdPart* record, COrbDatabase* database, int32_t id) {
  COrbSwizzler found;
  COrbPersistBase::FindByID(found, database, CKdPart::kClassID, id, true, 0);
  if (auto* target = static_cast<COrbPersistBase*>(found.getObject())) record->adopt(kMainTag, target);
}

// Kid Root's class object, or null.
CKdRoot* RootClassObject(COrbDatabase* database, COrbSwizzler& found) {
  TOrbSwizzler<COrbKey> key;
  GUID id = CKdRoot::ID;
  COrbKeyBase::GetByClassID(key, OrbTypedKeyClassID(kOrbGuidType), kIdentifierTag, &id, kOrbOpEqual);
  COrbPersistBase::Find(found, database, CKdRoot::kClassID, false, key.getObject(), 0);
  auto* record = static_cast<CKdRoot*>(found.getObject());
  return record != nullptr && (record->getFlags() & kClassObjectFlag) != 0 ? record : nullptr;
}

}  // namespace

const CcfAttributeList CKdPart::FAttributes = CcfAttributes(kPart);
const CcfAttributeList CKdRoot::FAttributes = {nullptr, 0};

CFX_DEFINE_CORE_SUBCLASS(CKdPart, CCfDevice, "Kid Part",
                         {0x5eadd000, 0x7a1e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0x82, 0x01}})
CFX_DEFINE_CORE_SUBCLASS(CKdRoot, CKdPart, "Kid Root", {0x5eadd000, 0x7a1e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0x82, 0x02}})

int32_t CKdPart::InitializeInstance(COrbPersist* object, int32_t a, int32_t b, const int32_t* c) {
  CCfDevice::InitializeInstance(object, a, b, c);
  CcfSetClassIDs(object, ID, CCfDevice::ID);
  return 0;
}

// The record is already in its database. Its class object (a == 1) makes
// the templates there, the grandchild first so that its parent can name it.
// An object made with children (b == 0) copies the class's main part and its
// parts as its own, as a client's new root does.
int32_t CKdRoot::InitializeInstance(COrbPersist* object, int32_t a, int32_t b, const int32_t* c) {
  CKdPart::InitializeInstance(object, a, b, c);
  CcfSetClassIDs(object, ID, CKdPart::ID);
  COrbDatabase* database = object->getDatabase();
  if (database == nullptr) return 0;
  auto* root = static_cast<CKdRoot*>(object);
  if (a == 1) {
    const int32_t grandchild = AddPart(database, kidstest::kGrandTemplate.id, kidstest::kGrandTemplate.number, {});
    std::vector<int32_t> parts;
    for (size_t i = 0; i < 3; ++i) {
      const kidstest::Template& made = kidstest::kTemplates[i];
      parts.push_back(
          AddPart(database, made.id, made.number, i == 0 ? std::vector<int32_t>{grandchild} : std::vector<int32_t>{}));
    }
    SetParts(root, parts);
    SetMain(root, database, AddPart(database, kidstest::kMainTemplate.id, kidstest::kMainTemplate.number, {}));
    return 0;
  }
  if (b != 0) return 0;
  COrbSwizzler found;
  CKdRoot* klass = RootClassObject(database, found);
  if (klass == nullptr) return 0;
  std::vector<int32_t> parts;
  for (int32_t part : PartsOf(klass))
    if (const int32_t copy = CopyPart(database, part, kCopyDepth); copy != 0) parts.push_back(copy);
  SetParts(root, parts);
  if (COrbPersistBase* main = klass->fMain.getIDSwizzlerObject(CKdPart::kClassID))
    if (const int32_t copy = CopyPart(database, main->getID(), kCopyDepth); copy != 0) SetMain(root, database, copy);
  return 0;
}

namespace {

const cfxDictionaryClass* const kClassRecords[] = {&CKdPart::ClassData, &CKdRoot::ClassData, nullptr};
const CcfClassShape* const kShapes[] = {&kCKdPartShape, &kCKdRootShape};

const cfxDataDictionary kDictionary = {&kDictionaryID, kClassRecords};

CcfDictionaryLoad gLoad(kClassRecords, kShapes);

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT cfxGetDictionary(void** dictionary) {
  if (!gLoad.built()) return E_OUTOFMEMORY;
  *dictionary = const_cast<cfxDataDictionary*>(&kDictionary);
  return S_OK;
}
