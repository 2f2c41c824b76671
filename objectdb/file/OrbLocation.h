#pragma once
// COrbLocation: the persistent description of where a database lives. The container
// and file locations extend it; a location's type is the type code of the container
// it describes. A stored location's ID is always odd (references to locations are
// odd-ID references).
//
// Record: the persistent base's, then "Type" (Long, 4 bytes).
#include <cstdint>

#include "objectdb/OrbUnicode.h"
#include "objectdb/schema/OrbPersist.h"
#include "objectdb/schema/OrbString.h"

class COrbDatabase;

class COrbLocation : public COrbPersist {
 public:
  static constexpr const char* kClassName = "COrbLocation";

  explicit COrbLocation(uint32_t type) : fType(type) {}
  // A copy is a new, unstored location of no database, with the other's ID.
  COrbLocation(const COrbLocation& other);

  int32_t getClassID() const override;
  COrbRecordMember* getMembers() const override { return FMembers; }
  // Takes the ID and the type of another location.
  virtual void update(const COrbLocation& other);
  using COrbPersistBase::update;
  // A new, unstored copy of this location.
  virtual void clone(TOrbSwizzler<COrbLocation>& out) const = 0;

  // Lets a user pick another container; the message says why.
  virtual void chooseLocation(COrbString* message) = 0;
  virtual void chooseLocation(COrbUnicode* message) = 0;
  virtual void getName(COrbString& name) const = 0;
  virtual void getName(COrbUnicode& name) const = 0;
  virtual void getPathName(COrbString& path) const = 0;
  virtual void setPathName(const COrbString& path) = 0;
  virtual void getPathName(COrbUnicode& path) const = 0;
  virtual void setPathName(const COrbUnicode& path) = 0;
  virtual bool operator==(const COrbLocation& other) const = 0;

  // The location of the database that names the same container: this one when it
  // is stored in that database, else the first equal location among the objects of
  // the location classes there (a file database's directory). Answers whether out
  // was set.
  bool findLocalEquivalent(TOrbSwizzler<COrbLocation>& out, COrbDatabase* database) const;
  // The location of the database that names the same container; when there is
  // none, a clone with a new odd ID of the database, added to it. Without a
  // database, a plain clone.
  void getLocalEquivalent(TOrbSwizzler<COrbLocation>& out, COrbDatabase* database) const;

  uint32_t getType() const { return fType; }
  void setType(uint32_t type);

  // Follows the location's name when a database at it has the wrong ID.
  static const wchar_t* const FChooseMessage;
  static COrbRecordMember* FMembers;
  // The location's own members, in record order (the subclasses chain theirs on).
  static COrbMember* CreateOwnMembers();

 protected:
  // Runs a change of a stored field under a write gate (journalled, marked dirty);
  // an unstored location just changes.
  template <class F>
  void change(F&& apply) {
    if (isPermanent() && getDatabase() != nullptr) {
      COrbPersistGate gate(this, kOrbWriteGate);
      apply();
    } else {
      apply();
    }
  }

 private:
  uint32_t fType;
};
