// Fragments created, rewritten, touched, damaged and deleted at random between
// process starts, against a plain model of what each start must register: the
// core dictionary and, for every fragment that exists, the content last merged
// (a start merges a readable fragment whose time differs from the time of its
// last merge; an unreadable one keeps what it gave before). The seed is printed; CFX_LONG_TESTS=1 makes the run long with a
// fresh seed, CFX_REGISTRY_SEED and CFX_REGISTRY_STEPS repeat or lengthen one.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>

#include "tests/source/Utilities/Registry.h"

using namespace regtest;

namespace {

uint32_t EnvNumber(const char* name, uint32_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != 0 ? uint32_t(std::strtoul(text, nullptr, 10)) : fallback;
}

struct Component {
  std::string file;  // the completed library path
  bool dictionary;
};
using Content = std::map<std::string, Component>;  // by component name

struct Fragment {
  Content content;       // the file's, when readable
  bool damaged = false;
  int64_t time = 0;      // the file's modification time
  Content merged;        // what the registry must hold for it
  int64_t mergedTime = -1;
};

}  // namespace

TEST(FragmentRandom, EveryStartRegistersWhatTheModelSays) {
  const bool longRun = EnvNumber("CFX_LONG_TESTS", 0) != 0;
  const uint32_t seed = EnvNumber("CFX_REGISTRY_SEED", longRun ? std::random_device{}() : 20261213u);
#if defined(__arm__)
  const uint32_t defaultSteps = 12;
#else
  const uint32_t defaultSteps = 40;
#endif
  const uint32_t steps = EnvNumber("CFX_REGISTRY_STEPS", longRun ? 1000 : defaultSteps);
  std::printf("fragment random test: seed %u, %u steps\n", seed, steps);
  std::mt19937 random(seed);
  auto pick = [&](uint32_t n) { return uint32_t(random() % n); };

  const Installation setup;
  std::map<std::string, Fragment> model;  // by fragment path
  int64_t clock = 1500000000;
  for (uint32_t step = 0; step < steps; ++step) {
    const std::string path = setup.install + (pick(2) == 0 ? "DataDictionaries/" : "Experts/") + "f" +
                             std::to_string(pick(6)) + ".cfr";
    const bool dictionary = path.find("/DataDictionaries/") != std::string::npos;
    const uint32_t action = pick(10);
    if (action < 2) {
      std::filesystem::remove(path);
      model.erase(path);
    } else {
      // New content: up to four components whose names belong to this fragment.
      Content content;
      std::string text = "[TESSELComponents]\n", sections;
      const std::string stem = std::filesystem::path(path).stem().string() + (dictionary ? "d" : "e");
      for (uint32_t c = pick(5); c > 0; --c) {
        const std::string name = stem + "_" + std::to_string(pick(4));
        const std::string library = name + std::to_string(pick(3));
        content[name] = {setup.install + (dictionary ? "DataDictionaries/lib" : "Experts/lib") + library +
                             (dictionary ? ".so" : ".cfe"),
                         dictionary};
        // Components without an identifier would share the nil GUID.
        char id[40];
        std::snprintf(id, sizeof id, "%08zX-0000-0000-0000-000000000001", std::hash<std::string>{}(name) & 0xFFFFFFFF);
        text += name + " = " + name + "\n";
        sections += "[" + name + "]\nIdentifier = " + id + "\nFileName = " + library +
                    (dictionary ? "\nSchemaVersion = 1\n" : "\n");
      }
      const bool damaged = action == 9;
      Write(path, damaged ? std::string("\xFF\xFE[\0", 4) : text + sections);
      const bool touched = action != 8 || model.count(path) == 0;  // 8: same time as before
      const int64_t time = touched ? ++clock : model[path].time;
      const timespec times[2] = {{time, 0}, {time, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
      Fragment& fragment = model[path];
      fragment.time = time;
      fragment.content = content;
      fragment.damaged = damaged;
    }
    // A start merges what is readable and not merged at its present time.
    for (auto& [file, fragment] : model) {
      if (fragment.damaged || fragment.time == fragment.mergedTime) continue;
      fragment.merged = fragment.content;
      fragment.mergedTime = fragment.time;
    }

    const RegistrarPtr registrar = setup.Make();
    std::map<std::wstring, std::wstring> expected{{L"cfxdd", Wide(setup.install + "DataDictionaries/libcfxdd.so")}};
    for (const auto& [file, fragment] : model)
      for (const auto& [name, component] : fragment.merged) expected[Wide(name)] = Wide(component.file);
    std::map<std::wstring, std::wstring> registered;
    for (uint32_t type : {kCfxDataDictionaryComponent, kCfxObjectExpertComponent})
      for (const Seen& each : Components(*registrar, type)) registered[each.name] = each.fileName;
    ASSERT_EQ(registered, expected) << "seed " << seed << ", step " << step;
  }
}
