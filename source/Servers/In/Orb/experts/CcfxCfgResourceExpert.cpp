/*
 * Wraps one resource expert: creates it on first need, forwards the configuration, resource,
 * upgrade and import or export calls to it, and turns its exceptions into E_UNEXPECTED. A typical
 * call tests the disabled flag, runs Load, and then goes through Traced, which logs entry and exit
 * around the catch-all in Guarded. Newer abilities are separate interfaces, asked for when needed;
 * the update and filter interfaces are kept until destruction. The kept pointers are atomics
 * stored under loadLock_, so readers can test them without the lock. ParsePnPHandlers stands apart
 * and splits a component's handler text into GUIDs and names.
 */
#include "source/Servers/In/Orb/experts/CcfxCfgResourceExpert.h"

#include <atomic>
#include <cstring>
#include <new>
#include <ostream>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxGuidText.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/In/Orb/experts/CcfxCfgExpertManager.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"
#include "support/Tracer.h"
#include "zk/qal/osdep/Path.h"

using zk::qal::osdep::RecursiveMutexLock;

namespace {

// These texts go to the trace and, for kSigParse, to the out-of-memory report. They do not follow
// the path taken: kSigInitialize names an offline expert for a call to an online one too.
constexpr char kSigInitialize[] =
    "HRESULT CcfxCfgResourceExpert::InitializeForConfiguration(IcfxOfflineResourceExpert*, IcfxConfiguration*, "
    "IcfxError**)";
constexpr char kSigFinalize[] =
    "HRESULT CcfxCfgResourceExpert::FinalizeForConfiguration(IcfxOfflineResourceExpert*, IcfxConfiguration*)";
constexpr char kSigAdd[] =
    "HRESULT CcfxCfgResourceExpert::AddResourceForObject(IcfxOfflineResourceExpert*, IcfxObject*, IcfxError**)";
constexpr char kSigRemove[] =
    "HRESULT CcfxCfgResourceExpert::RemoveResourceForObject(IcfxOfflineResourceExpert*, IcfxObject*, IcfxError**)";
constexpr char kSigPnP[] = "HRESULT CcfxCfgResourceExpert::PlugAndPlayActionImpl(u32, u32, IcfxError**)";
constexpr char kSigSynchronize[] =
    "HRESULT CcfxCfgResourceExpert::SynchronizeToConfiguration(IcfxResourceExpert2*, IcfxOfflineResourceExpert*, "
    "IcfxConfiguration*, u32, cfxSynchronizationReason, u32, unsigned char*)";
constexpr char kSigUpgrade[] =
    "HRESULT CcfxCfgResourceExpert::UpgradeResources(IcfxResourceExpert3*, IcfxResourceExpert2*, IcfxConfiguration*, "
    "cfxUpgradeType, cfxID, u32, u32)";
constexpr char kSigDowngrade[] =
    "HRESULT CcfxCfgResourceExpert::DowngradeResources(IcfxResourceExpertWithDowngradeSupport*, IcfxConfiguration*, "
    "cfxDowngradeType, cfxID, u32, u32)";
constexpr char kSigUpdate[] =
    "HRESULT CcfxCfgResourceExpert::UpdateResourcesImpl(u32, IcfxObject**, u32, IcfxObject**, u32, const "
    "cfxModifiedObject*)";
constexpr char kSigFilter[] = "HRESULT CcfxCfgResourceExpert::CacheFilterInterfaceImpl(IcfxImportExportFilter**)";
constexpr char kSigImport[] = "HRESULT CcfxCfgResourceExpert::ImportObject(IcfxObject*)";
constexpr char kSigExport[] = "HRESULT CcfxCfgResourceExpert::ExportObject(IcfxObject*)";
constexpr char kSigImportOld[] =
    "HRESULT CcfxCfgResourceExpert::ImportOldObject(IcfxImportExportFilter2*, IcfxObject*, u32, u32)";
constexpr char kSigParse[] =
    "HRESULT ParsePnPHandlers(const CcfxCfgComponent&, zk::qal::Vector<_GUID>&, zk::qal::StringVector&, wchar_t)";

constexpr char kDeprecatedUpgrade[] =
    "Warning: Expert using deprecated UpgradeResources function--should update to UpgradeResources2 function";

bool Flagged(uint32_t flag) { return (cfTraceGetFlags() & flag) != 0; }

// The interface `iid` of the expert, counted; null when it has none. A query that
// throws disables the expert, as every call into it that throws does.
template <class Interface>
Interface* Ask(IUnknown* expert, REFIID iid, std::atomic<bool>& disabled) {
  void* out = nullptr;
  try {
    // Null has two meanings, no such interface or a query that threw. A caller that must tell them
    // apart tests the disabled flag afterwards, as UpgradeResources does.
    if (FAILED(expert->QueryInterface(iid, &out))) return nullptr;
  } catch (...) {
    if (Flagged(kCfTraceUnexpected)) cfTraceMessage(' ', "Caught unexpected exception!", false);
    disabled.store(true, std::memory_order_release);
    return nullptr;
  }
  return static_cast<Interface*>(out);
}

// One counted interface, released however the scope ends (an expert may throw).
template <class Interface>
struct Held {
  explicit Held(Interface* held) : pointer(held) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  // The pointer is null when the expert lacks the interface.
  ~Held() { cfxReleaseIf(pointer); }
  Interface* const pointer;
};

}  // namespace

zk::qal::String cfxExpertDisplayName(const wchar_t* fileName) {
  zk::qal::String file = zk::qal::osdep::path::GetFileName(zk::qal::String(fileName));
  // A dot in a directory name is no extension: only the file part is cut.
  const wchar_t* text = file.c_str();
  // The last dot counts: "disk.v2.dll" has it at index 7 and gives "disk.v2". A file part without
  // a dot is returned whole, and ".dll" gives an empty name.
  const wchar_t* dot = std::wcsrchr(text, L'.');
  return dot == nullptr ? file : zk::qal::String(text, static_cast<size_t>(dot - text));
}

// The parameter is moved from first, so the identifier and the name are read from component_; that
// member has to be declared before them, and name_ before namePointer_. namePointer_ points into
// name_ for the trace arguments, so name_ must not change afterwards. The expert itself is not
// created here.
CcfxCfgResourceExpert::CcfxCfgResourceExpert(CcfxCfgExpertManager* manager, CcfxCfgComponent& component,
                                             int32_t cascadeKind, BOOL offline)
    : component_(static_cast<CcfxCfgComponent&&>(component)),
      manager_(manager),
      componentID_(component_.record().id),
      name_(cfxExpertDisplayName(component_.record().fileName)),
      namePointer_(name_.c_str()),
      cascadeKind_(cascadeKind),
      offline_(offline) {
  // The handlers are parsed once so that a malformed text shows in the trace at
  // creation; the wrapper keeps nothing of them.
  zk::qal::Vector<GUID> guids;
  zk::qal::StringVector names;
  // The result is dropped, so a component without handlers still gets its wrapper.
  ParsePnPHandlers(component_, guids, names, L',');
}

CcfxCfgResourceExpert::~CcfxCfgResourceExpert() {
  // The update and filter interfaces each hold their own reference on the expert, apart from the
  // one in expert_. A pointer is null when its interface was never obtained.
  cfxReleaseIf(update_.load());
  cfxReleaseIf(filter_.load());
  cfxReleaseIf(expert_.load());
}

// ---- Loading

HRESULT CcfxCfgResourceExpert::LoadExpert() {
  // Fast path without the lock. The acquire pairs with the release store below, so a thread that
  // sees the pointer also sees the created expert.
  if (expert_.load(std::memory_order_acquire) != nullptr) return S_OK;
  const RecursiveMutexLock hold(loadLock_);
  // Another thread may have loaded the expert while this one waited for the lock. Without the
  // second test a second expert would be created and the first pointer overwritten unreleased.
  if (expert_.load(std::memory_order_acquire) != nullptr) return S_OK;
  IcfxResourceExpert* made = nullptr;
  loadResult_ = manager_->CreateResourceExpert(zk::qal::String(component_.record().fileName), componentID_, &made);
  // expert_ stays null after a failed creation, so a later call can try again unless Load has
  // disabled the wrapper.
  if (FAILED(loadResult_)) return loadResult_;
  // Stored ahead of the initialization, so that an expert calling back into this wrapper on the
  // same thread finds itself loaded and no second one is created.
  expert_.store(made, std::memory_order_release);
  // Its own failure does not unload the expert; a throw does disable it, like
  // any other call that throws.
  try {
    made->InitializeForConfiguration(manager_->ExpertView(), nullptr);
  } catch (...) {
    if (Flagged(kCfTraceUnexpected)) cfTraceMessage(' ', "Caught unexpected exception!", false);
    // The pointer stays stored after a throw and a later LoadExpert would answer S_OK, so the flag
    // is what has to hold further calls back.
    disabled_.store(true, std::memory_order_release);
    return E_UNEXPECTED;
  }
  return S_OK;
}

// Reduces the failures to two codes: E_UNEXPECTED stays, and all others, E_OUTOFMEMORY for
// instance, become E_FAIL while loadResult_ keeps the creation's own code. With disableOnFailure
// false a plain failure leaves the wrapper usable, which SupportsUpdateResources needs because it
// merely probes.
HRESULT CcfxCfgResourceExpert::Load(bool disableOnFailure) {
  const HRESULT loaded = LoadExpert();
  if (SUCCEEDED(loaded)) return S_OK;
  // A plug-in that threw is never called again, whoever asked.
  if (disableOnFailure || loaded == E_UNEXPECTED) disabled_.store(true, std::memory_order_release);
  return loaded == E_UNEXPECTED ? E_UNEXPECTED : E_FAIL;
}

template <class Online, class OfflineCall>
HRESULT CcfxCfgResourceExpert::OnlineOrOffline(Online online, OfflineCall offline) {
  // The expert must be loaded by now, because the pointer is used without a null test.
  IcfxResourceExpert* expert = expert_.load(std::memory_order_acquire);
  if (!offline_) return online(expert);
  // The offline interface is asked for on each call and released when the scope ends, also when
  // the call throws and the exception travels on to Guarded. An expert that lacks it has no
  // offline work, which counts as success.
  const Held<IcfxOfflineResourceExpert> face{
      Ask<IcfxOfflineResourceExpert>(expert, IID_IcfxOfflineResourceExpert, disabled_)};
  return face.pointer != nullptr ? offline(face.pointer) : S_OK;
}

// ---- The traced step

namespace {

void PrintNarrow(std::ostream& stream, const cfTraceArg& arg) {
  // The argument's value is the address of a wide-character pointer, namePointer_ in practice,
  // hence the extra dereference. The text is narrowed for the stream and comes out as "plugin=name
  // ".
  stream << arg.name << "=" << zk::qal::ANSIString(*static_cast<const wchar_t* const*>(arg.value)).c_str() << " ";
}

}  // namespace

// Returns the call's own result unchanged unless it throws. The signature and arguments are needed
// for the failure trace alone; disableOnThrow is false for the filter lookup, whose exception does
// not disable the expert.
template <class Call>
HRESULT CcfxCfgResourceExpert::Guarded(const char* signature, const cfTraceArg* args, uint32_t count, Call call,
                                       bool disableOnThrow) {
  try {
    return call();
  } catch (...) {
    // A failing call's arguments reach the log even without call tracing.
    if (!Flagged(kCfTraceApi) && Flagged(kCfTraceUnexpected))
      cfTracer::Trace(cfTracerX('>', kCfTraceApi, signature, count, args));
    if (Flagged(kCfTraceUnexpected)) cfTraceMessage(' ', "Caught unexpected exception!", false);
    if (disableOnThrow) disabled_.store(true, std::memory_order_release);
    return E_UNEXPECTED;
  }
}

void CcfxCfgResourceExpert::TraceExit(const char* signature, HRESULT result, const char* outName,
                                      void* const* out) {
  const int32_t printed = result;
  // Read after the call, so the line shows what the expert wrote. An output argument that is given
  // must therefore hold a readable value even if the expert leaves it alone.
  const void* written = out != nullptr ? *out : nullptr;
  // A caller without an output argument gets "(NULL)", not a null value.
  const cfTraceArg exits[] = {{"result", &printed, cfTracePrintInt},
                              {outName, out != nullptr ? &written : nullptr, cfTracePrintPointer}};
  // Without an output name the count is 1 and the second entry is ignored, as for ImportObject.
  cfTracer::Trace(cfTracerX('<', kCfTraceApi, signature, outName != nullptr ? 2 : 1, exits));
}

template <class Call>
HRESULT CcfxCfgResourceExpert::Traced(const char* signature, const cfTraceArg* args, uint32_t count, Call call,
                                      const char* outName, void* const* out, bool disableOnThrow) {
  // The flag is read once, so an entry line gets its exit line even if tracing is switched during
  // the call. An exception has become E_UNEXPECTED by then and is logged as an ordinary result.
  const bool api = Flagged(kCfTraceApi);
  if (api) cfTracer::Trace(cfTracerX('>', kCfTraceApi, signature, count, args));
  const HRESULT result = Guarded(signature, args, count, call, disableOnThrow);
  if (api) TraceExit(signature, result, outName, out);
  return result;
}

// Names a member by address, so the macro works inside this class's methods alone, and the address
// stays good for the whole call.
#define CFX_PLUGIN_ARG {"plugin", &namePointer_, PrintNarrow}

// ---- Public operations

HRESULT CcfxCfgResourceExpert::InitializeForConfiguration(IcfxConfiguration* configuration, IcfxError** error) {
  if (IsDisabled()) return CFX_E_EXPERTDISABLED;
  if (const HRESULT loaded = Load(); FAILED(loaded)) return loaded;
  const cfTraceArg args[] = {CFX_PLUGIN_ARG, {"configuration", &configuration, cfTracePrintPointer}};
  return Traced(
      kSigInitialize, args, 2,
      [&] {
        // The lambdas are generic because the online and the offline interface are unrelated types
        // here that share the method's name and arguments.
        return OnlineOrOffline([&](auto* expert) { return expert->InitializeForConfiguration(configuration, error); },
                               [&](auto* face) { return face->InitializeForConfiguration(configuration, error); });
      },
      "*error", reinterpret_cast<void* const*>(error));
}

HRESULT CcfxCfgResourceExpert::FinalizeForConfiguration(IcfxConfiguration* configuration) {
  if (IsDisabled()) return CFX_E_EXPERTDISABLED;
  // An expert that was never loaded has nothing to finalize, so it is not loaded just for this.
  if (expert_.load(std::memory_order_acquire) == nullptr) return S_OK;
  const cfTraceArg args[] = {CFX_PLUGIN_ARG, {"configuration", &configuration, cfTracePrintPointer}};
  return Traced(kSigFinalize, args, 2, [&] {
    return OnlineOrOffline([&](auto* online) { return online->FinalizeForConfiguration(configuration); },
                           [&](auto* face) { return face->FinalizeForConfiguration(configuration); });
  });
}

HRESULT CcfxCfgResourceExpert::AddResourceForObject(IcfxObject* object, IcfxError** error) {
  if (IsDisabled()) return CFX_E_EXPERTDISABLED;
  // Load comes before Traced, so a failed load gives no entry or exit line for the operation
  // itself.
  if (const HRESULT loaded = Load(); FAILED(loaded)) return loaded;
  const cfTraceArg args[] = {CFX_PLUGIN_ARG, {"object", &object, cfTracePrintPointer}};
  return Traced(
      kSigAdd, args, 2,
      [&] {
        return OnlineOrOffline([&](auto* expert) { return expert->AddResourceForObject(object, error); },
                               [&](auto* face) { return face->AddResourceForObject(object, error); });
      },
      "*error", reinterpret_cast<void* const*>(error));
}

HRESULT CcfxCfgResourceExpert::RemoveResourceForObject(IcfxObject* object, IcfxError** error) {
  if (IsDisabled()) return CFX_E_EXPERTDISABLED;
  // Unlike finalizing, a removal does load the expert, since the resource can exist although this
  // wrapper has not called the expert yet.
  if (const HRESULT loaded = Load(); FAILED(loaded)) return loaded;
  const cfTraceArg args[] = {CFX_PLUGIN_ARG, {"object", &object, cfTracePrintPointer}};
  return Traced(
      kSigRemove, args, 2,
      [&] {
        return OnlineOrOffline([&](auto* expert) { return expert->RemoveResourceForObject(object, error); },
                               [&](auto* face) { return face->RemoveResourceForObject(object, error); });
      },
      "*error", reinterpret_cast<void* const*>(error));
}

HRESULT CcfxCfgResourceExpert::PlugAndPlayAction(uint32_t actionFlags, uint32_t actionData, IcfxError** error) {
  if (IsDisabled()) return CFX_E_EXPERTDISABLED;
  if (const HRESULT loaded = Load(); FAILED(loaded)) return loaded;
  const cfTraceArg args[] = {
      CFX_PLUGIN_ARG, {"actionFlags", &actionFlags, cfTracePrintUInt}, {"actionData", &actionData, cfTracePrintUInt}};
  // The call does not pass through OnlineOrOffline: the loaded expert gets it directly, whatever
  // offline_ says.
  return Traced(
      kSigPnP, args, 3, [&] { return expert_.load()->PlugAndPlayAction(actionFlags, actionData, error); }, "*error",
      reinterpret_cast<void* const*>(error));
}

HRESULT CcfxCfgResourceExpert::SynchronizeToConfiguration(IcfxConfiguration* configuration, uint32_t pass,
                                                          cfxSynchronizationReason reason, uint32_t userDataSize,
                                                          unsigned char* userData) {
  if (IsDisabled()) return CFX_E_EXPERTDISABLED;
  if (const HRESULT loaded = Load(); FAILED(loaded)) return loaded;
  const cfTraceArg args[] = {CFX_PLUGIN_ARG,
                             {"configuration", &configuration, cfTracePrintPointer},
                             {"pass", &pass, cfTracePrintUInt},
                             {"reason", &reason, cfTracePrintInt},
                             {"userDataSize", &userDataSize, cfTracePrintUInt},
                             {"userData", &userData, cfTracePrintPointer}};
  // The context lives on this stack frame, so an expert may use it during the call but must not
  // keep it.
  XContext context(pass, reason, userDataSize, userData);
  return Traced(kSigSynchronize, args, 6, [&] {
    return OnlineOrOffline(
        [&](IcfxResourceExpert* expert) {
          // The newer interface gets the context with the pass, the reason and the user data. An
          // expert without it gets the pass number alone, so the reason and the data do not reach
          // it.
          const Held<IcfxResourceExpert2> second{
              Ask<IcfxResourceExpert2>(expert, IID_IcfxResourceExpert2, disabled_)};
          return second.pointer != nullptr ? second.pointer->SynchronizeToConfiguration(configuration, &context)
                                           : expert->SynchronizeToConfiguration(configuration, pass);
        },
        [&](auto* face) { return face->SynchronizeToConfiguration(configuration, &context); });
  });
}

HRESULT CcfxCfgResourceExpert::UpgradeResources(IcfxConfiguration* configuration, cfxUpgradeType type,
                                                const cfxID& dictionary, uint32_t oldVersion, uint32_t newVersion) {
  if (IsDisabled()) return CFX_E_EXPERTDISABLED;
  if (const HRESULT loaded = Load(); FAILED(loaded)) return loaded;
  const cfTraceArg args[] = {CFX_PLUGIN_ARG,
                             {"configuration", &configuration, cfTracePrintPointer},
                             {"type", &type, cfTracePrintInt},
                             {"dictionary", &dictionary, cfTracePrintGuid},
                             {"oldVersion", &oldVersion, cfTracePrintUInt},
                             {"newVersion", &newVersion, cfTracePrintUInt}};
  IcfxResourceExpert* expert = expert_.load();
  // The newest interface wins: UpgradeResources2 also receives the dictionary, while the older
  // UpgradeResources goes without it. The older interface is asked for when the newer one is
  // missing, so at most one of the two pointers is set.
  const Held<IcfxResourceExpert3> third{Ask<IcfxResourceExpert3>(expert, IID_IcfxResourceExpert3, disabled_)};
  const Held<IcfxResourceExpert2> second{
      third.pointer == nullptr ? Ask<IcfxResourceExpert2>(expert, IID_IcfxResourceExpert2, disabled_) : nullptr};
  // A query that threw looks like a missing interface. Without this test the call would end in
  // S_OK although nothing was upgraded.
  if (IsDisabled()) return E_UNEXPECTED;
  // A set second pointer already implies that the newer interface is missing, so the warning does
  // not reach experts that have both.
  if (second.pointer != nullptr && Flagged(kCfTraceNote)) cfTraceMessage(' ', kDeprecatedUpgrade, false);
  return Traced(kSigUpgrade, args, 6, [&] {
    if (third.pointer != nullptr)
      return third.pointer->UpgradeResources2(configuration, type, dictionary, oldVersion, newVersion);
    if (second.pointer != nullptr) return second.pointer->UpgradeResources(configuration, type, oldVersion, newVersion);
    // An expert with neither interface has no upgrade step, which is success.
    return S_OK;
  });
}

HRESULT CcfxCfgResourceExpert::DowngradeResources(IcfxConfiguration* configuration, cfxDowngradeType type,
                                                  const cfxID& dictionary, uint32_t oldVersion, uint32_t newVersion) {
  if (IsDisabled()) return CFX_E_EXPERTDISABLED;
  if (const HRESULT loaded = Load(); FAILED(loaded)) return loaded;
  const cfTraceArg args[] = {CFX_PLUGIN_ARG,
                             {"configuration", &configuration, cfTracePrintPointer},
                             {"type", &type, cfTracePrintInt},
                             {"dictionary", &dictionary, cfTracePrintGuid},
                             {"oldVersion", &oldVersion, cfTracePrintUInt},
                             {"newVersion", &newVersion, cfTracePrintUInt}};
  // There is no older interface to fall back on: an expert without downgrade support is left alone
  // and the answer is S_OK.
  const Held<IcfxResourceExpertWithDowngradeSupport> downgrade{Ask<IcfxResourceExpertWithDowngradeSupport>(
      expert_.load(), IID_IcfxResourceExpertWithDowngradeSupport, disabled_)};
  // Keeps a query that threw from passing as an expert without downgrade support.
  if (IsDisabled()) return E_UNEXPECTED;
  return Traced(kSigDowngrade, args, 6, [&] {
    return downgrade.pointer != nullptr
               ? downgrade.pointer->DowngradeResources2(configuration, type, dictionary, oldVersion, newVersion)
               : S_OK;
  });
}

// Has to answer true before UpdateResources can work, because it fetches the interface which that
// method uses. A found interface is kept; a missing one is not remembered, so each later call asks
// again.
bool CcfxCfgResourceExpert::SupportsUpdateResources() {
  if (update_.load(std::memory_order_acquire) != nullptr) return true;
  if (FAILED(Load(false))) return false;
  const RecursiveMutexLock hold(loadLock_);
  // Tested again under the lock: two threads that both stored an interface would lose the
  // reference of the first.
  if (update_.load() == nullptr)
    update_.store(Ask<IcfxResourceExpert4>(expert_.load(), IID_IcfxResourceExpert4, disabled_),
                  std::memory_order_release);
  return update_.load() != nullptr;
}

HRESULT CcfxCfgResourceExpert::UpdateResources(uint32_t addedObjectCount, IcfxObject** addedObjects,
                                               uint32_t removeObjectCount, IcfxObject** removedObjects,
                                               uint32_t modObjectCount, const cfxModifiedObject* modifiedObjects) {
  if (IsDisabled()) return CFX_E_EXPERTDISABLED;
  IcfxResourceExpert4* update = update_.load(std::memory_order_acquire);
  // Nothing is loaded or asked for here, so a call without an earlier true from
  // SupportsUpdateResources ends with this code.
  if (update == nullptr) return E_UNEXPECTED;
  const cfTraceArg args[] = {CFX_PLUGIN_ARG,
                             {"addedObjectCount", &addedObjectCount, cfTracePrintUInt},
                             {"addedObjects", &addedObjects, cfTracePrintPointer},
                             {"removeObjectCount", &removeObjectCount, cfTracePrintUInt},
                             {"removedObjects", &removedObjects, cfTracePrintPointer},
                             {"modObjectCount", &modObjectCount, cfTracePrintUInt},
                             {"modifiedObjects", &modifiedObjects, cfTracePrintPointer}};
  return Traced(kSigUpdate, args, 7, [&] {
    return update->UpdateResources(addedObjectCount, addedObjects, removeObjectCount, removedObjects, modObjectCount,
                                   modifiedObjects);
  });
}

// ---- Import and export

HRESULT CcfxCfgResourceExpert::CacheFilterInterface(IcfxImportExportFilter** filter) {
  if (filter == nullptr) return E_POINTER;
  if (IcfxImportExportFilter* cached = filter_.load(std::memory_order_acquire)) {
    *filter = cached;
    return S_OK;
  }
  // A failed load leaves the output untouched and does not use up the single lookup, so a later
  // call may still find a filter.
  if (const HRESULT loaded = Load(); FAILED(loaded)) return E_FAIL;
  const RecursiveMutexLock hold(loadLock_);
  // Another thread may have finished the lookup while this one waited for the lock.
  if (IcfxImportExportFilter* cached = filter_.load()) {
    *filter = cached;
    return S_OK;
  }
  // The earlier lookup found nothing usable, and the expert is not asked twice. The first caller
  // may have received a failure code from that lookup; later ones get S_FALSE.
  if (filterLookedUp_) {
    *filter = nullptr;
    return S_FALSE;
  }
  // Set before the query because the lock is recursive: an expert that calls back here during the
  // query gets S_FALSE instead of starting a second one.
  filterLookedUp_ = true;
  IcfxImportExportFilter* asked = nullptr;
  const cfTraceArg args[] = {CFX_PLUGIN_ARG};
  const HRESULT result = Traced(
      kSigFilter, args, 1,
      [&] { return expert_.load()->QueryInterface(IID_IcfxImportExportFilter, reinterpret_cast<void**>(&asked)); },
      "*filter", reinterpret_cast<void* const*>(&asked), false);
  if (result == S_OK && asked != nullptr) {
    // The reference from the query passes to filter_ and is released by the destructor.
    filter_.store(asked, std::memory_order_release);
    *filter = asked;
    return S_OK;
  }
  // A pointer that came with a result other than S_OK is not kept, so its reference is given back.
  if (asked != nullptr) asked->Release();
  *filter = nullptr;
  // An expert without a filter answers E_NOINTERFACE: it simply has none.
  return result == E_NOINTERFACE ? S_FALSE : result;
}

// Writes its own trace lines rather than using Traced, so that they enclose the filter lookup as
// well and an exit line appears even when there is no filter. S_FALSE then tells the caller that
// the expert does not filter.
template <class Call>
HRESULT CcfxCfgResourceExpert::Filtered(const char* signature, IcfxObject* object, Call call) {
  const cfTraceArg args[] = {CFX_PLUGIN_ARG, {"object", &object, cfTracePrintPointer}};
  const bool api = Flagged(kCfTraceApi);
  if (api) cfTracer::Trace(cfTracerX('>', kCfTraceApi, signature, 2, args));
  IcfxImportExportFilter* filter = nullptr;
  HRESULT result = CacheFilterInterface(&filter);
  // The flag is tested after the lookup because loading the expert in there can set it.
  if (result == S_OK)
    result = IsDisabled() ? CFX_E_EXPERTDISABLED : Guarded(signature, args, 2, [&] { return call(filter); }, true);
  if (api) TraceExit(signature, result, nullptr, nullptr);
  return result;
}

HRESULT CcfxCfgResourceExpert::ImportObject(IcfxObject* object) {
  return Filtered(kSigImport, object, [&](IcfxImportExportFilter* filter) { return filter->ImportObject(object); });
}

HRESULT CcfxCfgResourceExpert::ExportObject(IcfxObject* object) {
  return Filtered(kSigExport, object, [&](IcfxImportExportFilter* filter) { return filter->ExportObject(object); });
}

HRESULT CcfxCfgResourceExpert::ImportOldObject(IcfxObject* object, uint32_t oldSchemaVersion,
                                               uint32_t newSchemaVersion) {
  IcfxImportExportFilter* filter = nullptr;
  const HRESULT cached = CacheFilterInterface(&filter);
  // Without a filter this returns S_FALSE, or the lookup's failure, before any line for this
  // method is traced.
  if (cached != S_OK) return cached;
  if (IsDisabled()) return CFX_E_EXPERTDISABLED;
  // The second interface is asked of the filter, not of the expert, and is released at the end of
  // the call; the filter itself stays cached.
  const Held<IcfxImportExportFilter2> held{
      Ask<IcfxImportExportFilter2>(filter, IID_IcfxImportExportFilter2, disabled_)};
  if (IsDisabled()) return E_UNEXPECTED;
  IcfxImportExportFilter2* second = held.pointer;
  const cfTraceArg args[] = {CFX_PLUGIN_ARG,
                             {"filter2", &second, cfTracePrintPointer},
                             {"object", &object, cfTracePrintPointer},
                             {"oldSchemaVersion", &oldSchemaVersion, cfTracePrintUInt},
                             {"newSchemaVersion", &newSchemaVersion, cfTracePrintUInt}};
  // A filter without the second interface needs no conversion of old objects and gives S_OK,
  // whereas an expert without any filter gave S_FALSE above.
  return Traced(kSigImportOld, args, 5, [&] {
    return second != nullptr ? second->ImportOldObject(object, oldSchemaVersion, newSchemaVersion) : S_OK;
  });
}

#undef CFX_PLUGIN_ARG

// ---- The synchronisation context

HRESULT CcfxCfgResourceExpert::XContext::QueryInterface(REFIID, void**) { return E_FAIL; }

HRESULT CcfxCfgResourceExpert::XContext::GetPass(uint32_t* pass) {
  if (pass == nullptr) return E_POINTER;
  *pass = pass_;
  return S_OK;
}

HRESULT CcfxCfgResourceExpert::XContext::GetReason(cfxSynchronizationReason* reason) {
  if (reason == nullptr) return E_POINTER;
  *reason = reason_;
  return S_OK;
}

// With 10 bytes of data, a bufferSize of 0 sets *size to 10 and copies nothing, 4 copies 4 bytes
// and answers S_FALSE, and 16 copies 10 and answers S_OK. The buffer pointer must not be null even
// when just the size is asked for.
HRESULT CcfxCfgResourceExpert::XContext::GetUserData(uint32_t bufferSize, unsigned char* buffer, uint32_t* size) {
  if (size == nullptr || buffer == nullptr) return E_POINTER;
  if (bufferSize == 0) {
    *size = size_;
    return S_OK;
  }
  if (bufferSize < size_) {
    std::memcpy(buffer, data_, bufferSize);
    *size = bufferSize;
    return S_FALSE;
  }
  // memcpy must not get a null pointer even for zero bytes, so empty data skips it.
  if (size_ != 0) std::memcpy(buffer, data_, size_);
  *size = size_;
  return S_OK;
}

// ---- Plug-and-play handlers

HRESULT ParsePnPHandlers(const CcfxCfgComponent& component, zk::qal::Vector<GUID>& guids,
                         zk::qal::StringVector& names, wchar_t separator) {
  const cfxComponent2& record = component.record();
  if (record.type != kCfxResourceExpertComponent) return E_UNEXPECTED;
  // A distinct code separates a component without handlers from one whose text was parsed.
  if (record.pnp == nullptr || record.pnp[0] == L'\0') return CFX_E_NOPNPHANDLERS;
  try {
    const wchar_t* start = record.pnp;
    for (;;) {
      // With a comma as separator, "A,B" gives A and B, and "A," gives just A because start then
      // stands on the terminator. "A,,B" gives three tokens, the middle one empty.
      const wchar_t* end = std::wcschr(start, separator);
      // Text after the last separator is a token only when there is some.
      if (end == nullptr && *start == L'\0') break;
      const zk::qal::String token = end != nullptr ? zk::qal::String(start, static_cast<size_t>(end - start))
                                                   : zk::qal::String(start);
      const GUID parsed = cfxGuidFromString(token.c_str());
      CFX_TEST_POINT();
      // A token that yields no GUID is taken as a name, so guids receives no nil entry. Both lists
      // are appended to, not cleared.
      if (!cfxIsNilGuid(parsed)) guids.push_back(parsed);
      else names.push_back(token);
      if (end == nullptr) break;
      // end points at a separator, so the next character is at worst the terminator and start
      // stays inside the text.
      start = end + 1;
    }
  } catch (const std::bad_alloc&) {
    // Tokens stored before memory ran out remain in the lists, so a caller should not take them as
    // complete after a failure.
    return cfxOutOfMemory(kSigParse);
  }
  return S_OK;
}
