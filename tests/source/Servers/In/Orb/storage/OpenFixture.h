#pragma once
// Opening real default storages: a registrar that names "<data>/cfx/Data/config3.cfx"
// as the configuration file and registers the core dictionary at a chosen schema
// version, helpers that plant and read the data directory's files, and the whole
// state of a file (its configured objects by GUID with a value, its dictionary
// records) read back through an open.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/In/Orb/storage/CcfxOrbStorage.h"
#include "tests/source/Servers/In/Orb/classmap/SchemaInstallation.h"
#include "tests/source/Servers/In/Orb/storage/StorageFiles.h"

namespace cfxtest {

// The tree with each file's bytes replaced by the name `names` gives those bytes, or
// by their length when they have none (so that a failure prints briefly).
Tree Labelled(const Tree& tree, const Tree& names);

// The core dictionary (the real one) registered at `version`. With a `cacheSize` the
// registrar also answers the registry's "CacheSize" (through IcfxRegistrar2); without
// one the engine keeps its default cache.
class OpenRegistrar final : public TestRegistrar {
 public:
  explicit OpenRegistrar(uint32_t version, uint32_t cacheSize = 0);
  ~OpenRegistrar();
  HRESULT GetConfigFile(wchar_t** path) override;
  HRESULT QueryInterface(REFIID iid, void** out) override;

 private:
  class Sized;
  Sized* sized = nullptr;
};

// A new storage with the registrar attached, opened as the options say; null after
// a failed open (its result in `hr`).
CcfxOrbStorage* OpenStorage(OpenRegistrar& registrar, HRESULT& hr, uint32_t flags = 0, uint32_t mode = 0,
                            const wchar_t* name = nullptr);
// Opens the default storage and ends its initialisation; the test fails otherwise.
CcfxOrbStorage* OpenDefault(OpenRegistrar& registrar);
// OpenDefault after a run that died. When it died inside a window with a journal
// written (the engine journals a format conversion whatever the setting), the first
// open fails with CFX_E_DATABASE, keeps the marker and sets the journal aside as
// ".jnl.prev"; the next one restores.
CcfxOrbStorage* OpenAfterCrash(OpenRegistrar& registrar);

// The configured objects of class 42 (class objects left out: "Identifier" -> "Group"),
// the dictionary records
// (GUID -> both versions) and the records of every class by count.
struct FileState {
  std::map<std::string, uint32_t> objects;
  std::map<std::string, std::pair<uint32_t, uint32_t>> dictionaries;
  // Every object found again by its GUID through the storage's lookup.
  bool lookupsAgree = true;
  bool operator==(const FileState&) const = default;
};
FileState ReadState(CcfxOrbStorage* storage);
// Adds `count` objects of class 42 with Group = first, first + 1, ... and commits.
void AddObjects(CcfxOrbStorage* storage, int count, uint32_t first);
// Sets Group of every object of class 42 to `value` (in one commit when asked).
void SetAllGroups(CcfxOrbStorage* storage, uint32_t value, bool commit);

// The storage's downgrade info holds one record: `dictionary` went from `from` to `to`.
void ExpectDowngradeInfo(CcfxOrbStorage* storage, const GUID& dictionary, uint32_t from, uint32_t to);

// A default database made by Create with the core dictionary at version 1, holding
// `count` objects; its bytes.
std::string MakeDatabase(int count);

}  // namespace cfxtest
