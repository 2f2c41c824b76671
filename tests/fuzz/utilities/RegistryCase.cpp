/*
 * Builds a registry file and an optional fragment from the input, runs the registrar over them
 * twice, and inspects the components and files that result. Each case starts from emptied registry
 * and install directories under one per-process directory, whose creation also sets the
 * environment variables that point into it. The second run works on whatever the first one left on
 * disk.
 */
#include "tests/fuzz/utilities/RegistryCase.h"

#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "source/Common/cfxMemory.h"
#include "source/Utilities/CcfxLinuxRegistrar.h"
#include "support/Md5.h"
#include "tests/common/TestFiles.h"
#include "zk/qal/String.h"

namespace cfxfuzz {

namespace {

const std::string& CaseDirectory() {
  static const std::string directory = [] {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/cfxregistryfuzz.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    ::setenv("ZKPUBAPPDATADIR", (pattern + "/data/").c_str(), 1);
    ::setenv("ZKQALTMPSHAREDFILEDIR", (pattern + "/shared").c_str(), 1);
    return pattern;
  }();
  return directory;
}

using cfxtest::ReadBytes;

// Enumerates three component types one record at a time and checks each record. A fault only
// clears the flag, so the remaining records are still fetched and freed and the enumerator is
// released before returning.
bool ComponentsAreSound(IcfxRegistrar& registrar) {
  for (const uint32_t type : {kCfxDataDictionaryComponent, kCfxObjectExpertComponent, kCfxResourceExpertComponent}) {
    IcfxEnumComponent* components = nullptr;
    if (registrar.EnumComponents(type, &components) != S_OK) return false;
    bool sound = true;
    for (;;) {
      cfxComponent2 record{};
      uint32_t fetched = 0;
      if (components->Next(1, &record, &fetched) != S_OK) break;
      sound = sound && record.type == type && record.name != nullptr &&
              (record.fileName == nullptr || std::wcslen(record.fileName) < 260);
      cfxutilsFreeComponent2(&record);
    }
    components->Release();
    if (!sound) return false;
  }
  return true;
}

}  // namespace

bool RunRegistryCase(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t marker = input.find("\n--\n");
  // Without a marker, find gives npos and substr takes the whole input; with one, "a\n--\nb"
  // yields the registry "a" and the fragment "b".
  const std::string registryBytes = input.substr(0, marker);
  const std::string fragmentBytes = marker == std::string::npos ? std::string() : input.substr(marker + 4);

  const std::string root = CaseDirectory();
  std::filesystem::remove_all(root + "/reg");
  std::filesystem::remove_all(root + "/install");
  std::filesystem::create_directories(root + "/reg");
  std::filesystem::create_directories(root + "/install/Experts");
  const std::string registry = root + "/reg/cfx.cfr";
  const std::string fragment = root + "/install/Experts/case.cfr";
  // The temporary stream closes at the end of the statement, so the bytes are in the file before a
  // registrar opens it.
  std::ofstream(registry, std::ios::binary) << registryBytes;
  if (marker != std::string::npos) std::ofstream(fragment, std::ios::binary) << fragmentBytes;

  for (int run = 0; run < 2; ++run) {
    CcfxLinuxRegistrar* registrar = nullptr;
    if (CcfxLinuxRegistrar::Create(zk::qal::String(registry.c_str()).c_str(),
                                   zk::qal::String((root + "/install").c_str()).c_str(), &registrar) != S_OK)
      return false;
    const bool sound = ComponentsAreSound(*registrar);
    registrar->Release();
    if (!sound) return false;
  }
  // Read after both runs, because the registrar may have rewritten the registry; the digest must
  // cover the bytes now on disk, not the input.
  const std::string saved = ReadBytes(registry);
  uint8_t digest[zk::qal::kMd5Size];
  zk::qal::ComputeMd5(saved.data(), saved.size(), digest);
  if (ReadBytes(root + "/reg/cfx.cf5") != std::string(reinterpret_cast<const char*>(digest), sizeof digest))
    return false;
  return marker == std::string::npos || ReadBytes(fragment) == fragmentBytes;
}

}  // namespace cfxfuzz
