#pragma once
// CcfxLinuxRegistrar: the process's component registrar. Library-internal;
// callers reach it through cfxGetRegistrar and its interfaces.
//
// It is made over a registry file and an installation directory: under the
// registry's named lock it opens the registry, writes the first-run entries
// (configuration file, schema version 0, the core data dictionary), merges the
// installation's fragments and loads every registered component into its map.
// After that the map only changes by registrations of components it already
// holds. It keeps the registry as last read: a getter reads the file again
// only when it changed since; every change (the setters, the writers, the
// fragment-flag reset) takes the registry's lock for itself, reads the file
// again when it changed, and saves at once, so registrars of several
// processes can live at once. A user who may not write the registry (its
// private lock file keeps others out) gets a registrar that reads it: the
// first-run entries and the fragments are merged in memory only, and every
// change answers E_ACCESSDENIED.
//
// Lock order: the registrar's lock_ (guarding the component map, the binding
// maps, the file map and the registry as read, and held across each registry
// write) before the registry's lock.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "source/Common/CcfxBindingClasses.h"
#include "source/Common/IcfxRegistrar.h"
#include "source/Utilities/CcfxComponent.h"
#include "zk/qal/AtomicInteger.h"
#include "zk/qal/String.h"

namespace cfx::utils {
class RegistryFile;
class ValidatedIni;
}

class CcfxLinuxRegistrar final : public IcfxRegistrar2 {
 public:
  // A registrar over the files, with one reference. S_OK; S_FALSE when the
  // registry's digest side file was damaged (the registry was quarantined and
  // the registrar holds no component until the next process); E_FAIL when the
  // registry cannot be opened at all; E_OUTOFMEMORY.
  static HRESULT Create(const wchar_t* registryPath, const wchar_t* installDirectory, CcfxLinuxRegistrar** out);

  HRESULT QueryInterface(REFIID iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  HRESULT GetConfigFile(wchar_t** path) override;
  HRESULT SetConfigFile(const wchar_t* path) override;
  HRESULT Reserved5() override { return E_FAIL; }
  HRESULT Reserved6() override { return E_FAIL; }
  HRESULT GetSchemaVersion(uint32_t* version) override;
  HRESULT SetSchemaVersion(uint32_t version) override;
  HRESULT RegisterComponent(const cfxComponent2* component) override;
  HRESULT UnregisterComponent() override { return E_FAIL; }
  HRESULT GetComponent(cfxID id, cfxComponent2* record) override;
  HRESULT EnumComponents(uint32_t type, IcfxEnumComponent** out) override;
  HRESULT GetCacheSize(uint32_t* bytes) override;
  HRESULT SetCacheSize(uint32_t bytes) override;
  HRESULT Reserved15() override { return E_FAIL; }
  HRESULT Reserved16() override { return E_FAIL; }
  HRESULT Reserved17() override { return E_FAIL; }
  HRESULT Reserved18() override { return E_FAIL; }

  // The extension interfaces' operations.
  HRESULT ResetFragmentFlags();
  HRESULT GetComponentsForBindingClass(uint32_t type, GUID bindingClass, uint32_t* count, GUID** components);
  HRESULT ListPreviousDictionaries(uint32_t* count, wchar_t*** paths);
  HRESULT RemovePreviousDictionaries(const cfxStartupOptions* options);

  // For the enumerator: the component GUIDs in GUID order, and a deep copy of
  // one component when it is still there and of the type.
  std::vector<GUID> Snapshot();
  HRESULT CopyComponent(const GUID& id, uint32_t type, cfxComponent2& record);

 private:
  template <class Interface>
  class Extension : public Interface {
   public:
    explicit Extension(CcfxLinuxRegistrar& owner) : owner_(owner) {}
    HRESULT QueryInterface(REFIID iid, void** out) override { return owner_.QueryInterface(iid, out); }
    uint32_t AddRef() override { return owner_.AddRef(); }
    uint32_t Release() override { return owner_.Release(); }

   protected:
    CcfxLinuxRegistrar& owner_;
  };
  class PharlapEx final : public Extension<IcfxPharlapRegistrarEx> {
   public:
    using Extension::Extension;
    HRESULT ResetFragmentFlags() override { return owner_.ResetFragmentFlags(); }
  };
  class Dynamic final : public Extension<IcfxDynamicRegistrar> {
   public:
    using Extension::Extension;
    HRESULT GetComponentsForBindingClass(uint32_t type, GUID bindingClass, uint32_t* count,
                                         GUID** components) override {
      return owner_.GetComponentsForBindingClass(type, bindingClass, count, components);
    }
  };
  class Downgrade final : public Extension<IcfxDowngradeRegistrar> {
   public:
    using Extension::Extension;
    HRESULT ListPreviousDictionaries(void*, uint32_t* count, wchar_t*** paths) override {
      return owner_.ListPreviousDictionaries(count, paths);
    }
    HRESULT RemovePreviousDictionaries(const cfxStartupOptions* options) override {
      return owner_.RemovePreviousDictionaries(options);
    }
  };

  CcfxLinuxRegistrar(const wchar_t* registryPath, const wchar_t* installDirectory);
  ~CcfxLinuxRegistrar();

  HRESULT Load();
  void AddComponent(std::unique_ptr<CcfxComponent> component);
  // The BINDING_CLASSES texts of the registry's components, joined by ':' per
  // library file-name part (lower case); nothing for a text of 1024 bytes or more.
  using BindingTexts = std::map<std::string, std::optional<std::string>>;
  static BindingTexts ReadBindingTexts(cfx::utils::RegistryFile& file);
  void LoadBindingClasses(const BindingTexts& texts, const cfxComponent2& record);
  std::string BindingClassesText(const cfxComponent2& record);
  void UpdateLoaded(const cfxComponent2& written);

  zk::qal::AtomicInteger references_{0};
  std::unique_ptr<cfx::utils::ValidatedIni> registry_;
  std::string install_;  // with a trailing '/', or empty
  std::recursive_mutex lock_;
  std::map<GUID, std::unique_ptr<CcfxComponent>, cfxGuidLess> components_;
  BindingClassesMap resourceExperts_;
  BindingClassesMap objectExperts_;
  std::map<std::wstring, std::unique_ptr<CcfxBindingClasses>> bindingSets_;
  PharlapEx pharlapEx_{*this};
  Dynamic dynamic_{*this};
  Downgrade downgrade_{*this};
};

// The enumerator of one component type over a snapshot of the registrar's map.
class CcfxEnumComponentRegistrar final : public IcfxEnumComponent {
 public:
  CcfxEnumComponentRegistrar(CcfxLinuxRegistrar& registrar, uint32_t type, std::vector<GUID> snapshot);

  HRESULT QueryInterface(REFIID iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  HRESULT Next(uint32_t count, cfxComponent2* records, uint32_t* fetched) override;
  HRESULT Skip(uint32_t) override { return E_NOTIMPL; }
  HRESULT Reset() override;
  HRESULT Clone(IcfxEnumComponent**) override { return E_NOTIMPL; }

 private:
  ~CcfxEnumComponentRegistrar();

  zk::qal::AtomicInteger references_{0};
  CcfxLinuxRegistrar& registrar_;
  uint32_t type_;
  std::vector<GUID> snapshot_;
  size_t cursor_ = 0;
};
