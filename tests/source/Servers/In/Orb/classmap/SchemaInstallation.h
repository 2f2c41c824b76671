/*
 * Install and WriteLast put built libraries on disk, and TestRegistrar reports them to the code
 * under test. The two halves are joined only by the test: a library that Install copies is not
 * enumerated until its returned path goes to Add, whereas ListPreviousDictionaries reads the
 * "Last" folder afresh at each call. The ID helpers repeat the arithmetic of SchemaDictionary.cpp,
 * so a change to the GUIDs there must be made here too.
 */
#pragma once
// A test installation for the class-map cache and the schema check: dictionary
// libraries copied into "<test dir>/install/DataDictionaries/", a "Last" folder
// under the test's data directory with its "cfx.cfr", and a registrar that lists
// the installed dictionaries, the "Last" libraries and clears fragment marks.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxGuidText.h"
#include "source/Common/cfxMemory.h"
#include "source/Servers/In/Orb/classmap/CcfxOrbClassMap.h"
#include "tests/source/Servers/In/Orb/classmap/RegistrarStubs.h"
#include "tests/common/TestDir.h"
#include "zk/qal/String.h"

namespace cfxtest {

namespace fs = std::filesystem;

inline std::string SchemaLibrary(const std::string& name) {
  return std::string(CFX_SCHEMA_DICTIONARY_DIR) + "/lib" + name + ".so";
}
inline std::wstring WideText(const std::string& text) { return zk::qal::String(text.c_str()).c_str(); }
// Reads in binary mode so that the bytes come back unchanged. A file that cannot be opened gives
// an empty string, just as an empty file does.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
inline std::string GuidText(const GUID& id) { return zk::qal::ANSIString(cfxGuidToBracedString(id)).c_str(); }

// Must equal kDictionaryID of the library built with the same SCHEMA_DICTIONARY; dictionary 3, for
// example, has 0x5c4e0003 as its first field.
inline GUID SchemaDictionaryID(uint32_t n) {
  return n == 0 ? kCfxCoreDictionaryID : GUID{0x5c4e0000 + n, 0x0d1c, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0}};
}
// Takes the full class number, not an index: the second class of dictionary 2 is 202, which gives
// 0x5c4ec0ca as the first field.
inline GUID SchemaClassID(uint32_t id) { return GUID{0x5c4ec000 + id, 0x0c1a, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0}}; }

inline std::string InstallDirectory() { return TestDir() + "/install/DataDictionaries/"; }
inline std::string LastDirectory() { return TestDir() + "/data/cfx/DataDictionaries/Last/"; }

// Copies a built library into the installation under the given file name; with a
// time, sets its modification time to it (seconds since 1970, UTC).
inline std::string Install(const std::string& library, const std::string& as, time_t modified = 0) {
  fs::create_directories(InstallDirectory());
  const std::string path = InstallDirectory() + as;
  fs::copy_file(SchemaLibrary(library), path, fs::copy_options::overwrite_existing);
  // Zero means that no time is set, so 1970 itself cannot be asked for. The two entries below are
  // the access and the modification time.
  if (modified != 0) {
    const struct timespec times[2] = {{modified, 0}, {modified, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  return path;
}

// The ID and version go into the registry text as given and are not compared with the library, so
// a test can make them differ from it.
struct LastEntry {
  std::string library;  // built library to copy
  std::string as;       // file name in the "Last" folder
  GUID id;
  uint32_t version;
};

// Fills the "Last" folder as a successful open of an earlier installation left it.
inline void WriteLast(const std::vector<LastEntry>& entries) {
  // Libraries left by an earlier call stay in the folder and are still listed, while "cfx.cfr" is
  // replaced as a whole.
  fs::create_directories(LastDirectory());
  std::string registry = "[TESSELComponents]\n";
  // The names need a loop of their own: they all belong to the first section, which ends where the
  // first "[c0]" section begins.
  for (size_t i = 0; i < entries.size(); ++i) registry += "c" + std::to_string(i) + " = \"c" + std::to_string(i) + "\"\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    const LastEntry& e = entries[i];
    fs::copy_file(SchemaLibrary(e.library), LastDirectory() + e.as, fs::copy_options::overwrite_existing);
    std::string id = GuidText(e.id);
    // Cuts off the braces, the first and last characters, since the registry text carries the bare
    // GUID.
    id = id.substr(1, id.size() - 2);
    // The "/old/" directory is not where the copy lies; only the file name agrees with the library
    // in the "Last" folder.
    registry += "[c" + std::to_string(i) + "]\nIdentifier = \"" + id + "\"\nFileName = \"/old/" + e.as +
                "\"\nSchemaVersion = " + std::to_string(e.version) + "\n";
  }
  // The temporary stream is closed at the end of this statement, so the file is complete when the
  // function returns.
  std::ofstream(LastDirectory() + "cfx.cfr") << registry;
}

struct TestComponent {
  GUID id;
  std::string path;
  uint32_t version = 1;
  uint32_t fragmentRegistered = 0;
};

// Enumerates the test components; lists the "Last" folder's libraries; clears
// fragment marks. Its reference count only counts.
class TestRegistrar : public RegistrarStubs, public IcfxPharlapRegistrarEx, public IcfxDowngradeRegistrar {
 public:
  std::vector<TestComponent> components;
  // When false, QueryInterface refuses IID_IcfxDowngradeRegistrar, as a registrar without that
  // interface would.
  bool downgradeInterface = true;
  int resets = 0;
  // Starts with the test's own reference. Release does not delete at zero, so the test decides how
  // long the object lives.
  std::atomic<int> refs{1};

  // Only the two interfaces compared here are answered, so even IID_IUnknown gets E_NOINTERFACE.
  // Each cast selects the base whose address the caller expects behind the void pointer.
  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (std::memcmp(&iid, &IID_IcfxPharlapRegistrarEx, sizeof iid) == 0) {
      *out = static_cast<IcfxPharlapRegistrarEx*>(this);
    } else if (downgradeInterface && std::memcmp(&iid, &IID_IcfxDowngradeRegistrar, sizeof iid) == 0) {
      *out = static_cast<IcfxDowngradeRegistrar*>(this);
    } else {
      return E_NOINTERFACE;
    }
    ++refs;
    return S_OK;
  }
  uint32_t AddRef() override { return static_cast<uint32_t>(++refs); }
  uint32_t Release() override { return static_cast<uint32_t>(--refs); }
  // With duplicate IDs the first component added wins; when none matches, the record is left
  // untouched.
  HRESULT GetComponent(cfxID id, cfxComponent2* record) override {
    for (const TestComponent& c : components) {
      if (std::memcmp(&c.id, &id, sizeof id) == 0) {
        Fill(c, *record);
        return S_OK;
      }
    }
    return CFX_E_NOTFOUND;
  }
  HRESULT EnumComponents(uint32_t type, IcfxEnumComponent** out) override {
    // The enumerator gets its own copy, so a later Add or ResetFragmentFlags does not alter one
    // already handed out. Other component types get an empty enumerator, not an error.
    std::vector<TestComponent> list = type == kCfxDataDictionaryComponent ? components : std::vector<TestComponent>();
    // Taken before the call below, because arguments may be evaluated in either order and the list
    // could already be moved from.
    const size_t count = list.size();
    *out = new ComponentList(count, [list = std::move(list)](size_t n, cfxComponent2& record) { Fill(list[n], record); });
    return S_OK;
  }
  HRESULT ResetFragmentFlags() override {
    ++resets;
    for (TestComponent& c : components) c.fragmentRegistered = 0;
    return S_OK;
  }
  HRESULT ListPreviousDictionaries(void*, uint32_t* count, wchar_t*** paths) override {
    std::vector<std::string> found;
    // A missing folder is not a failure: the answer is then S_OK with count 0 and a null array.
    if (fs::is_directory(LastDirectory()))
      for (const auto& entry : fs::directory_iterator(LastDirectory()))
        if (entry.path().extension() == ".so") found.push_back(entry.path().string());
    // Directory iteration has no fixed order; sorting makes the answer repeatable.
    std::sort(found.begin(), found.end());
    *count = static_cast<uint32_t>(found.size());
    *paths = found.empty() ? nullptr : static_cast<wchar_t**>(cfxAlloc(static_cast<int32_t>(found.size() * sizeof(wchar_t*))));
    // Each path is an allocation separate from the array that holds it.
    for (size_t i = 0; i < found.size(); ++i) (*paths)[i] = cfxCopyString(WideText(found[i]).c_str());
    return S_OK;
  }
  HRESULT RemovePreviousDictionaries(const cfxStartupOptions*) override { return S_OK; }

  // The returned reference lasts only until the next Add, which may reallocate the vector.
  TestComponent& Add(const GUID& id, const std::string& path, uint32_t version = 1) {
    components.push_back(TestComponent{id, path, version, 0});
    return components.back();
  }

 private:
  // Overwrites the whole record without freeing a file name already in it; the new name is a fresh
  // copy for the receiver of the record.
  static void Fill(const TestComponent& c, cfxComponent2& record) {
    record = cfxComponent2{};
    record.size = 80;
    record.type = kCfxDataDictionaryComponent;
    record.id = c.id;
    record.fileName = cfxCopyString(WideText(c.path).c_str());
    record.schemaVersion = c.version;
    record.fragmentRegistered = c.fragmentRegistered;
  }

};

}  // namespace cfxtest
