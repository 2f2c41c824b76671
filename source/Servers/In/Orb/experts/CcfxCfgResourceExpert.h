#pragma once
// CcfxCfgResourceExpert: the store's wrapper of one resource-expert component,
// made and owned by the expert manager. It loads its expert on first use, picks
// for each call the newest interface the expert answers (the offline interface
// for an offline storage), traces each call, and isolates the expert: a call
// that throws answers E_UNEXPECTED and disables the wrapper, which from then on
// answers CFX_E_EXPERTDISABLED without calling the expert again.
//
// Invariants:
// - expert_ is null until a load succeeds and then never changes until the
//   wrapper is destroyed; it is written only under loadLock_ and read without it
//   after the first test (an atomic, so a reader sees null or the whole expert).
// - disabled_ only goes from false to true.
// - The filter is asked for at most once; the update interface until obtained.
//   Both caches change only under loadLock_.
// - The wrapper holds no reference on the library whose code its expert runs:
//   the manager keeps the library loaded until it has deleted every wrapper.
//
// Calls into the expert are serialised by the configuration (its quantum lock);
// the wrapper itself only locks its loading and its caches.
#include <atomic>
#include <cstdint>

#include "source/Common/IcfxExpert.h"
#include "source/Servers/In/Orb/experts/CcfxCfgComponent.h"
#include "zk/qal/String.h"
#include "zk/qal/osdep/RecursiveMutex.h"

class CcfxCfgExpertManager;

class CcfxCfgResourceExpert {
 public:
  // Takes the component's record over (the source no longer owns its strings).
  CcfxCfgResourceExpert(CcfxCfgExpertManager* manager, CcfxCfgComponent& component, int32_t cascadeKind,
                        BOOL offline);
  // Releases the caches and the expert; the manager finalizes the expert first.
  ~CcfxCfgResourceExpert();
  CcfxCfgResourceExpert(const CcfxCfgResourceExpert&) = delete;
  CcfxCfgResourceExpert& operator=(const CcfxCfgResourceExpert&) = delete;

  const zk::qal::String& GetName() const { return name_; }
  const cfxID& GetComponentID() const { return componentID_; }
  int32_t GetCascadeKind() const { return cascadeKind_; }
  bool IsDisabled() const { return disabled_.load(std::memory_order_acquire); }

  HRESULT InitializeForConfiguration(IcfxConfiguration* configuration, IcfxError** error);
  // S_OK without loading when the expert was never loaded.
  HRESULT FinalizeForConfiguration(IcfxConfiguration* configuration);
  HRESULT AddResourceForObject(IcfxObject* object, IcfxError** error);
  HRESULT RemoveResourceForObject(IcfxObject* object, IcfxError** error);
  // Called also for an offline storage.
  HRESULT PlugAndPlayAction(uint32_t actionFlags, uint32_t actionData, IcfxError** error);
  HRESULT SynchronizeToConfiguration(IcfxConfiguration* configuration, uint32_t pass,
                                     cfxSynchronizationReason reason, uint32_t userDataSize,
                                     unsigned char* userData);
  HRESULT UpgradeResources(IcfxConfiguration* configuration, cfxUpgradeType type, const cfxID& dictionary,
                           uint32_t oldVersion, uint32_t newVersion);
  HRESULT DowngradeResources(IcfxConfiguration* configuration, cfxDowngradeType type, const cfxID& dictionary,
                             uint32_t oldVersion, uint32_t newVersion);
  // Whether the expert answers the update interface; a failed load gives false
  // without disabling.
  bool SupportsUpdateResources();
  // Only after SupportsUpdateResources answered true (E_UNEXPECTED otherwise).
  HRESULT UpdateResources(uint32_t addedObjectCount, IcfxObject** addedObjects, uint32_t removeObjectCount,
                          IcfxObject** removedObjects, uint32_t modObjectCount,
                          const cfxModifiedObject* modifiedObjects);
  // The expert's import/export filter, kept by the wrapper (no reference for the
  // caller): S_OK; S_FALSE and null when the expert has none.
  HRESULT CacheFilterInterface(IcfxImportExportFilter** filter);
  // S_FALSE when the expert has no filter.
  HRESULT ImportObject(IcfxObject* object);
  HRESULT ExportObject(IcfxObject* object);
  HRESULT ImportOldObject(IcfxObject* object, uint32_t oldSchemaVersion, uint32_t newSchemaVersion);

  // The parameters of one synchronisation pass, on the caller's stack.
  class XContext final : public IcfxResourceExpertContext {
   public:
    XContext(uint32_t pass, cfxSynchronizationReason reason, uint32_t userDataSize, unsigned char* userData)
        : pass_(pass), reason_(reason), size_(userDataSize), data_(userData) {}
    // E_FAIL for every interface: the context is handed out as itself only.
    HRESULT QueryInterface(REFIID iid, void** out) override;
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 0; }
    HRESULT GetPass(uint32_t* pass) override;
    HRESULT GetReason(cfxSynchronizationReason* reason) override;
    HRESULT GetUserData(uint32_t bufferSize, unsigned char* buffer, uint32_t* size) override;

   private:
    uint32_t pass_;
    cfxSynchronizationReason reason_;
    uint32_t size_;
    unsigned char* data_;
  };

 private:
  // S_OK with the expert loaded; else what the public operation answers: E_FAIL
  // when the expert could not be made, E_UNEXPECTED when its initialisation
  // threw. Either disables the wrapper when `disableOnFailure`.
  HRESULT Load(bool disableOnFailure = true);
  HRESULT LoadExpert();
  // The expert call inside a catch-all: a throw writes the entry record (when
  // call tracing did not) and "Caught unexpected exception!" under the
  // unexpected-event flag, disables the wrapper when `disableOnThrow`, and gives
  // E_UNEXPECTED.
  template <class Call>
  HRESULT Guarded(const char* signature, const struct cfTraceArg* args, uint32_t count, Call call,
                  bool disableOnThrow);
  // One traced expert call: the entry record, the guarded call, the exit record
  // (with what the expert wrote through `out`, under `outName`, when given).
  template <class Call>
  HRESULT Traced(const char* signature, const struct cfTraceArg* args, uint32_t count, Call call,
                 const char* outName = nullptr, void* const* out = nullptr, bool disableOnThrow = true);
  static void TraceExit(const char* signature, HRESULT result, const char* outName, void* const* out);
  // Import and export: traced around the filter's lookup and the guarded call.
  template <class Call>
  HRESULT Filtered(const char* signature, IcfxObject* object, Call call);
  // `online` with the expert; for an offline storage `offline` with the expert's
  // offline interface, or S_OK without a call when it has none.
  template <class Online, class OfflineCall>
  HRESULT OnlineOrOffline(Online online, OfflineCall offline);

  std::atomic<IcfxResourceExpert*> expert_{nullptr};
  CcfxCfgComponent component_;
  CcfxCfgExpertManager* manager_;
  zk::qal::osdep::RecursiveMutex loadLock_;
  HRESULT loadResult_ = S_OK;
  std::atomic<bool> disabled_{false};
  cfxID componentID_;
  zk::qal::String name_;
  const wchar_t* namePointer_;
  bool filterLookedUp_ = false;
  std::atomic<IcfxImportExportFilter*> filter_{nullptr};
  const int32_t cascadeKind_;
  std::atomic<IcfxResourceExpert4*> update_{nullptr};
  const BOOL offline_;
};

// The display name of an expert library: the file name without its directory
// and without the extension of the file part.
zk::qal::String cfxExpertDisplayName(const wchar_t* fileName);

// Splits the component's plug-and-play text at `separator` into class GUIDs and
// class names: E_UNEXPECTED for a component that is not a resource expert,
// CFX_E_NOPNPHANDLERS for a missing or empty text, E_OUTOFMEMORY (reported, what
// was appended stays).
HRESULT ParsePnPHandlers(const CcfxCfgComponent& component, zk::qal::Vector<GUID>& guids,
                         zk::qal::StringVector& names, wchar_t separator);
