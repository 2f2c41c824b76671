/*
 * Gives the registrar tests their files, their registrars and a way to look at both. An
 * Installation fixes the paths and creates the folders, and its Make runs a registrar's start over
 * them. Text returns the registry as it stands on disk, while Components and Names ask a registrar
 * for what it has loaded, so a test can compare the two. Components are loaded at the start, so
 * fragments and hand edits must be written before the Make that should see them.
 */
#pragma once
// A registry and installation of the current test: "<test dir>/install/" with
// its fragment folders and "<test dir>/reg/cfx.cfr", and registrars made over
// them directly (each one as a new process would make it).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "source/Common/cfxMemory.h"
#include "source/Utilities/CcfxLinuxRegistrar.h"
#include "tests/common/TestDir.h"
#include "zk/qal/String.h"

namespace regtest {

// The wide text belongs to the temporary String and is copied into the result before that
// temporary ends.
inline std::wstring Wide(const std::string& text) { return zk::qal::String(text.c_str()).c_str(); }

// A file that is missing reads as an empty string.
inline std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void Write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct Releaser {
  // unique_ptr does not call this for a null pointer, so a Make without a registrar needs no
  // special case.
  void operator()(IUnknown* object) const { object->Release(); }
};
using RegistrarPtr = std::unique_ptr<CcfxLinuxRegistrar, Releaser>;

struct Installation {
  std::string install = cfxtest::TestDir() + "/install/";
  std::string registry = cfxtest::TestDir() + "/reg/cfx.cfr";

  Installation() {
    std::filesystem::create_directories(install + "DataDictionaries");
    std::filesystem::create_directories(install + "Experts");
    std::filesystem::create_directories(cfxtest::TestDir() + "/reg");
  }

  // A result other than S_OK can still come with a registrar: a start that answers S_FALSE gives
  // an empty one. The returned pointer takes over the reference.
  RegistrarPtr Make(HRESULT expected = S_OK) const {
    CcfxLinuxRegistrar* made = nullptr;
    EXPECT_EQ(CcfxLinuxRegistrar::Create(Wide(registry).c_str(), Wide(install).c_str(), &made), expected);
    return RegistrarPtr(made);
  }
  std::string Text() const { return Read(registry); }
};

// The records of one type, in enumeration order, their strings freed.
struct Seen {
  std::wstring name, fileName, prefix, pnp;
  GUID id;
  uint32_t schemaVersion = 0, fragmentRegistered = 0, lastInstalled = 0;
};

inline std::vector<Seen> Components(IcfxRegistrar& registrar, uint32_t type) {
  std::vector<Seen> seen;
  IcfxEnumComponent* components = nullptr;
  EXPECT_EQ(registrar.EnumComponents(type, &components), S_OK);
  if (components == nullptr) return seen;
  for (;;) {
    // Fetching one record at a time means S_OK stands for one filled record, and any other result
    // ends the loop. Record and count are zeroed for each round.
    cfxComponent2 record{};
    uint32_t fetched = 0;
    if (components->Next(1, &record, &fetched) != S_OK) break;
    Seen one;
    one.name = record.name != nullptr ? record.name : L"";
    one.fileName = record.fileName != nullptr ? record.fileName : L"";
    one.id = record.id;
    if (type == kCfxDataDictionaryComponent) {
      one.prefix = record.prefix != nullptr ? record.prefix : L"";
      one.schemaVersion = record.schemaVersion;
      one.fragmentRegistered = record.fragmentRegistered;
      one.lastInstalled = record.lastInstalledSchemaVersion;
    }
    if (type == kCfxResourceExpertComponent && record.pnp != nullptr) one.pnp = record.pnp;
    seen.push_back(one);
    cfxutilsFreeComponent2(&record);
  }
  components->Release();
  return seen;
}

inline std::vector<std::wstring> Names(IcfxRegistrar& registrar, uint32_t type) {
  std::vector<std::wstring> names;
  for (const Seen& each : Components(registrar, type)) names.push_back(each.name);
  return names;
}

}  // namespace regtest
