/*
 * Sets up the expert catalogue for the tests: it writes a registry file into a temporary
 * directory, has the real registrar read it once, and keeps that registrar for the rest of the
 * process. ExpertRegistrar sits on top and forwards to it, changing or hiding records on their way
 * back, so a test can vary what is registered without touching the shared file. ExpertLibrary
 * opens one copy of the expert library and gives access to its control, and the mapping count
 * shows whether such a copy is still loaded.
 */
#include "tests/source/Servers/In/Orb/experts/ExpertCatalogue.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "source/Common/cfxGuidText.h"
#include "source/Common/cfxMemory.h"
#include "source/Servers/In/Orb/experts/CcfxCfgComponent.h"
#include "source/Utilities/cfxRegistrar.h"
#include "tests/common/TestDir.h"
#include "tests/source/Servers/In/Orb/classmap/RegistrarStubs.h"
#include "tests/source/Servers/In/Orb/storage/StorageFixture.h"
#include "zk/qal/String.h"

namespace cfxtest {

// The temporary lives until the end of the full expression, by which time its characters have been
// copied into the returned string.
std::string GuidString(const GUID& id) { return zk::qal::ANSIString(cfxGuidToBracedString(id)).c_str(); }

std::string ExpertLibraryPath() { return CFX_TEST_EXPERT; }
std::string NoEntryLibraryPath() { return CFX_TEST_EXPERT_NOENTRY; }

// The loader treats a separate file as a separate library, so the copy has static data and a
// control of its own, apart from the library the catalogue names.
std::string CopyOfExpertLibrary(const std::string& name) {
  const std::string path = TestDir() + "/experts/" + name;
  std::filesystem::create_directories(TestDir() + "/experts");
  std::filesystem::copy_file(ExpertLibraryPath(), path, std::filesystem::copy_options::overwrite_existing);
  return path;
}

int Mappings(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int found = 0;
  bool previous = false;
  // One mapping of a file shows as several adjacent segments: count the runs.
  while (std::getline(maps, line)) {
    // The path stands last on a line of the maps file, so the end of the line is compared. Four
    // adjacent segments of one file count as 1; a line of another file between them makes it 2.
    const bool match = line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0;
    if (match && !previous) ++found;
    previous = match;
  }
  return found;
}

// Holds the library open for its own lifetime, which keeps the control pointer valid. If the
// process has already loaded this path, dlopen returns the same instance, so Reset clears what an
// earlier user scripted.
ExpertLibrary::ExpertLibrary(const std::string& path) : path_(path) {
  handle_ = ::dlopen(path.c_str(), RTLD_NOW);
  if (handle_ == nullptr) {
    ADD_FAILURE() << "cannot load " << path << ": " << ::dlerror();
    // A recorded failure does not stop a constructor, and every later use would go through a null
    // control.
    std::abort();
  }
  control_ = reinterpret_cast<expertscript::ControlFunction>(::dlsym(handle_, expertscript::kControlEntry))();
  control_->Reset();
}

// Gives up this handle only; the library stays mapped while another handle to it is open. The
// control must not be used afterwards.
ExpertLibrary::~ExpertLibrary() { ::dlclose(handle_); }

// The denial comes first so that it wins over the real registrar's answer. The interfaces this
// class implements return the layer itself, which keeps later calls passing through its changes;
// the remaining ones come straight from the real registrar.
HRESULT ExpertRegistrar::QueryInterface(REFIID iid, void** out) {
  if (!dynamic && cfxIsEqualGuid(iid, IID_IcfxDynamicRegistrar)) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  if (cfxIsEqualGuid(iid, IID_IUnknown) || cfxIsEqualGuid(iid, IID_IcfxRegistrar)) {
    *out = static_cast<IcfxRegistrar*>(this);
    AddRef();
    return S_OK;
  }
  if (cfxIsEqualGuid(iid, IID_IcfxDynamicRegistrar)) {
    IUnknown* real = nullptr;
    // Only the answer matters here: the layer offers the dynamic interface just when the real
    // registrar has it, then drops that pointer and returns itself.
    const HRESULT result = real_->QueryInterface(iid, reinterpret_cast<void**>(&real));
    if (FAILED(result)) return result;
    real->Release();
    *out = static_cast<IcfxDynamicRegistrar*>(this);
    AddRef();
    return S_OK;
  }
  return real_->QueryInterface(iid, out);
}

HRESULT ExpertRegistrar::GetComponentsForBindingClass(uint32_t type, GUID bindingClass, uint32_t* count,
                                                      GUID** components) {
  // Hidden experts look like a registry that has none: success with an empty list, not an error.
  if (type == kCfxResourceExpertComponent && !resourceExperts) {
    *count = 0;
    *components = nullptr;
    return S_OK;
  }
  IcfxDynamicRegistrar* real = nullptr;
  HRESULT result = real_->QueryInterface(IID_IcfxDynamicRegistrar, reinterpret_cast<void**>(&real));
  if (FAILED(result)) return result;
  result = real->GetComponentsForBindingClass(type, bindingClass, count, components);
  real->Release();
  return result;
}

HRESULT ExpertRegistrar::EnumComponents(uint32_t type, IcfxEnumComponent** out) {
  if (type == kCfxResourceExpertComponent && !resourceExperts) {
    *out = new ComponentList(0, nullptr);
    return S_OK;
  }
  return real_->EnumComponents(type, out);
}

HRESULT ExpertRegistrar::GetComponent(cfxID id, cfxComponent2* record) {
  // Counted before the lookup, so failed ones are included.
  ++lookups;
  const HRESULT result = real_->GetComponent(id, record);
  // The type is known only from the record, so hiding has to follow a successful lookup. The
  // strings are already allocated by then; the component takes them over to free them, and the
  // record is blanked so that the caller is not left with pointers to freed memory.
  if (SUCCEEDED(result) && record->type == kCfxResourceExpertComponent && !resourceExperts) {
    const CcfxCfgComponent adopted(*record);  // frees what the record holds
    *record = cfxComponent2{};
    return E_FAIL;
  }
  const auto found = words.find(id);
  if (SUCCEEDED(result) && found != words.end()) {
    // The skip word is written for either kind of expert, whereas notify and shared go only into
    // object experts' records. An entry that sets just one field writes 0 for the others.
    record->reserved48 = found->second.skip;
    if (record->type == kCfxObjectExpertComponent) {
      record->schemaVersion = found->second.notify;
      record->word56 = found->second.shared;
    }
  }
  const auto version = versions.find(id);
  // Applied last, so for an object expert listed in both maps this value replaces the notify word.
  if (SUCCEEDED(result) && version != versions.end()) record->schemaVersion = version->second;
  return result;
}

namespace {

struct Entry {
  GUID id;
  std::string file;
  bool resource;
  std::vector<GUID> bindings;
};

// The catalogue's directory: the program's own, beside its tests' directories
// (it outlives each test), removed when the program that made it ends. A
// program a test exec'd (which may be killed) makes it in that test's
// directory instead, which the test removes.
std::string CatalogueDirectory() {
  // Static because the exit handler below captures nothing and still needs the path and the
  // process ID after this function has returned.
  static std::string made;
  static pid_t maker = 0;
  const std::string base = SharesTestDir() ? TestDir() : std::string(std::getenv("CFX_TEST_ROOT"));
  std::string pattern = base + "/cfx-experts-XXXXXX";
  // mkdtemp replaces the six X characters in place, so pattern holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot make the catalogue's directory: " << std::strerror(errno);
    std::abort();
  }
  if (SharesTestDir()) return pattern;
  made = pattern;
  maker = ::getpid();
  // A forked child inherits this handler together with the statics. Comparing process IDs keeps
  // its exit from deleting the directory its parent still uses.
  std::atexit([] {
    std::error_code ignored;
    if (::getpid() == maker) std::filesystem::remove_all(made, ignored);
  });
  return made;
}

}  // namespace

// The catalogue's registry in a directory of its own, and the process's registrar
// over it.
IcfxRegistrar* CatalogueRegistrar() {
  // Initialising a static runs the lambda once, even with several threads calling, and the outcome
  // is kept: after a failure every later call returns null as well.
  static IcfxRegistrar* registrar = [] {
    using namespace catalogue;
    const std::string root = CatalogueDirectory();
    const std::string install = root + "/install/";
    const std::string registry = root + "/cfx.cfr";
    std::filesystem::create_directories(install + "DataDictionaries");
    std::filesystem::create_directories(install + "Experts");
    const std::string lib = ExpertLibraryPath();
    const Entry entries[] = {
        {kPlain, lib, true, {}},
        {kPciBus, lib, true, {CoreClassGuid(kPCIBusID)}},
        {kBus, lib, true, {CoreClassGuid(26)}},
        {kDisplayed, lib, true, {CoreClassGuid(kDisplayedID)}},
        {kDeviceA, lib, true, {CoreClassGuid(kDeviceID)}},
        {kDeviceB, lib, true, {CoreClassGuid(kDeviceID)}},
        {kMissingFile, root + "/libmissing.so", true, {}},
        {kNoEntry, NoEntryLibraryPath(), true, {}},
        {kDirectA, lib, true, {kLoose, kRunWithoutCommit}},
        {kDirectB, lib, true, {kLoose, kRunWithoutCommit}},
        {kObjectPciBus, lib, false, {CoreClassGuid(kPCIBusID)}},
        {kObjectDeviceA, lib, false, {CoreClassGuid(kDeviceID)}},
        {kObjectDeviceB, lib, false, {CoreClassGuid(kDeviceID)}},
        {kObjectNamed, lib, false, {}},
        {kObjectDisplayed, lib, false, {CoreClassGuid(kDisplayedID)}},
        {kObjectOther, lib, false, {}},
    };
    std::string text = "[TESSELComponents]\n";
    // The list of section names comes first, with lines such as e0 = "e0"; the loop after it
    // writes the section each name refers to.
    for (size_t i = 0; i < std::size(entries); ++i) text += "e" + std::to_string(i) + " = \"e" + std::to_string(i) + "\"\n";
    for (size_t i = 0; i < std::size(entries); ++i) {
      const Entry& e = entries[i];
      text += "[e" + std::to_string(i) + "]\nIdentifier = \"" + GuidString(e.id) + "\"\nFileName = \"" + e.file + "\"\n";
      if (e.resource) text += "PnP = \"usb\"\n";
      if (!e.bindings.empty()) {
        // The value is the component's own ID, the number of bindings and then each binding,
        // joined by colons. For kDirectA that is its ID, 2, kLoose and kRunWithoutCommit.
        text += "BINDING_CLASSES = \"" + GuidString(e.id) + ":" + std::to_string(e.bindings.size());
        for (const GUID& b : e.bindings) text += ":" + GuidString(b);
        text += "\"\n";
      }
    }
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // registrar reads it.
    std::ofstream(registry) << text;
    IcfxRegistrar* made = nullptr;
    const zk::qal::String wideRegistry(registry.c_str());
    const zk::qal::String wideInstall(install.c_str());
    if (cfxGetRegistrar2(wideRegistry.c_str(), wideInstall.c_str(), &made) != S_OK) made = nullptr;
    return made;
  }();
  return registrar;
}

}  // namespace cfxtest
