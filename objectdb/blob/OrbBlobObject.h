#pragma once
// COrbBlob: a stand-alone blob stored as a persistent object of its own (class ID
// 0x88000002). Its record is the persistent base's followed by one blob member,
// "Blob" (tag 0xE2C00000), whose owner is the object itself.
#include "objectdb/blob/OrbBlob.h"
#include "objectdb/schema/OrbPersist.h"

class COrbBlob : public COrbPersist {
 public:
  static constexpr const char* kClassName = "COrbBlob";
  static constexpr uint32_t kBlobTag = 0xE2C00000;

  COrbBlob() : fBlob(this, false) {}
  // An unstored copy with its own copy of the bytes.
  COrbBlob(const COrbBlob& other);

  int32_t getClassID() const override;
  COrbRecordMember* getMembers() const override { return FMembers; }
  EOrbBlob& getBlob() { return fBlob; }

  // The class's factory.
  static void New(COrbSwizzler& out);
  static COrbRecordMember* FMembers;

 private:
  EOrbBlob fBlob;
};
