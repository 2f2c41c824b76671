#pragma once
// CcfxCfgExpertManager: what the configuration knows of the expert plug-ins.
// It answers which resource experts serve given object IDs, given objects or
// the whole configuration; which object expert claims an object; and which
// library holds an expert. It makes one resource-expert wrapper per component
// and one prototype object-expert wrapper per component on first use, and keeps
// them, with every library it loaded, until Shutdown.
//
// Experts are found three ways: an ID that is itself a resource-expert
// component; bindings of the registrar's dynamic interface to the object's
// class chain (never to the three core base classes); and a Managed object's
// own "Resource Expert" and "Object Expert" attributes.
//
// Threads: the configuration's commit, cascade and expert runs call it under
// the quantum lock, but any reader wraps objects through GetObjectExpert. So:
// - mapsLock_ guards the four maps (the collaborators are set by Initialize while
//   the configuration attaches its storage, before anyone reads through it); it is
//   never held across a call into an expert or its library (entry
//   points, dlopen): a slot is looked up under it, the plug-in is called
//   without it, and the result entered under it again, the loser of a race
//   dropping its copy. Wrappers and libraries, once entered, stay until
//   Shutdown, so pointers to them are used without the lock.
// - The experts-enabled switch is two things: a process-wide flag that the
//   configuration sets (mode 0x20, imports, the attach passes), and a
//   per-thread suppression held by the loops around each expert call, so an
//   expert's calls back into the configuration start no nested expert work
//   while other threads' reads still see their object experts.
//
// Lock order: a wrapper's load lock, then mapsLock_ (a load asks for the
// library); nothing holds mapsLock_ while taking another lock.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "source/Common/IcfxExpert.h"
#include "source/Common/cfxTypes.h"
#include "source/Servers/In/Orb/experts/CcfxCfgComponent.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"
#include "zk/qal/String.h"
#include "zk/qal/Vector.h"

class CcfxCfgConfiguration;
class CcfxCfgExpertLibrary;
class CcfxCfgObjectExpert;
class CcfxCfgResourceExpert;
class CcfxIppConfiguration;
class IcfxDynamicRegistrar;
class IcfxObject;
class IcfxRegistrar;
struct _cfxStorageUpgrade;
struct _cfxStorageDowngrade;

// Core classes that end a class-chain walk, and the attributes of a Managed
// object that name its experts.
inline constexpr cfxID kCfxConfiguredClassID = {0x11ce020d, 0x6a45, 0x421b, {0xbf, 0xde, 0xc4, 0x92, 0x07, 0x96, 0x0c, 0xd6}};
inline constexpr cfxID kCfxManagedClassID = {0x1068d3b0, 0xd02e, 0x43c5, {0x81, 0x7f, 0x2c, 0x61, 0xbe, 0x64, 0xf3, 0x49}};
inline constexpr cfxID kCfxDisplayedClassID = {0xc6f302b8, 0x5260, 0x43c3, {0xa8, 0x1d, 0xbf, 0x74, 0x1e, 0x6d, 0x3a, 0x80}};
inline constexpr cfxAttributeID kCfxObjectExpertAttribute = 0xE0C10006;
inline constexpr cfxAttributeID kCfxResourceExpertAttribute = 0xE0C10007;

// The file an expert library's registered name loads: a bare name as given (the
// loader completes and finds it), an absolute path as given, a relative path under
// the installation's "Experts/" folder; empty when that folder is unknown.
zk::qal::String ExpertLibraryFile(const zk::qal::String& fileName);

class CcfxCfgExpertManager {
 public:
  CcfxCfgExpertManager() = default;
  // Frees the maps; Shutdown must have run.
  ~CcfxCfgExpertManager() = default;
  CcfxCfgExpertManager(const CcfxCfgExpertManager&) = delete;
  CcfxCfgExpertManager& operator=(const CcfxCfgExpertManager&) = delete;

  // Called when the configuration attaches a storage, before anything else.
  HRESULT Initialize(IcfxRegistrar* registrar, CcfxCfgConfiguration* configuration, CcfxIppConfiguration* view,
                     BOOL offline, std::atomic<CcfxCfgResourceExpert*>* currentExpert);
  // The process-wide switch.
  HRESULT EnableExperts(bool enabled);
  // True while the switch is off, or while this thread is inside an expert call
  // made by one of the loops.
  bool ExpertsDisabled() const;
  // What experts receive as their configuration.
  IcfxConfiguration* ExpertView() const;

  // ---- Resource experts
  // Makes the wrapper of every registered resource-expert component: the last
  // wrapper's result, S_OK when there is none.
  HRESULT InitializeResourceExperts();
  // The component's wrapper, made on first use with that cascade kind (the
  // wrapper takes the record over then).
  HRESULT GetResourceExpert(CcfxCfgComponent& component, int32_t cascadeKind, CcfxCfgResourceExpert** out);
  HRESULT CreateResourceExpertWrapper(CcfxCfgComponent& component, int32_t cascadeKind,
                                      CcfxCfgResourceExpert** out);
  // The wrapper named by a Managed object's "Resource Expert": S_FALSE for an
  // object that is not Managed or names none.
  HRESULT GetResourceExpertFromObject(IcfxObject* object, CcfxCfgResourceExpert** out);
  // Whether the registrar holds a resource-expert component; true when it
  // cannot tell.
  bool HasResourceExpertComponents();
  // Whether no component of either expert kind is bound to the object's class
  // chain (false when the registrar cannot tell).
  bool NoExpertBoundToClass(IcfxObject* object);
  // Appends the components of the kind bound to the object's class chain that
  // the list does not hold yet. Bindings to the three core base classes are
  // never found; the object's own class is always asked. False when the walk
  // could not finish (no class, no memory): the list may then miss some.
  bool FindExpertsBaseClassHelper(uint32_t kind, IcfxObject* object, IcfxDynamicRegistrar* dynamic,
                                  zk::qal::Vector<GUID>& list);
  // Resource-expert component GUIDs for the IDs, in a new array the caller frees
  // with delete[]: S_OK, or CFX_S_NOEXPERT when some ID was neither a
  // resource-expert component nor directly bound.
  HRESULT FindResourceExpertsForObjects(uint32_t count, cfxID* ids, uint32_t& found, cfxID*& components);
  // The same for objects, through bindings only; S_FALSE and no array for none.
  HRESULT FindResourceExpertsForObjects(uint32_t count, IcfxObject** objects, uint32_t& found, cfxID*& components);
  // Wrappers for the IDs, or every wrapper when count is 0 (those whose skip
  // word is set only when includeAll). The manager keeps them.
  HRESULT GetResourceExperts(uint32_t count, cfxID* ids, bool includeAll,
                             zk::qal::Vector<CcfxCfgResourceExpert*>& experts);
  // The wrappers serving one object; S_FALSE with none. `fromObject`, when given,
  // is set when the answer came from the object's own "Resource Expert" rather
  // than its class's bindings, so it holds for this object alone.
  HRESULT GetResourceExpertsForObject(IcfxObject* object, zk::qal::Vector<CcfxCfgResourceExpert*>& experts,
                                      bool* fromObject = nullptr);

  // ---- Loops: each expert in turn, this thread's experts suppressed during
  // each call; a failing expert does not stop the loop.
  // Import and export answer the first result other than S_OK, so an expert that
  // refused is never hidden by a later one that agreed.
  HRESULT ImportObject(IcfxObject* object, uint32_t oldSchemaVersion, uint32_t newSchemaVersion);
  HRESULT ExportObject(IcfxObject* object);
  // These answer the last call's result.
  HRESULT RemoveResourcesForObject(IcfxObject* object);
  HRESULT AddResourcesForObject(IcfxObject* object);
  HRESULT FinalizeResourceExperts();
  HRESULT UpgradeResources(const _cfxStorageUpgrade& record);
  HRESULT DowngradeResources(const _cfxStorageDowngrade& record);
  // Every pass over every expert without a skip word; the first failure ends it.
  HRESULT RunSynchronizeToConfiguration(uint32_t passes, cfxSynchronizationReason reason, uint32_t userDataSize,
                                        unsigned char* userData);
  // Finalizes and deletes every expert, then releases every library. The last
  // call before the manager goes.
  HRESULT Shutdown();

  // ---- Libraries
  // The cached library for the file name (names differ by case), loaded on
  // first use; the caller receives a reference. A file that fails to load is
  // cached too: its entry points are null.
  HRESULT GetLibrary(const zk::qal::String& fileName, CcfxCfgExpertLibrary** library);
  HRESULT CreateResourceExpert(const zk::qal::String& fileName, GUID component, IcfxResourceExpert** expert);
  HRESULT CreateObjectExpert(const zk::qal::String& fileName, GUID component, void** expert);

  // ---- Object experts
  // S_OK with the one object-expert component bound to the object's class
  // chain; S_FALSE for none or several.
  HRESULT FindObjectExpertComponent(IcfxObject* object, GUID* component);
  // A wrapper the caller hands back with its Release: S_OK (or another success
  // of the entry point); S_FALSE or a failure with a null output when the
  // object has no usable expert, and S_FALSE with the output untouched while
  // experts are disabled for this thread.
  HRESULT GetObjectExpert(IcfxObject* object, CcfxCfgObjectExpert** out);
  // A clone of the component's prototype, made on first request; S_FALSE, now
  // and for the manager's life, when none can be made.
  HRESULT GetObjectExpertByID(GUID component, int32_t source, CcfxCfgObjectExpert** out);
  HRESULT CreateObjectExpertWrapper(const CcfxCfgComponent& component, int32_t source, CcfxCfgObjectExpert** out);
  // The object's expert once over the changed attributes: Attach, Check (for an
  // expert named by the object itself), Commit, Detach.
  HRESULT RunObjectExpert(IcfxObject* object, uint32_t count, cfxAttributeID* attributes);

 private:
  // Holds this thread's suppression of experts for one expert call.
  class Suppression;
  // The wrappers of the resource-expert map, in map order.
  zk::qal::Vector<CcfxCfgResourceExpert*> AllResourceExperts();
  // The component's skip word (0 when the registrar does not know it).
  uint32_t SkipWord(const GUID& component);
  // The registrar's dynamic interface, counted; its failure traced.
  HRESULT Dynamic(IcfxDynamicRegistrar** out);
  // Calls `call` on each wrapper in turn under suppression.
  template <class Call>
  HRESULT Loop(const zk::qal::Vector<CcfxCfgResourceExpert*>& experts, bool firstRefusal, Call call);
  HRESULT ObjectLoop(IcfxObject* object, bool firstRefusal, bool needsEnabled,
                     HRESULT (CcfxCfgResourceExpert::*call)(IcfxObject*, IcfxError**));

  std::atomic<bool> enabled_{true};
  IcfxRegistrar* registrar_ = nullptr;
  CcfxCfgConfiguration* configuration_ = nullptr;
  CcfxIppConfiguration* view_ = nullptr;
  std::atomic<CcfxCfgResourceExpert*>* currentExpert_ = nullptr;
  mutable std::mutex mapsLock_;
  std::map<GUID, CcfxCfgResourceExpert*, cfxIDLess> resourceExperts_;
  std::map<GUID, CcfxCfgObjectExpert*, cfxIDLess> objectExperts_;
  std::map<GUID, CcfxCfgObjectExpert*, cfxIDLess> unavailableObjectExperts_;
  struct NameLess {
    bool operator()(const zk::qal::String& a, const zk::qal::String& b) const { return a.compare(b) < 0; }
  };
  std::map<zk::qal::String, CcfxCfgExpertLibrary*, NameLess> libraries_;
  BOOL offline_ = 0;
};
