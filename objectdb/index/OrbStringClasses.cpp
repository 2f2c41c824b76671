// Metaclasses of the string key and string node classes, registered at load time
// beside the index layer's other classes (OrbIndexClasses.cpp). Each reference
// keeps its metaclass until the library is unloaded.
#include "objectdb/index/OrbBlobStringKey.h"
#include "objectdb/index/OrbStringNode.h"
#include "objectdb/index/OrbWildKey.h"
#include "objectdb/schema/OrbMetaClass.h"

namespace {

// Key classes share the empty member list and pass null where node classes give a key manager. The
// base is kOrbKeyClassID, so a key that derives from another key class cannot be made here.
COrbMetaClass* KeyMeta(int32_t classID, const char* name, OrbFactory factory) {
  return new COrbMetaClass(classID, kOrbKeyClassID, name, &COrbMetaClassBase::FNoMembers, factory, nullptr, false);
}

template <class N>
COrbMetaClass* NodeMeta(const char* name) {
  auto* meta = new COrbMetaClass(N::kClassID, kOrbPersistClassID, name, &N::FMembers, &N::New, &N::KeyManager, false);
  // The metaclass has only been given the address of FMembers; Members() is called once it is
  // built and before the caller wraps it in a reference.
  N::Members();
  return meta;
}

// Built from first to last as the library loads. The typed ID of kOrbStringType has the factory of
// COrbStringPtrKey, so a key made through it reports the pointer type's class ID, not the one it
// was asked for by; the Unicode pair works alike. The case and wild keys name that typed string ID
// as their base.
COrbMetaSwizzler gStringMetas[] = {
    COrbMetaSwizzler(KeyMeta(COrbNativeStringKey::kClassID, "COrbNativeStringKey", &COrbNativeStringKey::New)),
    COrbMetaSwizzler(KeyMeta(OrbTypedKeyClassID(kOrbStringType), "COrbStringKey", &COrbStringPtrKey::New)),
    COrbMetaSwizzler(KeyMeta(COrbStringPtrKey::kClassID, "COrbStringPtrKey", &COrbStringPtrKey::New)),
    COrbMetaSwizzler(KeyMeta(COrbBlobStringKey::kClassID, "COrbBlobStringKey", &COrbBlobStringKey::New)),
    COrbMetaSwizzler(KeyMeta(OrbTypedKeyClassID(kOrbUnicodeType), "COrbUnicodeKey", &COrbUnicodePtrKey::New)),
    COrbMetaSwizzler(KeyMeta(COrbUnicodePtrKey::kClassID, "COrbUnicodePtrKey", &COrbUnicodePtrKey::New)),
    COrbMetaSwizzler(KeyMeta(COrbBlobUnicodeKey::kClassID, "COrbBlobUnicodeKey", &COrbBlobUnicodeKey::New)),
    COrbMetaSwizzler(new COrbMetaClass(kOrbStringCaseKeyClassID, OrbTypedKeyClassID(kOrbStringType), "COrbStringCaseKey",
                                       &COrbMetaClassBase::FNoMembers, &COrbStringCaseKey::New, nullptr, false)),
    COrbMetaSwizzler(new COrbMetaClass(kOrbWildKeyClassID, OrbTypedKeyClassID(kOrbStringType), "COrbWildKey",
                                       &COrbMetaClassBase::FNoMembers, &COrbWildKey::New, nullptr, false)),
    COrbMetaSwizzler(NodeMeta<COrbNativeStringNode>("COrbNativeStringIndirectNodeIndexClass")),
    COrbMetaSwizzler(NodeMeta<COrbStringNode>("COrbStringIndirectNodeIndex")),
    COrbMetaSwizzler(NodeMeta<COrbUnicodeNode>("COrbUnicodeIndirectNodeIndex")),
};

}  // namespace
