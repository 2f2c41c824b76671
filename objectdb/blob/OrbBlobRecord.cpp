// The blob's fields described as a record of members, for classes whose metadata
// lists them one by one.
#include "objectdb/blob/OrbBlob.h"
#include "objectdb/blob/OrbBlobMember.h"
#include "objectdb/file/OrbContainerStream.h"
#include "objectdb/index/OrbTypeMember.h"
#include "objectdb/schema/OrbDelegateMember.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbSimpleMembers.h"

namespace {

// The data comes in const but the blob goes out writable, because loading or freeing its bytes
// changes it even for a caller that only writes the record.
EOrbBlob& BlobAt(const COrbMember* record, const void* data) {
  return *static_cast<EOrbBlob*>(record->valueAddress(data));
}

}  // namespace

// Chains mark, length and data, joins them with the members of record when one is given, and only
// then sets offset, tag and name, so these describe the joined record as a whole.
COrbRecordMember* EOrbBlob::CreateMetadata(int32_t offset, uint32_t tag, const char* name, COrbRecordMember* record) {
  COrbMember* mark = new COrbMarkMember(OrbOffsetOf(EOrbBlob, fMark), kOrbBlobMarkTag, "Blob Mark");
  auto* length = new TOrbTypeMember<POrbLongType>(OrbOffsetOf(EOrbBlob, fLength), kOrbBlobLengthTag, "Blob Length");
  COrbMember* data =
      new COrbTransientMember(new COrbVoidMember(OrbOffsetOf(EOrbBlob, fBytes), kOrbBlobDataTag, "Blob Data"));
  mark->setNext(length)->getNext()->setNext(data);
  COrbRecordMember* joined = COrbBlobRecordMember::JoinMembers(mark, record);
  joined->setOffset(offset);
  joined->setTag(tag);
  joined->setName(name);
  joined->validate();
  return joined;
}

// The array's three own fields are joined with record first; EOrbBlob::CreateMetadata then adds
// the blob's mark, length and data to that result.
COrbRecordMember* EOrbBlobArrayBase::CreateMetadata(int32_t offset, uint32_t tag, const char* name,
                                                    COrbRecordMember* record) {
  using A = EOrbBlobArrayBase;
  COrbMember* delta = new TOrbTypeMember<POrbLongType>(OrbOffsetOf(A, fDelta), kOrbArrayDeltaTag, "Array Delta");
  COrbMember* count = new TOrbTypeMember<POrbLongType>(OrbOffsetOf(A, fCount), kOrbArrayCountTag, "Array Count");
  COrbMember* slots = new TOrbTypeMember<POrbLongType>(OrbOffsetOf(A, fSlots), kOrbArraySlotsTag, "Array Slots");
  delta->setNext(count)->getNext()->setNext(slots);
  return EOrbBlob::CreateMetadata(offset, tag, name, COrbBlobRecordMember::JoinMembers(delta, record));
}

// With no record to extend, a COrbBlobRecordMember is made, so that the blob-aware readObject and
// writeObject below serve the new record.
COrbRecordMember* COrbBlobRecordMember::JoinMembers(COrbMember* chain, COrbRecordMember* record) {
  if (record == nullptr) return new COrbBlobRecordMember(chain, kOrbSystemTag, nullptr);
  return COrbRecordMember::JoinMembers(chain, record);
}

void COrbBlobRecordMember::readObject(void* data, COrbStream* stream, COrbPersistBase* object) {
  // The old value is freed first, while its fields still describe it; the member reads that follow
  // overwrite them.
  BlobAt(this, data).freeBlob();
  COrbRecordMember::readObject(data, stream, object);
  if (BlobAt(this, data).getLength() < 0) OrbFailure(kOrbErrBadData, "Blob of a negative length!");
}

void COrbBlobRecordMember::writeObject(const void* data, COrbStream* stream) {
  EOrbBlob& blob = BlobAt(this, data);
  for (COrbMember* m = getEmbeddedMembers(); m != nullptr; m = m->getNext()) {
    // Members go out in chain order by their own writers, except the data member, whose bytes need
    // the blob's mark and length as well.
    if (m->getTag() != kOrbBlobDataTag) {
      m->writeObject(valueAddress(data), stream);
      continue;
    }
    if (blob.getLength() == 0) continue;
    const void* bytes = blob.getBlob();
    // Mark 0 is the file's header: bytes without an extent are never written there.
    if (bytes != nullptr && stream->isContainerStream() && blob.getMark() == 0)
      OrbFailure(kOrbErrBadData, "Blob without file space!");
    stream->writeBlob(bytes, blob.getMark(), blob.getLength(), kOrbSystemTag);
  }
}
