#pragma once
// The storage's map of data dictionaries and schema classes. One instance lives in
// every storage and runs under the process-wide database mutex; it has no lock of
// its own.
//
// It keeps every schema class twice, by database class ID and by class GUID, each
// entry naming the dictionary that defines it, and loads a dictionary's library
// only when one of its classes is first used.
//
// Invariants:
// - every ClassData is in both class maps and in its dictionary's `classes`; the
//   records are owned by `classesById` (a null entry only after a failed tree build);
// - a dictionary's `dictionaryClass` pointers are set only while its library is
//   loaded, and only for classes the maps already hold: a library that lists a class
//   the maps lack is refused whole, so no class ever exists without its record;
// - a library object belongs to the `dictionaries` record that holds it (or to
//   `coreLibrary`); records of the registered, previous and change-list maps only
//   mark that a library was loaded and never delete one;
// - a library path is at most 259 characters: a longer registrar path is refused,
//   never cut (a cut path names another file).
#include <cstdint>
#include <map>
#include <memory>

#include "datadictionary/cfxDataDictionary.h"
#include "source/Common/IcfxRegistrar.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Common/cfxTypes.h"
#include "zk/qal/AbsTime.h"
#include "zk/qal/String.h"
#include "zk/qal/Vector.h"
#include "zk/qal/osdep/SharedLibrary.h"

class CcfIniMgr;

// The public downgrade record: the dictionary, its previous (higher) schema version
// and the installed (lower) one.
struct _cfxStorageDowngrade {
  cfxID dictionaryID;
  uint32_t oldSchemaVersion;
  uint32_t newSchemaVersion;
};

// Orders GUIDs field by field, so that walks "in GUID order" agree on every build.
struct CfxGuidLess {
  bool operator()(const GUID& a, const GUID& b) const noexcept;
};

inline constexpr GUID kCfxCoreDictionaryID = {0x790f6a90, 0xe0d8, 0x11d3, {0xaa, 0x15, 0x00, 0x50, 0x04, 0xd1, 0x31, 0xee}};
inline constexpr GUID kCfxMesrigDictionaryID = {0xc96744a1, 0x34a0, 0xb615, {0xe2, 0xb3, 0x17, 0x48, 0xcd, 0xac, 0x48, 0x72}};

class CcfxOrbClassMap {
 public:
  static constexpr uint32_t kMaxPath = 260;  // characters, terminator included

  struct ClassData;

  // One data dictionary.
  struct DictionaryData {
    cfxID dictionaryID{};
    wchar_t libraryPath[kMaxPath]{};
    zk::qal::Vector<ClassData*> classes;
    zk::qal::osdep::SharedLibrary* library = nullptr;
    bool recached = false;
    wchar_t previousPath[kMaxPath]{};
    uint32_t schemaVersion = 0;
    uint32_t previousSchemaVersion = 0;
    bool copyToLast = false;
  };

  // One schema class.
  struct ClassData {
    cfxID classGuid{};
    int32_t orbClassID = 0;
    int32_t parentOrbClassID = 0;
    int32_t classObjectID = 0;
    DictionaryData* dictionary = nullptr;
    const cfxDictionaryClass* dictionaryClass = nullptr;
    zk::qal::Vector<ClassData*> children;
    bool changed = false;
  };

  using DictionaryMap = std::map<cfxID, DictionaryData*, CfxGuidLess>;
  using ClassIdMap = std::map<int32_t, ClassData*>;
  using ClassGuidMap = std::map<cfxID, ClassData*, CfxGuidLess>;

  CcfxOrbClassMap();
  ~CcfxOrbClassMap();
  CcfxOrbClassMap(const CcfxOrbClassMap&) = delete;
  CcfxOrbClassMap& operator=(const CcfxOrbClassMap&) = delete;

  // Keeps the registrar, adding one reference (and dropping the one held before).
  void SetRegistrar(IcfxRegistrar* registrar);

  HRESULT LoadCoreDictionary();
  // Loads the dictionary's library and attaches its class records. A library that
  // cannot be loaded, lacks "cfxGetDictionary", fails it, or lists a class the maps
  // do not hold is dropped: E_FAIL (or the entry point's failure).
  HRESULT LoadDictionary(DictionaryData* dictionary);
  HRESULT LoadClassDictionary(ClassData* classData);

  // CFX_E_NOTFOUND when absent. With `load`, the result of loading the dictionary.
  HRESULT FindClassData(int32_t orbClassID, bool load, ClassData** out);
  // CFX_E_NOTFOUND when absent. With `load`, S_OK even when the library would not
  // load (`dictionaryClass` then stays null).
  HRESULT FindClassData(const cfxID& classGuid, bool load, ClassData** out);
  // E_FAIL when absent; with `load`, S_OK whatever the load gave.
  HRESULT FindDictionaryData(const cfxID& dictionaryID, bool load, DictionaryData** out);

  // Copies of the maps' entries (the same record pointers); S_OK.
  HRESULT GetDictionaries(DictionaryMap& out) const;
  HRESULT GetClassesByID(ClassIdMap& out) const;
  HRESULT GetClassObjectID(int32_t orbClassID, int32_t* out) const;
  uint32_t GetClassCount() const;
  HRESULT GetDowngradeClasses(zk::qal::Vector<ClassData*>& out) const;
  // Appends one record per downgraded dictionary, in GUID order.
  HRESULT GetDictionaryInfoForDowngrade(zk::qal::Vector<_cfxStorageDowngrade>& out) const;
  HRESULT GetMesrigBoundaryDowngrade(bool* out) const;
  bool IsMesrigChangeOrDowngrade() const;

  // Unloads every dictionary library (last GUID first), then the core library; S_OK.
  HRESULT UnloadLibraries();
  HRESULT SortMetaClasses();
  // True when no known dictionary name occurs in the path (or none are known).
  bool IsUnlistedDictionary(const zk::qal::String& libraryPath) const;
  HRESULT RemovePreviousDictionaries(const cfxStartupOptions* options);

  // The cache ini and digest paths: the storage name without its extension, plus
  // ".cfd" and ".cf5". Only a '.' in the last path component starts an extension,
  // so a dotted directory never shortens the path to another place.
  HRESULT SetCacheFileNames(const wchar_t* storageName);

  // Writes "LowCreatedTime", "HighCreatedTime" (unquoted) and "Version" (quoted)
  // of a dictionary's cache section; S_OK.
  static HRESULT WriteDictionaryCacheEntry(CcfIniMgr* ini, const char* section, const zk::qal::AbsTime& created,
                                           int32_t v1, int32_t v2, int32_t v3, int32_t v4);
  // A library file's modification time and its four version numbers (always 0).
  // Not a regular file: S_OK with the outputs as the caller preset them.
  static HRESULT GetFileSignature(const wchar_t* path, zk::qal::AbsTime* time, int32_t* v1, int32_t* v2,
                                  int32_t* v3, int32_t* v4);

  // The cache digest file: exactly 16 bytes. Written atomically (a new file in the
  // same directory, synced, renamed over the old one, mode 0644), so a reader sees
  // the old digest or the new one, never a short one. S_OK or E_FAIL.
  HRESULT WriteCacheChecksum(const uint8_t digest[16]);
  // A new 16-byte buffer (freed with delete[]) holding the digest (the file's
  // first 16 bytes); a file that is missing, short, a link or not a regular
  // file: E_FAIL and null.
  HRESULT GetChecksumForCacheFile(uint8_t** digest);
  // The digest file is a regular file (not a link); false on any error.
  bool ChecksumFileExists() const;

  // Quarantines the cache ini (cfxQuarantineFile: a dated ".bad" name of its own)
  // and deletes the digest file. S_OK; E_FAIL when the file system refuses.
  HRESULT RenameCorruptCacheFile();
  // Opens the cache ini into cacheIni, checked against `digest` (null: not
  // checked). S_OK; S_FALSE when the file was rejected (it does not match, or
  // it was quarantined as unreadable); E_FAIL, traced, when its lock cannot be
  // had (another process kept it beyond its wait, or a link or other non-file
  // stands in its place). std::bad_alloc passes.
  HRESULT OpenCacheIni(const uint8_t* digest);

  // Enters a registered dictionary and its classes from its cache section, without
  // loading the library. A path too long for the record, or a class item whose
  // value is not "<GUID>,<parent>,<object>", means the cache cannot be used: E_FAIL
  // with nothing of the dictionary left in the maps (the caller rebuilds the cache).
  HRESULT DecacheDictionary(const cfxComponent2& component, bool recache);

  // Links every class to its parent's `children`, in ascending class ID. A parent
  // ID the map lacks means a corrupt cache: E_FAIL, and the caller clears the maps
  // and rebuilds the cache. Rebuilds the children lists from scratch on every call.
  HRESULT BuildTree();

  // Records the database ID of a class's class object in its record and, when the
  // cache is open, in the class's cache item. The digest follows with the next
  // UpdateCacheChecksum, or at the latest when Clear closes the cache.
  // CFX_E_NOTFOUND for an unknown class.
  HRESULT UpdateClassEntry(int32_t orbClassID, int32_t classObjectID);
  // Writes the cache digest: first the invalid placeholder when no digest file
  // exists, so that a stop before the real digest leaves a cache that fails its
  // check. Nothing offline; E_FAIL without an open cache.
  HRESULT UpdateCacheChecksum();

  // Frees the classes and dictionaries of the maps (and their libraries); S_OK.
  HRESULT ClearClassMaps();
  // ClearClassMaps, plus the last schema check's lists and the cache state, the
  // digest of a changed whole cache written first; S_OK.
  HRESULT Clear();

  // Copies a registrar path into a record's array. False, with a trace, when it
  // does not fit: the caller refuses the dictionary.
  static bool CopyLibraryPath(wchar_t (&target)[kMaxPath], const wchar_t* path);

  // Loads the core dictionary, then fills the maps from the cache and links the
  // tree: three attempts, the later ones rebuilding the cache from the libraries.
  // After the last failed attempt the maps are empty and its failure is returned.
  HRESULT Initialize(const wchar_t* storageName, bool recreate, bool offline);
  // The schema check of an open, then the cache ini opened; nothing for a named
  // storage opened without CFX_STARTUP_CHECKSCHEMA.
  HRESULT InitializeAndCheckForSchemaChanges(const cfxStartupOptions* options);

  // Opens the cache (the prebuilt one in offline mode) and fills the maps from it;
  // a cache that fails its digest is quarantined and built again.
  HRESULT BuildMap(bool recreate);
  // Caches every registered dictionary anew, then writes the digest when all went
  // well. S_OK, also when unloadable libraries were skipped; a failure to
  // enumerate or to cache a dictionary is returned, never passed off as a whole
  // map (the open would go on without the classes after it).
  HRESULT CreateFileCache();
  // Decaches the dictionaries the cache holds, caches new ones and those whose
  // registry fragment was merged anew (their classes marked changed).
  HRESULT UpdateFileCache();
  // Loads a registered dictionary's library, writes its section and enters it in
  // the maps. A library that cannot be loaded, lacks its entry point, has a path
  // too long for the record or lists a class another dictionary holds is skipped:
  // S_OK, no section. Any failure leaves nothing of the dictionary in the maps.
  HRESULT CacheDictionary(const cfxComponent2& component, bool recache);
  // The same for a dictionary whose library was already loaded: the new record
  // takes the library over from `source`.
  HRESULT CacheDictionaryEx(DictionaryData* source, bool writeCache, bool downgrade);
  // Copies the prebuilt cache over the cache ini under the target's lock.
  HRESULT CopyOfflineCache(const zk::qal::String& source, const zk::qal::String& target, bool waitForSource);
  // Copies a file whole: a new file beside the target, synced and renamed over
  // it, so the target is the old file or the new one, never a part. True when
  // copied; an existing target without overwrite gives the overwrite flag.
  static bool CopyFileReplacing(const char* source, const char* target, bool overwrite, uint32_t mode = 0644);
  // Asks the registrar to clear its fragment-registered marks; failures ignored.
  void ClearFragmentMarks();
  // After a successful open of the default storage: copies the changed
  // dictionaries' libraries and the registry file into the "Last" folder.
  HRESULT UpdateLastFolder(const cfxStartupOptions* options);

  // Loads a set of dictionaries (all of it into the maps) for a data downgrade.
  HRESULT LoadDictionaries(DictionaryMap& toLoad, bool writeCache);
  HRESULT LoadDictionaries(bool writeCache);
  // Loads the previous installation's dictionaries from the "Last" folder with
  // the installed libraries put out of reach meanwhile; they carry their own
  // names again on every way out.
  HRESULT LoadPreviousDictionaries(bool writeCache);

  // Sorts the registered dictionaries against those of the "Last" folder into the
  // four change lists, and repairs libraries left disabled by a downgrade load.
  HRESULT CheckForSchemaChanges(const cfxStartupOptions* options);
  bool HasAddedDictionaries() const { return !addedDictionaries.empty(); }
  bool HasRemovedDictionaries() const { return !removedDictionaries.empty(); }
  bool HasUpgradedDictionaries() const { return !upgradedDictionaries.empty(); }
  bool HasDowngradedDictionaries() const { return !downgradedDictionaries.empty(); }
  bool HasSchemaChanges() const {
    return HasAddedDictionaries() || HasRemovedDictionaries() || HasUpgradedDictionaries() ||
           HasDowngradedDictionaries();
  }
  // Appends the report of the change lists to the schema log.
  HRESULT LogSchemaChanges(const zk::qal::String& logPath) const;

 private:
  friend struct ClassMapTestAccess;

  static void FreeRecords(DictionaryMap& records);
  // Enters the classes of a library's class array under a dictionary already in
  // `dictionaries`, writing their items when asked; the caller drops the
  // dictionary on failure.
  HRESULT AddLibraryClasses(DictionaryData* dictionary, const cfxDataDictionary& data, bool changed,
                            bool downgrade, bool writeItems, const char* signature);
  // True when no class of the array is held by a dictionary in the maps.
  bool ClassesAreFree(const cfxDataDictionary& data) const;
  // Writes a dictionary's section head: the path, created time and version.
  void WriteSectionHead(const DictionaryData& dictionary, const wchar_t* signaturePath);
  // Rewrites the class's item in its dictionary's cache section.
  void WriteClassItem(const ClassData& classData);
  HRESULT EnumerateDictionaries(IcfxEnumComponent** out) const;
  void RepairDisabledLibrary(const wchar_t* libraryPath);
  HRESULT ReadPreviousDictionaries(const cfxStartupOptions* options);
  HRESULT CopyChange(DictionaryMap& list, const DictionaryData& registered, const DictionaryData* previous);
  // Takes a dictionary and its classes out of the maps and frees them.
  void DropDictionary(const cfxID& dictionaryID);

  // Closes the cache ini (it saves itself when changed); the digest is left as it is.
  void CloseCache();

  IcfxRegistrar* registrar = nullptr;
  zk::qal::String cacheFilePath;
  CcfIniMgr* cacheIni = nullptr;
  // The open cache is whole and its digest once matched it (it was read under a
  // matching digest, or a digest was written for it); `digestOwed`: an entry changed
  // since. Clear writes the digest of such a cache before it saves itself, so that
  // entry and digest never part.
  bool cacheVouched = false;
  bool digestOwed = false;
  zk::qal::String checksumFilePath;
  ClassIdMap classesById;
  ClassGuidMap classesByGuid;
  DictionaryMap dictionaries;
  zk::qal::osdep::SharedLibrary* coreLibrary = nullptr;
  bool cacheBuilt = false;
  zk::qal::String dictionaryDirectory;
  zk::qal::String lastFolderPath;
  DictionaryMap registeredDictionaries;
  DictionaryMap previousDictionaries;
  DictionaryMap upgradedDictionaries;
  DictionaryMap downgradedDictionaries;
  DictionaryMap addedDictionaries;
  DictionaryMap removedDictionaries;
  zk::qal::Vector<ClassData*> downgradeClasses;
  bool mesrigBoundaryDowngrade = false;
  bool offlineMode = false;
  bool mesrigDictionaryChanged = false;
  zk::qal::Vector<zk::qal::String> knownDictionaryNames;
};
