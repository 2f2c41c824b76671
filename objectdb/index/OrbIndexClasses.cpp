// Metaclasses of the index layer's key and node classes, registered at load time:
// they let records name a key or node class by ID and give each node class its key
// manager. Each reference keeps its metaclass until the library is unloaded.
#include "objectdb/index/OrbIDIndex.h"
#include "objectdb/index/OrbIDList.h"
#include "objectdb/index/OrbIDSwizzledIndex.h"
#include "objectdb/index/OrbHnode.h"
#include "objectdb/index/OrbInode.h"
#include "objectdb/index/OrbKey.h"
#include "objectdb/index/OrbTypeKey.h"
#include "objectdb/index/OrbTypedNode.h"
#include "objectdb/schema/OrbMetaClass.h"

namespace {

// Factory of a key class without one of its own: an empty key.
template <class K, int32_t ClassID>
void NewKey(COrbSwizzler& ref) {
  // Only an exact class match is kept, with its contents as they are, so a reused key is not
  // emptied. A key of a derived class has an ID of its own and is replaced.
  if (ref.isSet() && ref.getObject()->getClassID() == ClassID) return;
  ref.assign(new K());
}

// Builds one metaclass; the caller wraps the raw pointer in a COrbMetaSwizzler. The defaults suit
// key classes, which have no key manager and share the FNoMembers slot. A null factory, as for
// COrbKey and COrbTypeKey, registers a class that cannot be created through its metaclass.
COrbMetaClass* Meta(int32_t classID, int32_t superID, const char* name, OrbFactory factory,
                    OrbKeyManager keyManager = nullptr, COrbRecordMember** members = &COrbMetaClassBase::FNoMembers) {
  // The metaclass gets the address of the members slot, not its value, so the slot may still be
  // null here and be filled afterwards.
  return new COrbMetaClass(classID, superID, name, members, factory, keyManager, false);
}

// The class ID and the factory both come from TOrbTypeKey<P>, so the name is the one thing the
// caller has to match to the type by hand.
template <class P>
COrbMetaClass* KeyMeta(const char* name) {
  return Meta(TOrbTypeKey<P>::kClassID, kOrbKeyClassID, name, &TOrbTypeKey<P>::New);
}

// Works like LeafMeta, but takes the class ID from TOrbNode<P> and the key manager from the
// separate TOrbKeyManager<P>, so the type P alone selects all the parts.
template <class P>
COrbMetaClass* NodeMeta(const char* name) {
  COrbMetaClass* meta = Meta(TOrbNode<P>::kClassID, kOrbPersistClassID, name, &TOrbNode<P>::New,
                             &TOrbKeyManager<P>::KeyManager, &TOrbNode<P>::FMembers);
  // Called for its effect, after the metaclass exists; the returned record is not needed here.
  TOrbNode<P>::Members();
  return meta;
}

// A leaf class whose record is built from its members once its metaclass exists.
template <class N>
COrbMetaClass* LeafMeta(int32_t classID, const char* name) {
  // N must offer New, KeyManager, FMembers and Members as statics. The class ID is passed
  // separately and must equal what N::getClassID() returns, because N::New compares against that
  // ID.
  COrbMetaClass* meta = Meta(classID, kOrbPersistClassID, name, &N::New, &N::KeyManager, &N::FMembers);
  // Fills N::FMembers, which would otherwise stay null until something first asked a node for its
  // members. The slot's own null is a constant initializer, applied before load-time code such as
  // this runs, so it cannot overwrite the record whatever the order of the source files.
  N::Members();
  return meta;
}

// Passes COrbCollection::KeyManager, where LeafMeta would name N::KeyManager; the order of
// metaclass first and members second is the same.
COrbMetaClass* InodeMeta() {
  COrbMetaClass* meta = Meta(kOrbInodeClassID, kOrbPersistClassID, "COrbInode", &COrbInode::New,
                             &COrbCollection::KeyManager, &COrbInode::FMembers);
  COrbInode::Members();
  return meta;
}

// Shares COrbCollection::KeyManager with COrbInode, so both node classes answer key requests
// through the same function.
COrbMetaClass* HnodeMeta() {
  COrbMetaClass* meta = Meta(kOrbHnodeClassID, kOrbPersistClassID, "COrbHnode", &COrbHnode::New,
                             &COrbCollection::KeyManager, &COrbHnode::FMembers);
  COrbHnode::Members();
  return meta;
}

// The Long key comes before the ID key, whose superclass it is.
COrbMetaSwizzler gIndexMetas[] = {
    COrbMetaSwizzler(Meta(kOrbKeyClassID, 0, "COrbKey", nullptr)),
    COrbMetaSwizzler(Meta(kOrbTypeKeyClassID, kOrbKeyClassID, "COrbTypeKey", nullptr)),
    COrbMetaSwizzler(Meta(kOrbAndKeyClassID, kOrbKeyClassID, "COrbAndKey", &NewKey<COrbAndKey, kOrbAndKeyClassID>)),
    COrbMetaSwizzler(Meta(kOrbOrKeyClassID, kOrbKeyClassID, "COrbOrKey", &NewKey<COrbOrKey, kOrbOrKeyClassID>)),
    COrbMetaSwizzler(Meta(kOrbRangeKeyClassID, kOrbAndKeyClassID, "COrbRangeKey", &NewKey<COrbRangeKey, kOrbRangeKeyClassID>)),
    COrbMetaSwizzler(Meta(kOrbReverseKeyClassID, kOrbKeyClassID, "COrbReverseKey", &NewKey<COrbReverseKey, kOrbReverseKeyClassID>)),
    COrbMetaSwizzler(Meta(kOrbClassKeyClassID, kOrbKeyClassID, "COrbClassKey", &COrbClassKey::New)),
    COrbMetaSwizzler(Meta(kOrbObjectKeyClassID, kOrbKeyClassID, "COrbObjectKey", &NewKey<COrbObjectKey, kOrbObjectKeyClassID>)),
    COrbMetaSwizzler(KeyMeta<POrbBooleanType>("COrbBooleanKey")),
    COrbMetaSwizzler(KeyMeta<POrbShortType>("COrbShortKey")),
    COrbMetaSwizzler(KeyMeta<POrbULongType>("COrbULongKey")),
    COrbMetaSwizzler(KeyMeta<POrbLongType>("COrbLongKey")),
    COrbMetaSwizzler(KeyMeta<POrbLongLongType>("COrbLongLongKey")),
    COrbMetaSwizzler(KeyMeta<POrbFloatType>("COrbFloatKey")),
    COrbMetaSwizzler(KeyMeta<POrbDoubleType>("COrbDoubleTKey")),
    COrbMetaSwizzler(KeyMeta<POrbLongDoubleType>("COrbLongDoubleKey")),
    COrbMetaSwizzler(KeyMeta<POrbGuidType>("COrbGuidKey")),
    COrbMetaSwizzler(Meta(kOrbIDKeyClassID, TOrbTypeKey<POrbLongType>::kClassID, "COrbIDKey", &COrbIDKey::New)),
    COrbMetaSwizzler(InodeMeta()),
    COrbMetaSwizzler(HnodeMeta()),
    COrbMetaSwizzler(Meta(kOrbIDIndexClassID, kOrbPersistClassID, "COrbIDIndex", &COrbIDIndex::New,
                          &COrbIDIndex::KeyManager)),
    COrbMetaSwizzler(LeafMeta<COrbIDList>(kOrbIDListClassID, "COrbIDList")),
    COrbMetaSwizzler(LeafMeta<COrbIDSwizzledIndex>(kOrbIDSwizzledIndexClassID, "COrbIDSwizzledIndex")),
    COrbMetaSwizzler(NodeMeta<POrbBooleanType>("COrbBooleanIndirectNodeIndex")),
    COrbMetaSwizzler(NodeMeta<POrbShortType>("COrbShortIndirectNodeIndex")),
    COrbMetaSwizzler(NodeMeta<POrbULongType>("COrbULongIndirectNodeIndex")),
    COrbMetaSwizzler(NodeMeta<POrbLongType>("COrbLongIndirectNodeIndex")),
    COrbMetaSwizzler(NodeMeta<POrbLongLongType>("COrbLongLongIndirectNodeIndex")),
    COrbMetaSwizzler(NodeMeta<POrbFloatType>("COrbFloatIndirectNodeIndex")),
    COrbMetaSwizzler(NodeMeta<POrbDoubleType>("COrbDoubleIndirectNodeIndex")),
    COrbMetaSwizzler(NodeMeta<POrbLongDoubleType>("COrbLongDoubleIndirectNodeIndex")),
    COrbMetaSwizzler(NodeMeta<POrbGuidType>("COrbGuidIndirectNodeIndex")),
};

}  // namespace
