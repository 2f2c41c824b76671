// Loads one library of the store by path into a process that holds nothing else of
// it, as another program's loader would: the library must find what it links
// through its own run path. With "dictionary" it also asks the library for its
// dictionary and counts the classes. Exits 0 when all is well; otherwise prints why.
//
//   load_alone PATH [dictionary CLASSES]
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "datadictionary/cfxDataDictionary.h"

namespace {

bool StoreMapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("/libcfx") != std::string::npos) return true;
  return false;
}

int Fail(const char* what, const char* detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool dictionary = argc == 4 && std::string(argv[2]) == "dictionary";
  if (argc != 2 && !dictionary) return Fail("usage", "load_alone PATH [dictionary CLASSES]");
  if (StoreMapped()) return Fail("before the load", "a library of the store is already mapped");
  void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return Fail(argv[1], ::dlerror());
  int status = 0;
  if (dictionary) {
    auto entry = reinterpret_cast<cfxGetDictionaryFunction>(::dlsym(library, "cfxGetDictionary"));
    void* out = nullptr;
    if (entry == nullptr) {
      status = Fail(argv[1], "no cfxGetDictionary");
    } else if (entry(&out) != 0 || out == nullptr) {
      status = Fail(argv[1], "cfxGetDictionary failed");
    } else {
      long classes = 0;
      for (const cfxDictionaryClass* const* c = static_cast<const cfxDataDictionary*>(out)->classes; *c != nullptr; ++c)
        ++classes;
      if (classes != std::strtol(argv[3], nullptr, 10)) status = Fail(argv[1], "another number of classes");
      std::printf("%s: %ld classes\n", argv[1], classes);
    }
  }
  ::dlclose(library);
  return status;
}
