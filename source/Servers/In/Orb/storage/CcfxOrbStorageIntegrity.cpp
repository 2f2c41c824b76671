// The structural check of the storage's file: the header, every dictionary record,
// every configured object and every free extent must occupy disjoint byte ranges.
// An overlap means records of different layouts share file space; the open then
// fails with an incompatible schema and the schema error log says where.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "objectdb/commit/OrbFreeList.h"
#include "objectdb/index/OrbIterator.h"
#include "objectdb/index/OrbSelect.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/In/Orb/objects/CcfxOrbDictionary.h"
#include "source/Servers/In/Orb/storage/CcfxOrbStorage.h"
#include "source/Servers/In/Orb/cfxFileAccess.h"
#include "support/CfxStoreFiles.h"
#include "support/Tracer.h"
#include "zk/qal/Compare.h"
#include "zk/qal/Exception.h"
#include "zk/qal/osdep/AbsTimeToString.h"
#include "zk/qal/osdep/Clock.h"
#include "zk/qal/osdep/DirectoryOperations.h"
#include "zk/qal/osdep/Directories.h"
#include "zk/qal/osdep/Path.h"

namespace {

constexpr char kSigValidate[] = "HRESULT CcfxOrbStorage::ValidateDBStructuralIntegrity()";
constexpr uint32_t kHeaderLength = 256;

// One occupied or free byte range of the file.
struct Extent {
  uint32_t position = 0;
  uint32_t length = 0;
  int32_t objectID = 0;  // 0 for the header, -1 for a free extent
  int32_t classID = 0;
  std::string className;
  bool isFree() const { return objectID == -1; }
  // 64 bits: a corrupt length must not wrap round and hide an overlap.
  uint64_t end() const { return uint64_t(position) + length; }
};

// A null text gives an empty string, so a missing path prints as nothing instead of reaching the
// message as a null pointer.
std::string Narrow(const wchar_t* text) {
  std::string narrow;
  for (; text != nullptr && *text != 0; ++text) narrow.push_back(static_cast<char>(*text));
  return narrow;
}

// Adds one extent for each record the select yields. It carries neither key nor order, so the
// extents arrive in the engine's order and the caller has to sort them. Exceptions are left to the
// caller.
void AppendRecords(COrbDatabaseBase* db, int32_t classID, std::vector<Extent>& extents) {
  const COrbSelect select(classID, true, static_cast<COrbKey*>(nullptr), static_cast<const COrbOrder*>(nullptr));
  TOrbSwizzler<COrbIteratorBase> walk;
  db->getIterator(walk, select, true, -1, true);
  const COrbFormat* format = db->getOutputFormat();
  CcfxOrbStorage::Record record;
  walk->currentObject(record);
  while (record) {
    Extent extent;
    extent.position = record->getMark();
    // The length depends on the format it is measured in, so the database's own output format is
    // passed.
    extent.length = static_cast<uint32_t>(record->getFileLength(format));
    extent.objectID = record->getID();
    extent.classID = record->getClassID();
    const COrbMetaClass* meta = record->getMetaClass();
    // The name is copied, because the extent outlives the record it came from. Without a metaclass
    // or a name it stays empty, and the collision message then prints an empty class name.
    if (meta != nullptr && meta->getName() != nullptr) extent.className = meta->getName();
    CFX_TEST_POINT();
    extents.push_back(std::move(extent));
    walk->nextObject(record);
  }
}

void AppendFreeList(COrbDatabaseBase* db, std::vector<Extent>& extents) {
  // Through the database's own reader: the list's nodes have no metaclass, so a
  // list not yet loaded could not be read as an index's tree.
  TOrbSwizzler<COrbCollection> root(db->getFreeRoot());
  // A database without a free list adds nothing here.
  if (root) {
    TOrbSwizzler<COrbCollection> leaf;
    root->getFirstLeaf(leaf);
    while (leaf) {
      auto* node = static_cast<COrbFreeList*>(leaf.getObject());
      for (int32_t i = 0; i < node->getCount(); ++i) {
        const EOrbFreeListEntry& entry = node->entryAt(i);
        CFX_TEST_POINT();
        // The object ID of -1 is what makes isFree() true, and it decides later which message is
        // written.
        extents.push_back(Extent{entry.mark, entry.length, -1, -1, {}});
      }
      // The successor is fetched into a handle of its own while the current leaf is still held. An
      // empty one ends the loop.
      TOrbSwizzler<COrbCollection> next;
      leaf->getNext(next);
      leaf = next;
    }
  }
}

}  // namespace

// Gathers all extents first, then sorts them and compares neighbours. It stops at the first
// collision, so one call reports at most one. Failing to gather gives E_OUTOFMEMORY or
// CFX_E_DATABASE, which keeps an unreadable file apart from an overlapping one.
HRESULT CcfxOrbStorage::ValidateDBStructuralIntegrity() {
  if (validateStructure == 0) return S_OK;
  LogMessage("CcfxOrbStorage::ValidateDBStructuralIntegrity - Validating DB structural integrity", 0x20);
  std::vector<Extent> extents;
  // The header takes bytes 0 to 255, so a record at 200 collides with it and one at 256 does not.
  // It also means the list is never empty when the scan starts.
  extents.push_back(Extent{0, kHeaderLength, 0, 1, "Database_Header"});
  try {
    LogMessage("ValidateDBStructuralIntegrity: enumerating cfxOrbDictionary objects", 0x20);
    AppendRecords(database, kOrbDictionaryClassID, extents);
    LogMessage("ValidateDBStructuralIntegrity: enumerating CfConfigured objects", 0x20);
    // The two walks must not yield the same record: listed twice at 300 with length 50, it would
    // end at 350, past its own start at 300, and count as a collision.
    AppendRecords(database, kConfiguredClassID, extents);
    LogMessage("ValidateDBStructuralIntegrity: enumerating free list", 0x20);
    AppendFreeList(database, extents);
  } catch (const std::bad_alloc&) {
    cfxOutOfMemory(kSigValidate);
    LogMessage("ValidateDBStructuralIntegrity - Bad alloc iterating over DB structures", 0x20);
    return E_OUTOFMEMORY;
  } catch (...) {
    LogMessage("ValidateDBStructuralIntegrity - Unknown exception iterating over DB structures", 1);
    return CFX_E_DATABASE;
  }

  // Nothing of the sort, scan or log may leave the storage: the open must fail
  // cleanly, not throw through its caller.
  try {
    std::sort(extents.begin(), extents.end(),
              [](const Extent& a, const Extent& b) { return a.position < b.position; });
    LogMessage("ValidateDBStructuralIntegrity: searching for collisions", 0x20);
    // Comparing neighbours is enough: when each extent ends no later than the next one starts, no
    // two of them can overlap. With the header at 0 (256), a record at 256 (100) and another at
    // 300, the first pair passes as 256 <= 256, the second fails as 356 > 300, and the scan stops
    // with `at` at 2.
    size_t at = 1;
    while (at < extents.size() && extents[at - 1].end() <= extents[at].position) ++at;
    if (at >= extents.size()) return S_OK;
    const Extent& p = extents[at - 1];
    const Extent& n = extents[at];

    // snprintf cuts a text that does not fit, so a long class name shortens the message but cannot
    // overrun the buffer.
    char collision[768];
    // `first` belongs to the lower extent `p` and `second` to `n`. Either stays null when no class
    // data can be named for its side.
    CcfxOrbClassMap::ClassData* first = nullptr;
    CcfxOrbClassMap::ClassData* second = nullptr;
    if (!p.isFree() && !n.isFree()) {
      std::snprintf(collision, sizeof collision,
                    "*** COLLISION DETECTED *** between two objects:\nOrbID:%" PRId32 " of class %s located at %" PRIu32
                    " (%" PRIu32 ") and OrbID:%" PRId32 " of class %s located at %" PRIu32 " (%" PRIu32 ")",
                    p.objectID, p.className.c_str(), p.position, p.length, n.objectID, n.className.c_str(),
                    n.position, n.length);
      if (SUCCEEDED(classMap.FindClassData(p.classID, false, &first)))
        if (FAILED(classMap.FindClassData(n.classID, false, &second))) second = nullptr;
    } else if (!p.isFree() || !n.isFree()) {
      const Extent& object = p.isFree() ? n : p;
      const Extent& free = p.isFree() ? p : n;
      std::snprintf(collision, sizeof collision,
                    "*** COLLISION DETECTED *** between object with OrbID:%" PRId32 " of class %s located at %" PRIu32
                    " (%" PRIu32 ") and free-list %" PRIu32 " (%" PRIu32 ")",
                    object.objectID, object.className.c_str(), object.position, object.length, free.position,
                    free.length);
      // The class data goes to the side the object is on: when `p` is the free extent the object
      // is `n`, so `second` is filled and `first` stays null.
      CcfxOrbClassMap::ClassData*& side = p.isFree() ? second : first;
      if (FAILED(classMap.FindClassData(object.classID, false, &side))) side = nullptr;
    } else {
      // Free extents have no class, so both pointers stay null and the schema text below names no
      // dictionary.
      std::snprintf(collision, sizeof collision,
                    "*** COLLISION DETECTED *** between free-list at \"%" PRIu32 " (%" PRIu32 ")\" and \"%" PRIu32
                    " (%" PRIu32 ")\"",
                    p.position, p.length, n.position, n.length);
    }
    // The texts below read the library path and version through the dictionary, so class data
    // without one counts as not found.
    if (first != nullptr && first->dictionary == nullptr) first = nullptr;
    if (second != nullptr && second->dictionary == nullptr) second = nullptr;

    char schema[1200];
    // Two classes from one library, whatever the case of its path, fall to the next branch, which
    // names that library once.
    if (first != nullptr && second != nullptr &&
        zk::qal::CompareNoCase(Narrow(first->dictionary->libraryPath).c_str(),
                               Narrow(second->dictionary->libraryPath).c_str()) != 0) {
      std::snprintf(schema, sizeof schema,
                    "Incompatible schema detected in \"%s (version %" PRIu32 ")\" and \"%s (version %" PRIu32 ")\"\n",
                    Narrow(first->dictionary->libraryPath).c_str(), first->dictionary->schemaVersion,
                    Narrow(second->dictionary->libraryPath).c_str(), second->dictionary->schemaVersion);
    } else if (first != nullptr || second != nullptr) {
      const CcfxOrbClassMap::DictionaryData* d = first != nullptr ? first->dictionary : second->dictionary;
      std::snprintf(schema, sizeof schema, "Incompatible schema detected in \"%s (version %" PRIu32 ")\"\n",
                    Narrow(d->libraryPath).c_str(), d->schemaVersion);
    } else {
      std::snprintf(schema, sizeof schema,
                    "Incompatible schema detected, but no specific DD can be identified as the source.\n");
    }
    // Logged before the file is tried, so the collision is reported even when the schema error log
    // cannot be opened.
    LogMessage(collision, 1);

    zk::qal::String logPath;
    if (SUCCEEDED(GetSchemaErrorLogPath(logPath))) {
      const std::string file(zk::qal::ANSIString(logPath).c_str());
      // O_APPEND keeps the entries of earlier failures.
      const int fd = cfxOpenStoreFile(file, O_RDWR | O_APPEND | O_CREAT);
      FILE* log = fd >= 0 ? ::fdopen(fd, "a+") : nullptr;
      // Until fdopen succeeds the descriptor is still ours to close; afterwards fclose closes it
      // with the stream.
      if (log == nullptr && fd >= 0) ::close(fd);
      if (log != nullptr) {
        // Taken once, so both lines of an entry carry the same stamp.
        const std::string stamp(zk::qal::ANSIString(zk::qal::osdep::AbsTimeToString(
            zk::qal::osdep::CurrentAbsTime(), L"[%m/%d/%Y", L"%H:%M:%S]", 0, 1, false, nullptr, 0)).c_str());
        std::fprintf(log, "%s %s\n", stamp.c_str(), collision);
        // No newline in this format, because each schema text already ends with one.
        std::fprintf(log, "%s %s", stamp.c_str(), schema);
        std::fflush(log);
        std::fclose(log);
      }
    }
  } catch (...) {
    LogMessage("ValidateDBStructuralIntegrity - Unknown exception reporting a collision", 1);
  }
  // Reached after a collision and also after any exception above, so a failure to report never
  // turns into success.
  return CFX_E_INCOMPATIBLESCHEMA;
}

// Creates the directory but not the file. On failure `path` may be empty or half built, so use it
// only after S_OK.
HRESULT CcfxOrbStorage::GetSchemaErrorLogPath(zk::qal::String& path) {
  path = zk::qal::osdep::GetPublicAppDataDirectory();
  if (path.empty()) return E_FAIL;
  zk::qal::osdep::path::AddTrailingSeparator(path);
  path += zk::qal::String(L"cfx/DataDictionaries");
  zk::qal::osdep::path::AddTrailingSeparator(path);
  // The directory has to exist before the caller opens the log, since O_CREAT makes the file but
  // not its parents.
  if (FAILED(cfxMakeStoreDirectory(path))) return E_FAIL;
  path += zk::qal::String(L"cfxSchemaError.log");
  return S_OK;
}
