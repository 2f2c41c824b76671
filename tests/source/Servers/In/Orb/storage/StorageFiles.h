#pragma once
// The default storage's data directory in a test installation: planting files in
// it and reading back every file by relative name and bytes.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "tests/common/TestDir.h"

namespace cfxtest {

using Tree = std::map<std::string, std::string>;

inline std::string DataDirectory() { return TestDir() + "/data/cfx/Data/"; }
inline std::string DatabasePath() { return DataDirectory() + "config3.cfx"; }

inline void Plant(const Tree& files) {
  for (const auto& [name, bytes] : files) {
    const std::filesystem::path path = DataDirectory() + name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
}

// Every file under the data directory but the settings file, the class map's
// cache files and the locks of ini files, which are no part of the database's
// state.
inline Tree Snapshot() {
  namespace fs = std::filesystem;
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(DataDirectory())) {
    const std::string name = entry.path().filename().string();
    const std::string extension = entry.path().extension().string();
    if (!entry.is_regular_file() || name == "tessel.ini" || extension == ".cfd" || extension == ".cf5" ||
        extension == ".lock")
      continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    tree[fs::relative(entry.path(), DataDirectory()).string()] = bytes.str();
  }
  return tree;
}

// Every file below the public directory's "cfx" (data and dictionaries, the Last
// folder included) by absolute path, to put back whole; not the locks, which are
// private to their owner and no part of the state.
using Files = std::map<std::string, std::string>;
inline Files SaveFiles() {
  Files files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(TestDir() + "/data/cfx")) {
    if (!entry.is_regular_file() || entry.path().extension() == ".lock") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    files[entry.path().string()] = bytes.str();
  }
  return files;
}
inline void RestoreFiles(const Files& files) {
  std::filesystem::remove_all(TestDir() + "/data/cfx");
  for (const auto& [path, bytes] : files) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
}

}  // namespace cfxtest
