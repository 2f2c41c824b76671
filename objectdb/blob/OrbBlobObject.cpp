/*
 * Registers the stand-alone blob class with its factory and member record during static
 * initialisation, so that objects of it can be made from the class ID.
 */
#include "objectdb/blob/OrbBlobObject.h"

#include "objectdb/blob/OrbBlobMember.h"
#include "objectdb/schema/OrbClassIDs.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbRecordMember.h"

COrbRecordMember* COrbBlob::FMembers = COrbPersistBase::CreateMetadata(
    COrbRecordMember::JoinMembers(new COrbBlobMember(OrbOffsetOf(COrbBlob, fBlob), kBlobTag, "Blob"), nullptr),
    kOrbBlobClassID);

namespace {

COrbMetaClass* BlobMetaClass() {
  auto* meta = new COrbMetaClass(kOrbBlobClassID, kOrbPersistClassID, COrbBlob::kClassName, &COrbBlob::FMembers,
                                 &COrbBlob::New, nullptr, false);
  meta->addSuperclass(kOrbPersistClassID);  // kept for classes without an ID index too
  return meta;
}

COrbMetaSwizzler gBlobMeta(BlobMetaClass());

}  // namespace

// The new blob is owned by this copy, not by the source's object. Fetching the bytes may load them
// into the source, hence the cast; an empty source leaves the copy empty.
COrbBlob::COrbBlob(const COrbBlob& other) : COrbPersist(other), fBlob(this, other.fBlob.getOption()) {
  const void* bytes = const_cast<EOrbBlob&>(other.fBlob).getBlob();
  if (bytes != nullptr) fBlob.createBlob(bytes, other.fBlob.getLength());
}

int32_t COrbBlob::getClassID() const { return kOrbBlobClassID; }

void COrbBlob::New(COrbSwizzler& out) { out.assign(new COrbBlob); }
