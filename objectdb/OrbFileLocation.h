#pragma once
// COrbFileLocation: a database file. The path is kept in two forms: the universal
// form "file://" + file specification (the one that is stored) and the native file
// specification, which is rebuilt from it when first asked for. Paths are POSIX
// paths: '/' is the separator and is kept as it is in both forms.
#include <cstdint>
#include <memory>
#include <string>

#include "objectdb/OrbContainerLocation.h"

class COrbFileLocation : public COrbContainerLocation {
 public:
  COrbFileLocation(uint32_t type, char closeAction) : COrbContainerLocation(type, closeAction) {}
  COrbFileLocation(const COrbFileLocation&) = default;
  // A location of type 0 with close action 0.
  static std::unique_ptr<COrbFileLocation> New();

  int32_t getClassID() const override;
  void update(const COrbLocation& other) override;
  std::unique_ptr<COrbContainerLocation> clone() const override;

  // Does nothing: the file location offers no choice to a user.
  void chooseLocation(COrbString*) override {}
  void chooseLocation(COrbUnicode*) override {}
  // The part of the file specification after its last '/'; "/" is its own name.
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
  void removeContainer() const override;

  void getUniversalPath(COrbString& path) const;
  void getUniversalPath(COrbUnicode& path) const;
  void setUniversalPath(const COrbString* path);
  void setUniversalPath(const COrbUnicode& path);
  void setFileSpec(const COrbString* fileSpec);
  const COrbString* getFileSpec() const;

  char getPathType() const { return fPathType; }
  bool isConsistent() const { return fConsistent; }

 private:
  void convertFromFileSpec();
  void convertFromUniversal() const;
  void makeConsistent() const {
    if (!fConsistent) convertFromUniversal();
  }
  // The name's offset in the file specification.
  int32_t nameOffset() const;

  char fPathType = 0;
  std::string fPathname;                 // "Pathname": the universal form
  mutable std::string fNativePathname;   // "Native Pathname"
  mutable COrbString fFileSpec;          // "FileSpec"
  mutable bool fConsistent = false;      // "Is Consistent"
};
