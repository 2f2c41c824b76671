#pragma once
// What the 28 core schema classes share, and with them the classes of any dictionary
// built on them: their statics, the description of their attributes, the one
// algorithm that builds a class's metaclass and member list, and a dictionary's load.
//
// Every core class derives from its schema parent (the root, CCfConfigured, from
// COrbPersist) and keeps COrbPersist's virtual operations, overriding only the
// destructor, getClassID and getMembers. Its attributes are fields of the object,
// each described by one engine member whose tag is the attribute's internal ID
// (engine data type << 16 | storage code << 13 | index); a class's fields follow its
// parent's, in the order of its attribute table. Blob fields belong to their
// object (it is their owner); GUID fields start nil, references empty and plain
// 32-bit fields 0 until InitializeInstance or a read from the database sets them.
//
// Invariants:
// - A class's metaclass is built at most once (FMetaInited) and is held by FMeta
//   until the library unloads; the global metaclass table holds it too.
// - Every build of a member list makes new member objects: chains are never shared
//   between classes or between two builds of one class.
// - A build that fails frees every member it made and every record it was handed;
//   nothing half-made reaches the engine's member registry.
#include <cstddef>
#include <cstdint>
#include <span>

#include "datadictionary/cfxDataDictionary.h"
#include "objectdb/blob/OrbBlob.h"
#include "objectdb/blob/OrbBlobString.h"
#include "objectdb/schema/OrbGuid.h"
#include "objectdb/schema/OrbIDSwizzler.h"
#include "objectdb/schema/OrbMember.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbPersist.h"
#include "objectdb/schema/OrbRecordMember.h"

// One attribute of a class: its name, tag and field. The member's data type is the
// tag's upper half. Every member gets scope 0 and aspect 0; storage is 1 except where
// a row says 0 (the attribute is not kept as static schema data).
struct CcfAttribute {
  const char* name;
  uint32_t tag;
  int32_t offset;
  OrbStorage storage = OrbStorage(1);
};

struct CcfAttributeList {
  const CcfAttribute* items;
  int32_t count;
};

template <size_t N>
constexpr CcfAttributeList CcfAttributes(const CcfAttribute (&items)[N]) {
  return {items, int32_t(N)};
}

// Builds the member list of classID on top of sub (a record the call takes over).
using CcfMetadataBuilder = COrbRecordMember* (*)(COrbRecordMember* sub, int32_t classID);

// What the shared algorithm knows of one class.
struct CcfClassShape {
  int32_t classID;
  int32_t superID;          // the parent's class ID; 0x80000000 for the root
  const char* className;    // "CCfConfigured": the metaclass's first name
  const char* displayName;  // "Configured": its name from the first build on
  const CcfAttributeList* attributes;
  COrbMetaSwizzler* meta;
  bool* metaInited;
  COrbRecordMember** members;
  OrbFactory factory;
  CcfMetadataBuilder parent;  // the parent's CreateMetadata, or CcfCreateBaseMetadata
};

// CreateMetadata(sub, classID) of a class:
// 1. Builds the metaclass once (class ID, superclass ID, class name, &FMembers, New;
//    no key manager, not temporary; the engine registers it), held by FMeta.
// 2. Names the metaclass with the display name (every call).
// 3. Makes the class's own members in table order and puts them in front of sub
//    (with sub null: a new record of tag 0x00C00000 holding them).
// 4. Hands the result to the parent's builder, which puts its members in front; the
//    root's hands it to the engine, which adds the persistent base's four members,
//    tags the record with classID, registers it and installs it in classID's
//    metaclass.
// 5. For the class's own ID, names the record after the metaclass.
// sub is taken over: freed when anything fails, with the members already made. An
// engine error or std::bad_alloc passes on.
COrbRecordMember* CcfCreateMetadata(const CcfClassShape& shape, COrbRecordMember* sub, int32_t classID);

// The root's parent builder: the engine's COrbPersistBase::CreateMetadata, which does
// not free rest when it fails; this does.
COrbRecordMember* CcfCreateBaseMetadata(COrbRecordMember* rest, int32_t classID);

// Builds a dictionary's classes when its library is loaded and lets go of them, last
// first, with every member list registered for them, when it is unloaded. An
// exception leaving a static initialiser would end the process (the service
// included) inside dlopen: a failed build is undone instead and built() answers
// false, so that the dictionary can make the loader refuse the library.
class CcfDictionaryLoad {
 public:
  // records: the classes' dictionary records, null-ended; shapes: every class the
  // dictionary may build, in build order.
  CcfDictionaryLoad(const cfxDictionaryClass* const* records, std::span<const CcfClassShape* const> shapes) noexcept;
  ~CcfDictionaryLoad() { release(); }
  CcfDictionaryLoad(const CcfDictionaryLoad&) = delete;
  CcfDictionaryLoad& operator=(const CcfDictionaryLoad&) = delete;

  bool built() const { return fBuilt; }

 private:
  // Nothing may leave: this runs in the static initialiser after a failed build and
  // when the library is unloaded.
  void release() noexcept;

  std::span<const CcfClassShape* const> fShapes;
  bool fBuilt = false;
};

// Defaults.
void CcfSetGuid(EOrbGuid& field, const GUID& value);
inline void CcfClearGuid(EOrbGuid& field) { field = EOrbGuid(); }
inline void CcfEmpty(EOrbBlob& blob) { blob.setBlob(nullptr, 0); }

// The statics and overrides of a core class; the generic ones are defined in the
// class table (CCfCoreClasses.cpp), the constructor, destructor, FAttributes and
// InitializeInstance beside the class's fields.
#define CFX_CORE_CLASS(Class, id)                                                                  \
 public:                                                                                           \
  static constexpr int32_t kClassID = id;                                                          \
  Class();                                                                                         \
  ~Class() override;                                                                               \
  int32_t getClassID() const override { return kClassID; }                                         \
  COrbRecordMember* getMembers() const override { return FMembers; }                              \
  /* The class GUID, its dictionary record and its metaclass and member list. */                   \
  static const GUID ID;                                                                            \
  static const cfxDictionaryClass ClassData;                                                       \
  static COrbMetaSwizzler FMeta;                                                                   \
  static bool FMetaInited;                                                                         \
  static COrbRecordMember* FMembers;                                                               \
  /* The metaclass's factory: a new object into ref. */                                            \
  static void New(COrbSwizzler& ref);                                                              \
  static COrbRecordMember* CreateMetadata(COrbRecordMember* sub, int32_t classID);                 \
  /* FMembers = CreateMetadata(null, kClassID); 0. */                                              \
  static int32_t InitializeClass();                                                                \
  /* The parent's defaults, then this class's; "Class ID" and "Base Class ID" of this class. */    \
  static int32_t InitializeInstance(COrbPersist* object, int32_t, int32_t, const int32_t*);        \
  static const CcfAttributeList FAttributes;                                                       \
                                                                                                   \
 public:

// One class's identity and generic statics. For a subclass, parentRecord, superID and
// parentBuilder are its parent's record, class ID and CreateMetadata; for the root,
// null, the engine's root class and CcfCreateBaseMetadata.
#define CFX_DEFINE_CORE_CLASS(Class, parentRecord, superID, parentBuilder, displayName, ...)          \
  constinit const GUID Class::ID = __VA_ARGS__;                                                         \
  constinit const cfxDictionaryClass Class::ClassData = {                                               \
      &Class::ID, Class::kClassID, parentRecord, &Class::InitializeClass, &Class::InitializeInstance}; \
  constinit COrbMetaSwizzler Class::FMeta;                                                              \
  constinit bool Class::FMetaInited = false;                                                            \
  constinit COrbRecordMember* Class::FMembers = nullptr;                                                \
  namespace {                                                                                           \
  constinit const CcfClassShape k##Class##Shape = {                                                     \
      Class::kClassID, superID, #Class, displayName, &Class::FAttributes,                               \
      &Class::FMeta, &Class::FMetaInited, &Class::FMembers, &Class::New, parentBuilder};                \
  }                                                                                                     \
  Class::Class() = default;                                                                             \
  Class::~Class() = default;                                                                            \
  void Class::New(COrbSwizzler& ref) { ref.assign(new Class); }                                         \
  COrbRecordMember* Class::CreateMetadata(COrbRecordMember* sub, int32_t classID) {                    \
    return CcfCreateMetadata(k##Class##Shape, sub, classID);                                            \
  }                                                                                                     \
  int32_t Class::InitializeClass() {                                                                    \
    FMembers = CreateMetadata(nullptr, kClassID);                                                       \
    return 0;                                                                                           \
  }

#define CFX_DEFINE_CORE_SUBCLASS(Class, Parent, displayName, ...)                                    \
  CFX_DEFINE_CORE_CLASS(Class, &Parent::ClassData, Parent::kClassID, &Parent::CreateMetadata, displayName, \
                        __VA_ARGS__)
