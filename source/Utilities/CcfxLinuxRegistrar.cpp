/*
 * Keeps a component registry in two forms: the file behind registry_ and the records loaded from
 * it into components_. Loading fills in first entries, merges fragments, then turns each readable
 * component section into a record and collects the binding classes of the experts. Component
 * queries answer from memory, while configuration values are read from the file after a refresh.
 * Writers take lock_, then the registry's lock, change the document and commit it, and touch the
 * loaded records only after the commit succeeds. Enumerators walk a snapshot of ids and hold a
 * reference to the registrar they came from.
 */
#include "source/Utilities/CcfxLinuxRegistrar.h"

#include <unistd.h>

#include <cstring>
#include <new>

#include "source/Common/cfxGuidText.h"
#include "source/Common/cfxLoadRegistrar.h"
#include "source/Common/cfxMemory.h"
#include "source/Utilities/cfxBoundary.h"
#include "source/Utilities/cfxFragments.h"
#include "source/Utilities/cfxRegistry.h"
#include "source/Utilities/cfxTraceFlags.h"
#include "source/Utilities/cfxValidatedIni.h"
#include "support/CcfIniDocument.h"
#include "support/CfxStoreFiles.h"
#include "zk/qal/osdep/Directories.h"

using zk::qal::ANSIString;
using zk::qal::String;
using namespace cfx::utils;

namespace {

const GUID kCoreDictionaryId = {0x790f6a90, 0xe0d8, 0x11d3, {0xaa, 0x15, 0x00, 0x50, 0x04, 0xd1, 0x31, 0xee}};

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Makes the folder and its missing parents; false when it cannot be had.
bool EnsureDirectory(const std::string& directory) {
  return SUCCEEDED(cfxMakeStoreDirectory(String(directory.c_str())));
}

// The "Last" folder (appdata + "/cfx/DataDictionaries/Last/"), made when
// missing; empty when it cannot be had.
std::string LastFolder() {
  String appData = zk::qal::osdep::GetPublicAppDataDirectory();
  // Tested before the path is built, so that a missing base never turns into a folder under the
  // root.
  if (appData.empty()) return std::string();
  std::string folder = Narrow(appData.c_str());
  if (folder.back() != '/') folder += '/';
  folder += "cfx/DataDictionaries/Last/";
  return EnsureDirectory(folder) ? folder : std::string();
}

// Holds the registry's lock from lockAndRefresh() to the end of the scope.
class LockedRegistry {
 public:
  // Members are initialised in declaration order, so registry_ is bound before the lock result is
  // stored. The result must be checked before the registry is changed: construction does not throw
  // or stop the caller when the lock is refused.
  explicit LockedRegistry(ValidatedIni& registry) : registry_(registry), result_(registry.lockAndRefresh()) {}
  ~LockedRegistry() { registry_.unlock(); }
  LockedRegistry(const LockedRegistry&) = delete;
  LockedRegistry& operator=(const LockedRegistry&) = delete;
  // S_OK, E_ACCESSDENIED for a user who may not write it, else E_FAIL.
  HRESULT result() const { return result_ == S_OK || result_ == E_ACCESSDENIED ? result_ : E_FAIL; }

 private:
  ValidatedIni& registry_;
  HRESULT result_;
};

// The core data dictionary's record, its strings owned by the caller.
bool CoreDictionary(const std::string& install, cfxComponent2& record) {
  // Starts from a record whose strings are all null, so the caller can free it whole even when
  // only some of the copies below were made.
  record = cfxEmptyComponent();
  record.version = 2;
  record.type = kCfxDataDictionaryComponent;
  record.id = kCoreDictionaryId;
  // With install "/opt/cfx/" the recorded file becomes "/opt/cfx/DataDictionaries/libcfxdd.so";
  // with an empty install it stays the bare "libcfxdd.so". The path is recorded whether or not the
  // folder could be made.
  std::string file = "libcfxdd.so";
  if (!install.empty()) {
    const std::string folder = install + "DataDictionaries/";
    EnsureDirectory(folder);
    file = folder + file;
  }
  record.name = cfxCopyString(L"cfxdd");
  record.fileName = cfxCopyString(String(file.c_str()).c_str());
  record.prefix = cfxCopyString(L"cf");
  return record.name != nullptr && record.fileName != nullptr && record.prefix != nullptr;
}

}  // namespace

CcfxLinuxRegistrar::CcfxLinuxRegistrar(const wchar_t* registryPath, const wchar_t* installDirectory)
    : registry_(std::make_unique<ValidatedIni>(String(registryPath), true)) {
  install_ = Narrow(installDirectory);
  // Later code appends to install_ directly and relies on this final '/'. An empty directory stays
  // empty rather than becoming "/", which would name the root.
  if (!install_.empty() && install_.back() != '/') install_ += '/';
}

HRESULT CcfxLinuxRegistrar::Create(const wchar_t* registryPath, const wchar_t* installDirectory,
                                   CcfxLinuxRegistrar** out) {
  *out = nullptr;
  CcfxLinuxRegistrar* made = new (std::nothrow) CcfxLinuxRegistrar(registryPath, installDirectory);
  if (made == nullptr) return E_OUTOFMEMORY;
  // The reference is taken before loading, so one Release on any failing path destroys the
  // half-loaded object. On success the same reference passes to the caller.
  made->AddRef();
  HRESULT loaded = E_FAIL;
  try {
    loaded = made->Load();
  } catch (...) {
    made->Release();
    // Exceptions from loading are passed on after the cleanup, so the caller of Create has to be
    // ready for them.
    throw;
  }
  if (FAILED(loaded)) {
    made->Release();
    return loaded;
  }
  *out = made;
  // May be S_FALSE as well as S_OK: a registrar left empty by a damaged side file is still handed
  // out, and the code tells the caller so.
  return loaded;
}

CcfxLinuxRegistrar::~CcfxLinuxRegistrar() = default;

HRESULT CcfxLinuxRegistrar::Load() {
  // AddComponent and LoadBindingClasses take lock_ again on this thread while it is held here, so
  // lock_ has to be a recursive mutex.
  const std::lock_guard hold(lock_);
  HRESULT opened = registry_->lockAndRead();
  // A user who may not write the registry reads it, and makes the first-run
  // entries and the fragments' components in memory only.
  const bool writer = opened != E_ACCESSDENIED;
  if (!writer) opened = registry_->read(false);
  if (!registry_->hasDocument()) return FAILED(opened) ? opened : E_FAIL;
  if (opened != S_OK) {
    // A damaged side file: quarantined; the registrar stays empty.
    registry_->unlock();
    return S_FALSE;
  }
  RegistryFile file(*registry_);
  if (FAILED(cfx::utils::SetConfigFile(file, "config3.cfx")))
    RegistryTrace("Warning: the configuration file cannot be stored in the registry");
  SetNumber(file, kSchemaVersionKey, 0, true);
  cfxComponent2 core;
  // The record is only a carrier for writing the section. It is freed right after, and the loop
  // below reads the dictionary back from the document like any other component.
  const bool made = CoreDictionary(install_, core);
  const HRESULT written = made ? WriteDictionary(file, core) : E_OUTOFMEMORY;
  cfxutilsFreeComponent2(&core);
  if (FAILED(written)) RegistryTrace("Warning: the core data dictionary cannot be registered");
  // Must come before the binding texts and the section loop, both of which read the document and
  // would otherwise miss what the fragments add.
  MergeFragments(file, install_);

  const BindingTexts texts = ReadBindingTexts(file);
  for (const std::string& name : KeyNames(file.ini(), kComponentsSection)) {
    cfxComponent2 record;
    // A section that cannot be loaded is passed over, so one bad entry does not keep the other
    // components from loading.
    if (LoadSection(file, install_, name, record) != S_OK) continue;
    // The holder adopts the strings of the record, so nothing here frees them. The local record
    // still has its plain values, such as the type tested next.
    auto component = std::make_unique<CcfxComponent>(record);
    if (record.type != kCfxDataDictionaryComponent) LoadBindingClasses(texts, component->record());
    AddComponent(std::move(component));
  }
  if (writer) {
    // A failed save is only a warning: the records are already in memory and the registrar goes on
    // with them. The commit has to precede the unlock, so that no other writer gets in between.
    if (FAILED(file.commit())) RegistryTrace("Warning: the registry cannot be saved");
    registry_->unlock();
  }
  return S_OK;
}

void CcfxLinuxRegistrar::AddComponent(std::unique_ptr<CcfxComponent> component) {
  const std::lock_guard hold(lock_);
  // When two sections carry the same id, the later one replaces the earlier, whose holder then
  // frees its strings.
  components_[component->record().id] = std::move(component);
}

// Gathers the binding class texts by library, under the lower-case file name without its folder,
// so sections that spell the path differently still share one entry. An entry without a value
// marks a library whose texts were too long.
CcfxLinuxRegistrar::BindingTexts CcfxLinuxRegistrar::ReadBindingTexts(RegistryFile& file) {
  BindingTexts texts;
  CcfIniDocument& ini = file.ini();
  for (const std::string& name : KeyNames(ini, kComponentsSection)) {
    std::string library, text;
    if (ini.Lookup(name.c_str(), kFileNameKey, kLoaderValueSize, library) != Lookup::kFound) continue;
    const Lookup found = ini.Lookup(name.c_str(), kBindingClassesKey, kMergeValueSize, text);
    if (found == Lookup::kMissing) continue;
    const std::string key = Lower(FileNamePart(library));
    const auto known = texts.find(key);
    if (known == texts.end()) {
      // An over-long first text is entered as well, but control then falls through to the refusal
      // below, which replaces it with the empty mark.
      texts.emplace(key, text);
      if (found != Lookup::kTooLong) continue;
    } else if (!known->second.has_value()) {
      // The length test counts the joining ':' too. Texts of 100 and 50 characters give 100 + 1 +
      // 50 = 151, which must be below kMergeValueSize.
      continue;  // already refused
    } else if (found != Lookup::kTooLong && known->second->size() + 1 + text.size() < kMergeValueSize) {
      known->second->append(":").append(text);
      continue;
    }
    RegistryTrace("Warning: the binding classes of " + library + " are too long");
    // The mark stays in the map, so later sections of the same library cannot start a new, partial
    // list.
    texts[key] = std::nullopt;
  }
  return texts;
}

void CcfxLinuxRegistrar::LoadBindingClasses(const BindingTexts& texts, const cfxComponent2& record) {
  if (record.fileName == nullptr) return;
  const std::lock_guard hold(lock_);
  const std::wstring library(record.fileName);
  // Parsed sets are kept under the file name exactly as the record has it, while the texts are
  // looked up by the lower-case name without folder. Components with the same file name share one
  // parsed set, so the text is parsed just once for them.
  auto found = bindingSets_.find(library);
  if (found == bindingSets_.end()) {
    const auto text = texts.find(Lower(FileNamePart(Narrow(record.fileName))));
    if (text == texts.end() || !text->second.has_value()) return;
    found = bindingSets_.emplace(library, std::make_unique<CcfxBindingClasses>(String(text->second->c_str()))).first;
  }
  // The type picks the list the component joins, which is the same list
  // GetComponentsForBindingClass searches for that type.
  if (record.type == kCfxResourceExpertComponent) cfxAddBindingClasses(&record, *found->second, &resourceExperts_);
  else if (record.type == kCfxObjectExpertComponent) cfxAddBindingClasses(&record, *found->second, &objectExperts_);
}

HRESULT CcfxLinuxRegistrar::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // The last three interfaces are served by members of the registrar, not by the registrar itself.
  // That is why their addresses are returned, and why the one AddRef below counts on the registrar
  // that contains them.
  if (SameGuid(iid, IID_IUnknown) || SameGuid(iid, IID_IcfxRegistrar) || SameGuid(iid, IID_IcfxRegistrar2))
    *out = static_cast<IcfxRegistrar2*>(this);
  else if (SameGuid(iid, IID_IcfxPharlapRegistrarEx))
    *out = static_cast<IcfxPharlapRegistrarEx*>(&pharlapEx_);
  else if (SameGuid(iid, IID_IcfxDynamicRegistrar))
    *out = static_cast<IcfxDynamicRegistrar*>(&dynamic_);
  else if (SameGuid(iid, IID_IcfxDowngradeRegistrar))
    *out = static_cast<IcfxDowngradeRegistrar*>(&downgrade_);
  else
    return E_NOINTERFACE;
  AddRef();
  return S_OK;
}

uint32_t CcfxLinuxRegistrar::AddRef() { return static_cast<uint32_t>(references_.increment()); }

uint32_t CcfxLinuxRegistrar::Release() {
  const int32_t left = references_.decrement();
  if (left == 0) delete this;
  return static_cast<uint32_t>(left);
}

HRESULT CcfxLinuxRegistrar::GetConfigFile(wchar_t** path) {
  if (path == nullptr) return E_POINTER;
  return Guarded("HRESULT CcfxPharlapRegistrar::GetConfigFile(wchar_t**)", [&] {
    const std::lock_guard hold(lock_);
    // Readers only refresh and do not take the LockedRegistry that setters use, so they are not
    // stopped by its E_ACCESSDENIED for a user who may not write.
    if (registry_->refresh() != S_OK) return E_FAIL;
    RegistryFile file(*registry_);
    std::string value;
    const HRESULT result = cfx::utils::GetConfigFile(file, value);
    // Without a value the caller's pointer is left untouched and the lookup's own code is
    // returned, so *path must not be read on the strength of a success code alone unless it was
    // set to null before the call.
    if (value.empty()) return result;
    wchar_t* copy = cfxCopyString(String(value.c_str()).c_str());
    if (copy == nullptr) return cfxOutOfMemory("HRESULT CcfxPharlapRegistrar::GetConfigFile(wchar_t**)");
    *path = copy;
    return result;
  });
}

HRESULT CcfxLinuxRegistrar::SetConfigFile(const wchar_t* path) {
  if (path == nullptr) return E_POINTER;
  return Guarded("HRESULT CcfxPharlapRegistrar::SetConfigFile(const wchar_t*)", [&] {
    const std::lock_guard hold(lock_);
    // Destruction runs in reverse order of declaration: the registry is unlocked first, then
    // lock_. The commit in the return statement is therefore done while both are still held. The
    // other setters depend on the same order.
    const LockedRegistry locked(*registry_);
    if (FAILED(locked.result())) return locked.result();
    RegistryFile file(*registry_);
    const HRESULT result = cfx::utils::SetConfigFile(file, Narrow(path));
    return FAILED(result) ? result : file.commit();
  });
}

HRESULT CcfxLinuxRegistrar::GetSchemaVersion(uint32_t* version) {
  if (version == nullptr) return E_POINTER;
  return Guarded("HRESULT CcfxPharlapRegistrar::GetSchemaVersion(u32*)", [&] {
    const std::lock_guard hold(lock_);
    if (registry_->refresh() != S_OK) return E_FAIL;
    RegistryFile file(*registry_);
    return GetNumber(file, kSchemaVersionKey, 0, *version);
  });
}

HRESULT CcfxLinuxRegistrar::SetSchemaVersion(uint32_t version) {
  return Guarded("HRESULT CcfxPharlapRegistrar::SetSchemaVersion(u32)", [&] {
    const std::lock_guard hold(lock_);
    const LockedRegistry locked(*registry_);
    if (FAILED(locked.result())) return locked.result();
    RegistryFile file(*registry_);
    const HRESULT result = SetNumber(file, kSchemaVersionKey, version, true);
    return FAILED(result) ? result : file.commit();
  });
}

HRESULT CcfxLinuxRegistrar::GetCacheSize(uint32_t* bytes) {
  if (bytes == nullptr) return E_POINTER;
  return Guarded("HRESULT CcfxPharlapRegistrar::GetCacheSize(u32*)", [&] {
    const std::lock_guard hold(lock_);
    if (registry_->refresh() != S_OK) return E_FAIL;
    RegistryFile file(*registry_);
    return GetNumber(file, "CacheSize", kDefaultCacheSize, *bytes);
  });
}

HRESULT CcfxLinuxRegistrar::SetCacheSize(uint32_t bytes) {
  return Guarded("HRESULT CcfxPharlapRegistrar::SetCacheSize(u32)", [&] {
    const std::lock_guard hold(lock_);
    const LockedRegistry locked(*registry_);
    if (FAILED(locked.result())) return locked.result();
    RegistryFile file(*registry_);
    const HRESULT result = SetNumber(file, "CacheSize", bytes, false);
    return FAILED(result) ? result : file.commit();
  });
}

// Builds the text as the braced component id, the number of classes, then each class, all joined
// by ':'. A component with two classes gives {id}:2:{first}:{second}. The caller must hold lock_,
// since bindingSets_ is read here without taking it.
std::string CcfxLinuxRegistrar::BindingClassesText(const cfxComponent2& record) {
  if (record.fileName == nullptr) return std::string();
  const auto found = bindingSets_.find(std::wstring(record.fileName));
  if (found == bindingSets_.end()) return std::string();
  bool listed = false;
  for (const GUID& each : found->second->GetComponentVector()) listed = listed || SameGuid(each, record.id);
  // An unlisted component gives an empty text instead of its id with a count of 0.
  if (!listed) return std::string();
  const zk::qal::Vector<GUID> classes = found->second->GetBindingClasses(record.id);
  std::string text = ANSIString(cfxGuidToBracedString(record.id)).c_str();
  text += ":" + std::to_string(classes.size());
  for (const GUID& each : classes) text += ":" + std::string(ANSIString(cfxGuidToBracedString(each)).c_str());
  return text;
}

// Brings a loaded record in line with what was just committed. It reports nothing, because the
// registry is already written by then: an id that is not loaded, a changed type or a failed copy
// simply leaves memory as it was.
void CcfxLinuxRegistrar::UpdateLoaded(const cfxComponent2& written) {
  const auto found = components_.find(written.id);
  if (found == components_.end()) return;
  cfxComponent2& loaded = found->second->record();
  if (loaded.type != written.type) return;
  cfxComponent2 copy;
  if (cfxCopyComponent(written, copy) != S_OK) return;
  if (written.type != kCfxDataDictionaryComponent && copy.fileName != nullptr) {
    // A loaded expert keeps only the last part of its path, so "/opt/x/libfoo.so" is stored as
    // "libfoo.so". Dictionaries keep the name as given.
    wchar_t* part = cfxCopyString(String(FileNamePart(Narrow(copy.fileName)).c_str()).c_str());
    // Keep the older record whole rather than one without its file name.
    if (part == nullptr) {
      cfxutilsFreeComponent2(&copy);
      return;
    }
    cfxFree(copy.fileName);
    copy.fileName = part;
  }
  // Size and version stay those of the loaded record, whatever the caller put into its own.
  copy.size = loaded.size;
  copy.version = loaded.version;
  // The old strings are freed before the plain assignment, which would otherwise lose them. From
  // then on the holder owns the strings of the copy, so the copy must not be freed here.
  cfxutilsFreeComponent2(&loaded);
  loaded = copy;
}

HRESULT CcfxLinuxRegistrar::RegisterComponent(const cfxComponent2* component) {
  if (component == nullptr) return E_POINTER;
  const uint32_t type = component->type;
  if (type != kCfxDataDictionaryComponent && type != kCfxObjectExpertComponent &&
      type != kCfxResourceExpertComponent)
    return E_FAIL;
  return Guarded("HRESULT CcfxPharlapRegistrar::RegisterComponent(const cfxComponent2*)", [&] {
    const std::lock_guard hold(lock_);
    const LockedRegistry locked(*registry_);
    if (FAILED(locked.result())) return locked.result();
    RegistryFile file(*registry_);
    HRESULT result = type == kCfxDataDictionaryComponent ? WriteDictionary(file, *component)
                                                         : WriteExpert(file, *component, BindingClassesText(*component));
    // Memory follows the file: after a failed write or commit the loaded record is not changed.
    if (SUCCEEDED(result)) result = file.commit();
    if (SUCCEEDED(result)) UpdateLoaded(*component);
    return result;
  });
}

HRESULT CcfxLinuxRegistrar::GetComponent(cfxID id, cfxComponent2* record) {
  if (record == nullptr) return E_POINTER;
  const std::lock_guard hold(lock_);
  const auto found = components_.find(id);
  if (found == components_.end()) return E_INVALIDARG;
  // The strings in the caller's record are fresh duplicates, so they stay valid when the loaded
  // record is replaced later, and the caller has to free them.
  return cfxCopyComponent(found->second->record(), *record) == S_OK
             ? S_OK
             : cfxOutOfMemory("HRESULT CcfxPharlapRegistrar::GetComponent(cfxID, cfxComponent2*)");
}

std::vector<GUID> CcfxLinuxRegistrar::Snapshot() {
  const std::lock_guard hold(lock_);
  std::vector<GUID> ids;
  ids.reserve(components_.size());
  for (const auto& entry : components_) ids.push_back(entry.first);
  return ids;
}

// S_FALSE, with the record untouched, tells the enumerator to pass over an id that is gone or has
// another type. The record is copied under the lock, so the caller never sees one that is half
// replaced.
HRESULT CcfxLinuxRegistrar::CopyComponent(const GUID& id, uint32_t type, cfxComponent2& record) {
  const std::lock_guard hold(lock_);
  const auto found = components_.find(id);
  if (found == components_.end() || found->second->record().type != type) return S_FALSE;
  return cfxCopyComponent(found->second->record(), record);
}

HRESULT CcfxLinuxRegistrar::EnumComponents(uint32_t type, IcfxEnumComponent** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  return Guarded("HRESULT CcfxPharlapRegistrar::EnumComponents(u32, IcfxEnumComponent**)", [&] {
    // The snapshot holds the ids of every type; the enumerator filters by type as it goes.
    // QueryInterface then takes the reference that the caller receives.
    auto* made = new CcfxEnumComponentRegistrar(*this, type, Snapshot());
    return made->QueryInterface(IID_IcfxEnumComponent, reinterpret_cast<void**>(out));
  });
}

HRESULT CcfxLinuxRegistrar::ResetFragmentFlags() {
  return Guarded("HRESULT CcfxPharlapRegistrar::ResetFragmentFlags()", [&] {
    const std::lock_guard hold(lock_);
    const LockedRegistry locked(*registry_);
    if (FAILED(locked.result())) return locked.result();
    RegistryFile file(*registry_);
    // When no flag needed changing there is nothing to save, so the commit is skipped.
    if (!cfx::utils::ResetFragmentFlags(file)) return S_OK;
    const HRESULT result = file.commit();
    if (SUCCEEDED(result)) {
      for (auto& entry : components_) {
        cfxComponent2& record = entry.second->record();
        if (record.type == kCfxDataDictionaryComponent) record.fragmentRegistered = 0;
      }
    }
    return result;
  });
}

HRESULT CcfxLinuxRegistrar::GetComponentsForBindingClass(uint32_t type, GUID bindingClass, uint32_t* count,
                                                         GUID** components) {
  if (count == nullptr || components == nullptr) return E_POINTER;
  *count = 0;
  *components = nullptr;
  // Data dictionaries have no binding class list, so their type is refused like an unknown one,
  // with both outputs already cleared.
  if (type != kCfxObjectExpertComponent && type != kCfxResourceExpertComponent) return CFX_E_TYPEMISMATCH;
  const std::lock_guard hold(lock_);
  return cfxGetComponentsForBindingClass(
      bindingClass, count, type == kCfxResourceExpertComponent ? &resourceExperts_ : &objectExperts_, components);
}

HRESULT CcfxLinuxRegistrar::ListPreviousDictionaries(uint32_t* count, wchar_t*** paths) {
  if (count == nullptr || paths == nullptr) return S_OK;
  return Guarded("HRESULT CcfxPharlapRegistrar::ListPreviousDictionaries(void*, u32*, wchar_t***)", [&] {
    const std::string folder = LastFolder();
    if (folder.empty()) return E_FAIL;
    zk::qal::StringVector found;
    const HRESULT listed = cfxFindFiles(String(folder.c_str()), String(L"so"), &found);
    if (FAILED(listed)) return listed;
    // With no files only the count is set; *paths keeps its old value, so callers must look at the
    // count first.
    if (found.empty()) {
      *count = 0;
      return S_OK;
    }
    // One block holds the pointers and each path has a block of its own, so the caller frees every
    // path and then the array, as the failure branch below does.
    auto** array = static_cast<wchar_t**>(cfxAlloc(static_cast<int32_t>(found.size() * sizeof(wchar_t*))));
    if (array == nullptr) return cfxOutOfMemory("HRESULT CcfxPharlapRegistrar::ListPreviousDictionaries");
    for (uint32_t i = 0; i < found.size(); ++i) {
      const HRESULT copied = cfxDuplicateString2(found[i].c_str(), &array[i]);
      if (FAILED(copied)) {
        // The caller gets all the paths or none, never a list with holes.
        for (uint32_t made = 0; made < i; ++made) cfxFree(array[made]);
        cfxFree(array);
        return copied;
      }
    }
    *count = found.size();
    *paths = array;
    return S_OK;
  });
}

HRESULT CcfxLinuxRegistrar::RemovePreviousDictionaries(const cfxStartupOptions* options) {
  // Tested before the folder is looked up, so a refused call deletes nothing.
  if (options != nullptr && (options->flags & CFX_STARTUP_CHECKSCHEMA) != 0) {
    Trace("CcfxPharlapRegistrar", 1, __LINE__,
          "Error: Portcfg options specified for pharlap registrar remove previous dictionaries.");
    return E_FAIL;
  }
  return Guarded("HRESULT CcfxPharlapRegistrar::RemovePreviousDictionaries(const cfxStartupOptions*)", [&] {
    const std::string folder = LastFolder();
    if (folder.empty()) return E_FAIL;
    zk::qal::StringVector found;
    const HRESULT listed = cfxFindFiles(String(folder.c_str()), String(L"so"), &found);
    if (FAILED(listed)) return listed;
    HRESULT result = S_OK;
    for (const String& each : found) {
      // One failed deletion does not stop the loop: the remaining libraries are still removed, and
      // the failure is returned at the end.
      if (::unlink(Narrow(each.c_str()).c_str()) != 0) result = E_FAIL;
    }
    // The kept libraries' versions are read from the copy: it goes only with
    // the last of them.
    if (FAILED(result)) return result;
    if (!found.empty() && ::unlink((folder + "cfx.cfr").c_str()) != 0) result = E_FAIL;
    return result;
  });
}

CcfxEnumComponentRegistrar::CcfxEnumComponentRegistrar(CcfxLinuxRegistrar& registrar, uint32_t type,
                                                       std::vector<GUID> snapshot)
    : registrar_(registrar), type_(type), snapshot_(std::move(snapshot)) {
  // Keeps the registrar alive while the enumerator exists, even if the client has released its own
  // reference; the destructor gives it back.
  registrar_.AddRef();
}

CcfxEnumComponentRegistrar::~CcfxEnumComponentRegistrar() { registrar_.Release(); }

HRESULT CcfxEnumComponentRegistrar::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!SameGuid(iid, IID_IUnknown) && !SameGuid(iid, IID_IcfxEnumComponent)) return E_NOINTERFACE;
  *out = static_cast<IcfxEnumComponent*>(this);
  AddRef();
  return S_OK;
}

uint32_t CcfxEnumComponentRegistrar::AddRef() { return static_cast<uint32_t>(references_.increment()); }

uint32_t CcfxEnumComponentRegistrar::Release() {
  const int32_t left = references_.decrement();
  if (left == 0) delete this;
  return static_cast<uint32_t>(left);
}

HRESULT CcfxEnumComponentRegistrar::Next(uint32_t count, cfxComponent2* records, uint32_t* fetched) {
  if (records == nullptr || fetched == nullptr) return E_POINTER;
  if (count == 0) return E_INVALIDARG;
  uint32_t written = 0;
  while (written < count && cursor_ < snapshot_.size()) {
    // The cursor moves on for skipped ids as well, while `written` counts only the records filled,
    // so the output has no gaps. With 5 ids of which 2 match, Next(3) fills 2 records and returns
    // S_FALSE.
    if (registrar_.CopyComponent(snapshot_[cursor_++], type_, records[written]) != S_OK) continue;
    ++written;
    ++*fetched;  // raised, not reset: callers start it at 0
  }
  // The result is judged by `written`, not by *fetched, which may have come in above 0.
  return written == count ? S_OK : S_FALSE;
}

HRESULT CcfxEnumComponentRegistrar::Reset() {
  // Goes back over the same snapshot, so ids added since are not seen, though each record is
  // copied as it stands at the time of the call.
  cursor_ = 0;
  return S_OK;
}
