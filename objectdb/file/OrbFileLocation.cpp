/*
 * Holds the path of a database file as a stored universal text and as a file spec, and creates,
 * finds and removes the file by it. A setter changes one form inside change() and derives the
 * other at once, while a getter first calls makeConsistent(), which derives the spec from the
 * stored text if that is still to be done. The member chain and meta class, built during static
 * initialisation, describe the record. Calls that reach the disk here go through the environment's
 * text table.
 */
#include "objectdb/file/OrbFileLocation.h"

#include <cerrno>
#include <cstring>

#include "objectdb/blob/OrbBlobMember.h"
#include "objectdb/database/OrbEnvironment.h"
#include "objectdb/file/OrbFileStream.h"
#include "objectdb/file/OrbNativeText.h"
#include "objectdb/file/OrbTextEnv.h"
#include "objectdb/schema/OrbClassIDs.h"
#include "objectdb/schema/OrbDelegateMember.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbRecordMember.h"

namespace {

constexpr char kUniversalPrefix[] = "file://";
// sizeof counts the terminating zero, so this is 8 - 1 = 7.
constexpr size_t kUniversalPrefixLength = sizeof kUniversalPrefix - 1;

constexpr uint32_t kPathTypeTag = 0x5AC06674;
constexpr uint32_t kPathnameTag = 0xE2C07061;
constexpr uint32_t kNativePathnameTag = 0xE2C06E70;
constexpr uint32_t kFileSpecTag = 0xE4C07370;
constexpr uint32_t kConsistentTag = 0x50C06373;

}  // namespace

COrbMember* COrbFileLocation::CreateOwnMembers() {
  using L = COrbFileLocation;
  COrbMember* first = COrbContainerLocation::CreateOwnMembers();
  COrbMember* pathType = new COrbCharMember(OrbOffsetOf(L, fPathType), kPathTypeTag, "Path Type");
  COrbMember* pathname = new COrbBlobStringMember(OrbOffsetOf(L, fPathname), kPathnameTag, "Pathname");
  COrbMember* native = new COrbTransientMember(
      new COrbVoidMember(OrbOffsetOf(L, fNativePathname), kNativePathnameTag, "Native Pathname"));
  COrbMember* fileSpec =
      new COrbTransientMember(new COrbVoidMember(OrbOffsetOf(L, fFileSpec), kFileSpecTag, "FileSpec"));
  // Read from a database, a location is not consistent until it is first asked.
  COrbMember* consistent = new COrbTransientInitMember(new COrbLocationFlagMember(
      OrbOffsetOf(L, fConsistent), kConsistentTag, "Is Consistent", false));
  // Hangs the own members behind the last inherited one, so the container location's part of the
  // record stays in front. Each getNext() steps to the member just linked.
  first->getLast()->setNext(pathType)->getNext()->setNext(pathname)->getNext()->setNext(native);
  native->setNext(fileSpec)->getNext()->setNext(consistent);
  return first;
}

COrbRecordMember* COrbFileLocation::FMembers = COrbPersistBase::CreateMetadata(
    COrbRecordMember::JoinMembers(CreateOwnMembers(), nullptr), kOrbFileLocationClassID);

namespace {

COrbMetaClass* FileLocationMetaClass() {
  auto* meta = new COrbMetaClass(
    kOrbFileLocationClassID, kOrbContainerLocationClassID, COrbFileLocation::kClassName,
    &COrbFileLocation::FMembers, &COrbFileLocation::New, nullptr, false);
  meta->addSuperclass(kOrbContainerLocationClassID);  // kept for classes without an ID index too
  return meta;
}

COrbMetaSwizzler gFileLocationMeta(FileLocationMetaClass());

}  // namespace

void COrbFileLocation::New(COrbSwizzler& out) { out.assign(new COrbFileLocation(0, 0)); }

// The copy gets a Pathname of its own, bound to this object, and fills it from the spec. The other
// must be made consistent first: one just read from a database has not derived its spec yet, and
// the copy would take over a path that is not there.
COrbFileLocation::COrbFileLocation(const COrbFileLocation& other)
    : COrbContainerLocation(other), fPathType(other.fPathType), fPathname(this) {
  other.makeConsistent();
  fFileSpec = other.fFileSpec;
  convertFromFileSpec();
}

int32_t COrbFileLocation::getClassID() const { return kOrbFileLocationClassID; }

void COrbFileLocation::clone(TOrbSwizzler<COrbLocation>& out) const {
  out.assign(new COrbFileLocation(*this));
}

// Only the database is handed over; the stream is not opened here, nor is this location passed to
// it.
std::unique_ptr<COrbContainerStream> COrbFileLocation::getStream(COrbDatabase* database) const {
  auto stream = std::make_unique<COrbFileStream>();
  stream->setDatabase(database);
  return stream;
}

// A location of another class still passes on its container part; only the path is left as it was.
void COrbFileLocation::update(const COrbLocation& other) {
  COrbContainerLocation::update(other);
  const auto* o = dynamic_cast<const COrbFileLocation*>(&other);
  if (o == nullptr) return;
  o->makeConsistent();
  change([&] {
    fPathType = o->fPathType;
    fFileSpec = o->fFileSpec;
    convertFromFileSpec();
  });
}

void COrbFileLocation::convertFromFileSpec() {
  fNativePathname = fFileSpec.c_str();
  const std::string universal = std::string(kUniversalPrefix) + fFileSpec.c_str();
  // A stored path that is not in memory is replaced without reading it first.
  const bool unread = !fPathname.isLoaded() && fPathname.getLength() > 0;
  if (unread || fPathname.text() != universal) fPathname.setText(universal.c_str());
  fConsistent = true;
}

void COrbFileLocation::convertFromUniversal() const {
  // A stored path keeps its '/' separators, so it names the same file when read
  // back; a Pathname too short to hold the prefix names no file.
  const std::string text(fPathname.text());
  fFileSpec = COrbString(text.size() >= kUniversalPrefixLength ? text.c_str() + kUniversalPrefixLength : "");
  fNativePathname = fFileSpec.c_str();
  fConsistent = true;
}

void COrbFileLocation::setFileSpec(const COrbString* fileSpec) {
  change([&] {
    fFileSpec = fileSpec != nullptr ? *fileSpec : COrbString();  // COrbString keeps 254
    convertFromFileSpec();
  });
}

void COrbFileLocation::setPathName(const COrbString& path) { setFileSpec(&path); }

void COrbFileLocation::setPathName(const COrbUnicode& path) {
  auto native = OrbWideToNative(path.c_str());
  COrbString spec(native->c_str());
  setFileSpec(&spec);
}

// Here the stored text leads and the spec follows. Null stores an empty text, from which an empty
// spec is derived.
void COrbFileLocation::setUniversalPath(const COrbString* path) {
  change([&] {
    fPathname.setText(path != nullptr ? path->c_str() : "");
    convertFromUniversal();
  });
}

void COrbFileLocation::setUniversalPath(const COrbUnicode& path) {
  auto native = OrbWideToNative(path.c_str());
  COrbString text(native->c_str());
  setUniversalPath(&text);
}

// Answers the location's own field, so a later change of path shows through the pointer.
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
  path = COrbString(std::string(fPathname.text()).c_str());
}

void COrbFileLocation::getUniversalPath(COrbUnicode& path) const {
  makeConsistent();
  OrbNativeToUnicode(std::string(fPathname.text()).c_str(), path);
}

// Reads the spec as it stands, so callers run makeConsistent() first. "/data/a.db" gives 6 and the
// name "a.db", "a.db" gives 0, and "/data/" gives 6, an empty name.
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
  // The left side decides whether database IDs count: they are compared only if it asks for a
  // match and has a nonzero target ID.
  if (getMatchDatabaseID() && getTargetDatabaseID() != 0 &&
      getTargetDatabaseID() != o->getTargetDatabaseID())
    return false;
  return std::strcmp(getFileSpec()->c_str(), o->getFileSpec()->c_str()) == 0;
}

const char* COrbFileLocation::getUsableFileSpec(const char* message) const {
  const COrbString* spec = getFileSpec();
  // A spec that fills the limit exactly is refused even if nothing was cut from it, since the two
  // cases look the same here.
  if (spec->length() >= COrbString::kMaxLength) OrbFailure(ENAMETOOLONG, message);
  return spec->c_str();
}

bool COrbFileLocation::exists() const {
  const char* spec = getFileSpec()->c_str();
  // An overlong spec is answered with false before the file system is asked, where
  // getUsableFileSpec() would throw.
  const bool usable = std::strlen(spec) < size_t(COrbString::kMaxLength);
  const bool found = usable && COrbEnvironment::GetTextEnv()->fileExists(OrbPathToWide(spec).c_str()) != 0;
  // A missing file is an answer and not an error, so no errno from the lookup is left for a later
  // caller to find.
  errno = 0;
  return found;
}

void COrbFileLocation::create(uint32_t creator) const {
  // The spec is checked before anything is deleted, so a path that may have been cut cannot cost
  // another file its contents.
  const char* spec = getUsableFileSpec("File create failed!");
  COrbTextEnv* table = COrbEnvironment::GetTextEnv();
  const COrbUnicode path = OrbPathToWide(spec);
  // The old file goes before the new one is made; if createFile then fails, the former contents
  // are already gone.
  if (exists()) table->deleteFile(path.c_str());
  table->createFile(path.c_str(), creator, getType());
}

void COrbFileLocation::removeContainer() const {
  COrbEnvironment::GetTextEnv()->deleteFile(OrbPathToWide(getUsableFileSpec("File delete failed!")).c_str());
}
