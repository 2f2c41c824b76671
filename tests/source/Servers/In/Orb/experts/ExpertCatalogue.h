#pragma once
// The catalogue of experts the tests share: the test expert library (built in the
// test tree) registered by absolute path in a registry of the test program's own,
// read once by the real registrar, and a thin layer over that registrar that can
// hide its dynamic interface and set the record words the registry files cannot
// (skip, notify, shared). A configuration made over the layer hands out smart
// objects for the classes the catalogue's object experts claim.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "source/Common/IcfxRegistrar.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"
#include "tests/source/Servers/In/Orb/experts/TestExpertControl.h"

namespace cfxtest {


// Component GUIDs outside the catalogue, and their text.
inline GUID ExpertID(uint32_t n) { return GUID{0xe0e10000 + n, 0x0e0e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}}; }
std::string GuidString(const GUID& id);

// The catalogue every test of the program shares: one registry, read once by
// the process's registrar (which lives until the process ends). Components
// are scripted per test through the library's control.
namespace catalogue {
// Resource experts.
inline constexpr GUID kPlain = {0xe0e00001, 0x0e0e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};        // no binding
inline constexpr GUID kPciBus = {0xe0e00002, 0x0e0e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};       // PCI bus class
inline constexpr GUID kBus = {0xe0e00003, 0x0e0e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};          // bus class
inline constexpr GUID kDisplayed = {0xe0e00004, 0x0e0e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};    // Displayed: never found
inline constexpr GUID kDeviceA = {0xe0e00005, 0x0e0e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};      // device class
inline constexpr GUID kDeviceB = {0xe0e00006, 0x0e0e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};      // device class too
inline constexpr GUID kMissingFile = {0xe0e00007, 0x0e0e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};
inline constexpr GUID kNoEntry = {0xe0e00008, 0x0e0e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};
inline constexpr GUID kDirectA = {0xe0e00009, 0x0e0e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};      // bound to kLoose
inline constexpr GUID kDirectB = {0xe0e0000a, 0x0e0e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};      // bound to kLoose too
// Object experts.
inline constexpr GUID kObjectPciBus = {0xe0e00011, 0x0e0e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};   // the PCI bus's one
inline constexpr GUID kObjectDeviceA = {0xe0e00012, 0x0e0e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};  // two for devices:
inline constexpr GUID kObjectDeviceB = {0xe0e00013, 0x0e0e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};  // none is used
inline constexpr GUID kObjectNamed = {0xe0e00014, 0x0e0e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};    // named by objects
inline constexpr GUID kObjectDisplayed = {0xe0e00015, 0x0e0e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};
inline constexpr GUID kObjectOther = {0xe0e00016, 0x0e0e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};    // named by objects
// Not components: an ID bound directly, and a component nobody registered.
inline constexpr GUID kLoose = {0xe0e000f0, 0x0e0e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};
inline constexpr GUID kUnregistered = {0xe0e000f1, 0x0e0e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};
// The ID of an expert run that leaves the experts' changes pending; bound to
// kDirectA and kDirectB, as an installation binds it to the experts it wants.
inline constexpr GUID kRunWithoutCommit = {0xa613d960, 0x048f, 0x4055, {0x8e, 0x32, 0x29, 0xd7, 0xa8, 0x71, 0xdc, 0x1b}};
}  // namespace catalogue

// The record words a registry file cannot hold.
struct ExpertWords {
  uint32_t skip = 0;     // resource experts
  uint32_t notify = 0;   // object experts
  uint32_t shared = 0;
};

// Forwards to the process's registrar; patches the words of chosen components,
// can deny the dynamic interface and can hide every resource expert.
class ExpertRegistrar final : public IcfxRegistrar, public IcfxDynamicRegistrar {
 public:
  explicit ExpertRegistrar(IcfxRegistrar* real) : real_(real) {}
  HRESULT QueryInterface(REFIID iid, void** out) override;
  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }
  HRESULT GetConfigFile(wchar_t** path) override { return real_->GetConfigFile(path); }
  HRESULT SetConfigFile(const wchar_t* path) override { return real_->SetConfigFile(path); }
  HRESULT Reserved5() override { return E_FAIL; }
  HRESULT Reserved6() override { return E_FAIL; }
  HRESULT GetSchemaVersion(uint32_t* version) override { return real_->GetSchemaVersion(version); }
  HRESULT SetSchemaVersion(uint32_t version) override { return real_->SetSchemaVersion(version); }
  HRESULT RegisterComponent(const cfxComponent2* component) override { return real_->RegisterComponent(component); }
  HRESULT UnregisterComponent() override { return E_FAIL; }
  HRESULT GetComponent(cfxID id, cfxComponent2* record) override;
  HRESULT EnumComponents(uint32_t type, IcfxEnumComponent** out) override;
  HRESULT GetComponentsForBindingClass(uint32_t type, GUID bindingClass, uint32_t* count, GUID** components) override;

  std::map<GUID, ExpertWords, cfxIDLess> words;
  std::map<GUID, uint32_t, cfxIDLess> versions;  // schema versions in place of the registry's
  bool dynamic = true;
  // Off: a registry without resource experts (not listed, found or bound).
  bool resourceExperts = true;
  std::atomic<int> refs{1};
  std::atomic<int> lookups{0};  // GetComponent calls

 private:
  IcfxRegistrar* real_;
};

// The control of one loaded copy of the test expert library, held open.
class ExpertLibrary {
 public:
  explicit ExpertLibrary(const std::string& path);
  ~ExpertLibrary();
  expertscript::Control& control() { return *control_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  void* handle_ = nullptr;
  expertscript::Control* control_ = nullptr;
};

// The test library built with both entry points, and without them.
std::string ExpertLibraryPath();
std::string NoEntryLibraryPath();
// A copy of the library under another name in the test's directory.
std::string CopyOfExpertLibrary(const std::string& name);
// How many mappings of the process name the file.
int Mappings(const std::string& path);

// The process's registrar over the catalogue's registry (made by the first caller,
// alive until the process ends); null when it cannot be made.
IcfxRegistrar* CatalogueRegistrar();

}  // namespace cfxtest
