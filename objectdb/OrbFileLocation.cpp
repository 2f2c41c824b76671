/*
 * Keeps a file path in its universal and native forms and does the file work on the native one. A
 * setter takes either form and derives the other at once, while getters first call makeConsistent,
 * which rebuilds the native form from fPathname if it is out of step. Names, comparison and the
 * system calls all start from that file specification, and failing calls go to OrbFailure with
 * their errno.
 */
#include "objectdb/OrbFileLocation.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "objectdb/OrbNativeText.h"
#include "objectdb/schema/OrbClassIDs.h"
#include "objectdb/schema/OrbError.h"

namespace {

constexpr char kUniversalPrefix[] = "file://";
// sizeof counts the terminating null, so one is taken off, leaving 7.
constexpr size_t kUniversalPrefixLength = sizeof kUniversalPrefix - 1;

}  // namespace

std::unique_ptr<COrbFileLocation> COrbFileLocation::New() {
  return std::make_unique<COrbFileLocation>(0, 0);
}

int32_t COrbFileLocation::getClassID() const { return kOrbFileLocationClassID; }

std::unique_ptr<COrbContainerLocation> COrbFileLocation::clone() const {
  return std::make_unique<COrbFileLocation>(*this);
}

void COrbFileLocation::update(const COrbLocation& other) {
  COrbContainerLocation::update(other);
  if (const auto* o = dynamic_cast<const COrbFileLocation*>(&other)) {
    fPathType = o->fPathType;
    fPathname = o->fPathname;
    fNativePathname = o->fNativePathname;
    fFileSpec = o->fFileSpec;
    // The flag travels with both forms, so a copy taken before the native form was built still
    // builds it on first use.
    fConsistent = o->fConsistent;
  }
}

void COrbFileLocation::convertFromFileSpec() {
  fNativePathname = fFileSpec.c_str();
  fPathname = std::string(kUniversalPrefix) + fFileSpec.c_str();
  fConsistent = true;
}

void COrbFileLocation::convertFromUniversal() const {
  // A stored path keeps its '/' separators, so it names the same file when read
  // back; a Pathname too short to hold the prefix names no file.
  const char* spec = fPathname.size() >= kUniversalPrefixLength
                         ? fPathname.c_str() + kUniversalPrefixLength
                         : "";
  fFileSpec = COrbString(spec);
  fNativePathname = fFileSpec.c_str();
  fConsistent = true;
}

void COrbFileLocation::setFileSpec(const COrbString* fileSpec) {
  // Null gives an empty specification, and the universal form is then the bare prefix.
  fFileSpec = fileSpec != nullptr ? *fileSpec : COrbString();
  convertFromFileSpec();
}

void COrbFileLocation::setPathName(const COrbString& path) { setFileSpec(&path); }

void COrbFileLocation::setPathName(const COrbUnicode& path) {
  auto native = OrbWideToNative(path.c_str());
  COrbString spec(native->c_str());
  setFileSpec(&spec);
}

void COrbFileLocation::setUniversalPath(const COrbString* path) {
  fPathname = path != nullptr ? path->c_str() : "";
  convertFromUniversal();
}

void COrbFileLocation::setUniversalPath(const COrbUnicode& path) {
  auto native = OrbWideToNative(path.c_str());
  COrbString text(native->c_str());
  setUniversalPath(&text);
}

const COrbString* COrbFileLocation::getFileSpec() const {
  makeConsistent();
  return &fFileSpec;
}

void COrbFileLocation::getPathName(COrbString& path) const {
  makeConsistent();
  path = fFileSpec;
}

void COrbFileLocation::getPathName(COrbUnicode& path) const {
  makeConsistent();
  OrbNativeToUnicode(fFileSpec.c_str(), path);
}

void COrbFileLocation::getUniversalPath(COrbString& path) const {
  makeConsistent();
  path = COrbString(fPathname.c_str());
}

void COrbFileLocation::getUniversalPath(COrbUnicode& path) const {
  makeConsistent();
  OrbNativeToUnicode(fPathname.c_str(), path);
}

// Reads fFileSpec directly, so callers run makeConsistent first. For "/var/a.db" the last slash is
// at 4 and the result is 5; "dir/" gives 4, an empty name.
int32_t COrbFileLocation::nameOffset() const {
  const char* spec = fFileSpec.c_str();
  const char* slash = std::strrchr(spec, '/');
  if (slash == nullptr) return 0;
  if (slash == spec && spec[1] == '\0') return 0;  // "/" is its own name
  return static_cast<int32_t>(slash - spec) + 1;
}

void COrbFileLocation::getName(COrbString& name) const {
  makeConsistent();
  name = COrbString(fFileSpec.c_str() + nameOffset());
}

void COrbFileLocation::getName(COrbUnicode& name) const {
  makeConsistent();
  OrbNativeToUnicode(fFileSpec.c_str() + nameOffset(), name);
}

bool COrbFileLocation::operator==(const COrbLocation& other) const {
  if (getClassID() != other.getClassID()) return false;
  const auto* o = dynamic_cast<const COrbFileLocation*>(&other);
  if (o == nullptr) return false;
  // Only this side's flag and target decide whether IDs are compared; a target of 0 leaves the
  // decision to the paths.
  if (getMatchDatabaseID() && getTargetDatabaseID() != 0 &&
      getTargetDatabaseID() != o->getTargetDatabaseID())
    return false;
  return std::strcmp(getFileSpec()->c_str(), o->getFileSpec()->c_str()) == 0;
}

bool COrbFileLocation::exists() const {
  const char* spec = getFileSpec()->c_str();
  // False also covers a path that cannot be reached, since any access failure counts as absent.
  bool found = spec[0] != '\0' && ::access(spec, F_OK) == 0;
  errno = 0;
  return found;
}

void COrbFileLocation::create(uint32_t) const {
  const char* spec = getFileSpec()->c_str();
  // Unlinking first gives the new container its own inode, so a process that still has the old
  // file open keeps the old contents.
  if (exists() && ::unlink(spec) != 0) OrbFailure(errno, "File delete failed!");
  int fd = ::open(spec, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) OrbFailure(errno, "File create failed!");
  if (::fsync(fd) != 0) {
    // Saved because close may overwrite errno before the fsync failure is reported.
    int error = errno;
    ::close(fd);
    OrbFailure(error, "File fsync failed!");
  }
  if (::close(fd) != 0) OrbFailure(errno, "File close failed!");
}

void COrbFileLocation::removeContainer() const {
  // A file that is already gone is a failure here, whereas create skips the unlink for it.
  if (::unlink(getFileSpec()->c_str()) != 0) OrbFailure(errno, "File delete failed!");
}
