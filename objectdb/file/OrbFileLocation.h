#pragma once
// COrbFileLocation: a database file. The path is kept in two forms: the universal
// form "file://" + file spec (the one that is stored) and the native file
// spec, which is rebuilt from it when first asked for. Paths are POSIX
// paths: '/' is the separator and is kept as it is in both forms.
//
// Record: the container location's, then "Path Type" (Char) and "Pathname" (the
// universal path with its terminating zero, stored as a blob: mark and byte count
// in the record, the bytes in an extent of their own). "Native Pathname",
// "FileSpec" and "Is Consistent" are held in memory only; a location read from a
// database is not consistent until its file spec is first asked for.
#include <cstdint>
#include <memory>
#include <string>

#include "objectdb/blob/OrbBlobString.h"
#include "objectdb/file/OrbContainerLocation.h"
#include "objectdb/file/OrbLocationMembers.h"

class COrbFileLocation : public COrbContainerLocation {
 public:
  static constexpr const char* kClassName = "COrbFileLocation";

  COrbFileLocation(uint32_t type, char closeAction)
      : COrbContainerLocation(type, closeAction), fPathname(this) {}
  // A new, unstored location with the other's values and path.
  COrbFileLocation(const COrbFileLocation& other);
  // The class's factory: a location of type 0 with close action 0.
  static void New(COrbSwizzler& out);

  int32_t getClassID() const override;
  COrbRecordMember* getMembers() const override { return FMembers; }
  // The container location's update, then the path type, the path and the
  // consistency of the other.
  void update(const COrbLocation& other) override;
  void clone(TOrbSwizzler<COrbLocation>& out) const override;

  // Does nothing: the file location offers no choice to a user.
  void chooseLocation(COrbString*) override {}
  void chooseLocation(COrbUnicode*) override {}
  // The part of the file spec after its last '/'; "/" is its own name.
  void getName(COrbString& name) const override;
  void getName(COrbUnicode& name) const override;
  void getPathName(COrbString& path) const override;
  void setPathName(const COrbString& path) override;
  void getPathName(COrbUnicode& path) const override;
  void setPathName(const COrbUnicode& path) override;
  // Same class, no conflicting target database ID, and byte-equal file
  // specifications (case counts).
  bool operator==(const COrbLocation& other) const override;

  // Replaces an existing file with an empty one (mode 0644).
  void create(uint32_t creator) const override;
  // Never fails; errno is cleared.
  bool exists() const override;
  // A new file stream for the database.
  std::unique_ptr<COrbContainerStream> getStream(COrbDatabase* database) const override;
  void removeContainer() const override;

  void getUniversalPath(COrbString& path) const;
  void getUniversalPath(COrbUnicode& path) const;
  void setUniversalPath(const COrbString* path);
  void setUniversalPath(const COrbUnicode& path);
  // At most 254 characters of the file spec are kept.
  void setFileSpec(const COrbString* fileSpec);
  const COrbString* getFileSpec() const;
  // The file spec for a call that reaches the file. One that fills all 254
  // characters may have been cut from a longer path and would name another file:
  // it fails with ENAMETOOLONG and the message. exists() answers false for it.
  const char* getUsableFileSpec(const char* message) const;

  char getPathType() const { return fPathType; }
  bool isConsistent() const { return fConsistent; }

  static COrbRecordMember* FMembers;

 private:
  static COrbMember* CreateOwnMembers();
  void convertFromFileSpec();
  void convertFromUniversal() const;
  void makeConsistent() const {
    if (!fConsistent) convertFromUniversal();
  }
  // The name's offset in the file spec.
  int32_t nameOffset() const;

  char fPathType = 0;
  mutable EOrbString fPathname;          // "Pathname": the universal form
  mutable std::string fNativePathname;   // "Native Pathname"
  mutable COrbString fFileSpec;          // "FileSpec"
  mutable bool fConsistent = false;      // "Is Consistent"
};
