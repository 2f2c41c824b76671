#pragma once
// COrbIgnoreMember: a field that a class no longer keeps in memory while its files
// still hold it. Reading consumes the stored bytes and drops them; writing stores the
// wrapped member's default in the field's place, so the stream form is unchanged.
// Every other operation is the transient member's (nothing kept, nothing stored
// apart from this place holder).
//
// Both go through a scratch record of their own, made anew for each call, in which
// the wrapped member's field holds its default: no object's value is ever kept, so
// no object's data can land in another's record. The wrapped member must be a
// fixed field whose stored form, and so its field, is at most kMaxField bytes;
// another is refused (kOrbErrLimit) by each read, write and length asked.
#include "objectdb/schema/OrbDelegateMember.h"

class COrbIgnoreMember : public COrbTransientMember {
 public:
  static constexpr int32_t kMaxField = 1024;

  explicit COrbIgnoreMember(COrbMember* wrapped) : COrbTransientMember(wrapped) {}

  int32_t getFileLength(const void* object, const COrbFormat* format) const override;
  void readObject(void* object, COrbStream* stream, COrbPersistBase* owner) override;
  void writeObject(const void* object, COrbStream* stream) override;
};
