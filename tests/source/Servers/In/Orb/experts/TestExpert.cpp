// An expert library for the tests: both entry points (unless built without
// them), a resource expert offering every interface the script allows, and an
// object expert, each doing what the script says for its component GUID. The
// copy a service loads reads its script from a file (ScriptFile.h).
#include "source/Common/IcfxObject.h"
#include "source/Common/IcfxStorage.h"
#include "tests/source/Servers/In/Orb/experts/TestExpertControl.h"
#if TEST_EXPERT_SCRIPT_FILE
#include "tests/source/Servers/In/Orb/experts/ScriptFile.h"
#endif

using expertscript::Control;

namespace {

// One Control serves the whole library, built on first use. The experts, the create functions and
// cfxtestExpertControl all reach this same instance, so steps set through the exported pointer
// govern the experts' calls.
Control& Script() {
  static Control control;
  return control;
}

bool Same(REFIID a, REFIID b) { return std::memcmp(&a, &b, sizeof a) == 0; }

constexpr IID kUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// The counted part every expert shares.
class Counted {
 public:
  Counted() { ++Script().alive; }
  virtual ~Counted() { --Script().alive; }
  uint32_t Up() { return ++refs_; }
  // The new count is kept in a local because refs_ is gone after delete this. The virtual
  // destructor lets the delete reach the derived expert and lower alive.
  uint32_t Down() {
    const uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  // Starts at 1 for the creator: the create functions hand that reference to their caller without
  // calling Up.
  std::atomic<uint32_t> refs_{1};
};

class ResourceExpert;

// What the expert answers for an offline storage: its calls are recorded with
// an "offline:" prefix.
class OfflineFace final : public IcfxOfflineResourceExpert {
 public:
  explicit OfflineFace(ResourceExpert& owner) : owner_(owner) {}
  HRESULT QueryInterface(REFIID iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  HRESULT InitializeForConfiguration(IcfxConfiguration* c, IcfxError**) override;
  HRESULT FinalizeForConfiguration(IcfxConfiguration* c) override;
  HRESULT AddResourceForObject(IcfxObject* o, IcfxError**) override;
  HRESULT RemoveResourceForObject(IcfxObject* o, IcfxError**) override;
  HRESULT SynchronizeToConfiguration(IcfxConfiguration* c, IcfxResourceExpertContext* context) override;

 private:
  // The face is a member of its owner, so this reference stays valid for as long as the face
  // exists.
  ResourceExpert& owner_;
};

// Offers several interfaces from one object, with the interfaces mask deciding which of them
// QueryInterface admits. The offline interface sits in a separate member because some of its
// methods have the same signatures as the online ones: a single override would serve both, and the
// "offline:" prefix could not be chosen.
class ResourceExpert final : public Counted,
                             public IcfxResourceExpertWithDowngradeSupport,
                             public IcfxImportExportFilter,
                             public IcfxImportExportFilter2 {
 public:
  ResourceExpert(const GUID& id, uint32_t interfaces) : id_(id), interfaces_(interfaces), offline_(*this) {}

  // In the script file build the file is checked before each operation, so an edit takes effect at
  // the next call. The operation string is the key that scripts and tests match, so renaming one
  // breaks them.
  HRESULT Call(const char* operation, IUnknown* subject = nullptr, std::vector<uint32_t> numbers = {}) {
#if TEST_EXPERT_SCRIPT_FILE
    expertscript::ReadScriptFile(Script());
#endif
    return Script().Call(id_, operation, subject, nullptr, std::move(numbers));
  }

  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    // The scripted result is dropped, so an answer step cannot refuse the interface here; a throw
    // leaves *out null and the count unchanged.
    if (Same(iid, IID_IcfxImportExportFilter) && (interfaces_ & expertscript::kFilter) != 0)
      Call("QueryFilter");  // may throw, as the script says
    // The class has several interface bases, so a cast straight to IUnknown would be ambiguous.
    // Going through one fixed base also gives the same identity pointer at each query.
    if (Same(iid, kUnknown)) *out = static_cast<IcfxResourceExpert*>(this);
    else if (Same(iid, IID_IcfxResourceExpert2) && Has(expertscript::kSecond))
      *out = static_cast<IcfxResourceExpert2*>(this);
    else if (Same(iid, IID_IcfxResourceExpert3) && Has(expertscript::kThird))
      *out = static_cast<IcfxResourceExpert3*>(this);
    else if (Same(iid, IID_IcfxResourceExpert4) && Has(expertscript::kFourth))
      *out = static_cast<IcfxResourceExpert4*>(this);
    else if (Same(iid, IID_IcfxResourceExpertWithDowngradeSupport) && Has(expertscript::kDowngrade))
      *out = static_cast<IcfxResourceExpertWithDowngradeSupport*>(this);
    else if (Same(iid, IID_IcfxOfflineResourceExpert) && Has(expertscript::kOffline))
      *out = &offline_;
    else if (Same(iid, IID_IcfxImportExportFilter) && Has(expertscript::kFilter))
      *out = static_cast<IcfxImportExportFilter*>(this);
    else if (Same(iid, IID_IcfxImportExportFilter2) && Has(expertscript::kFilter2))
      *out = static_cast<IcfxImportExportFilter2*>(this);
    else
      return E_NOINTERFACE;
    // Reached only after a match. The offline face has no count of its own, so a pointer to it is
    // counted here as well.
    Up();
    return S_OK;
  }
  uint32_t AddRef() override { return Up(); }
  uint32_t Release() override { return Down(); }

  HRESULT InitializeForConfiguration(IcfxConfiguration* c, IcfxError**) override { return Call("Initialize", c); }
  HRESULT FinalizeForConfiguration(IcfxConfiguration* c) override { return Call("Finalize", c); }
  HRESULT AddResourceForObject(IcfxObject* o, IcfxError**) override { return Call("Add", o); }
  HRESULT RemoveResourceForObject(IcfxObject* o, IcfxError**) override { return Call("Remove", o); }
  HRESULT PlugAndPlayAction(uint32_t flags, uint32_t data, IcfxError**) override {
    return Call("PlugAndPlay", nullptr, {flags, data});
  }
  HRESULT SynchronizeToConfiguration(IcfxConfiguration* c, uint32_t pass) override {
    return Call("Synchronize", c, {pass});
  }
  HRESULT SynchronizeToConfiguration(IcfxConfiguration* c, IcfxResourceExpertContext* context) override {
    // Stays 0 in the record if GetPass writes nothing. The name "Synchronize2" keeps this overload
    // apart from the one that gets the pass directly.
    uint32_t pass = 0;
    context->GetPass(&pass);
    return Call("Synchronize2", c, {pass});
  }
  HRESULT UpgradeResources(IcfxConfiguration* c, cfxUpgradeType, uint32_t from, uint32_t to) override {
    return Call("Upgrade", c, {from, to});
  }
  // Only the two versions are recorded, not the type or the id. StartupPassTest relies on their
  // order: its upgrade records from 1 to 2 must make the numbers begin with 1, 2.
  HRESULT UpgradeResources2(IcfxConfiguration* c, cfxUpgradeType, cfxID, uint32_t from, uint32_t to) override {
    return Call("Upgrade2", c, {from, to});
  }
  // The change of a kChange step gets the first object of the batch.
  HRESULT UpdateResources(uint32_t added, IcfxObject** addedObjects, uint32_t removed, IcfxObject** removedObjects,
                          uint32_t modified, const cfxModifiedObject* modifiedObjects) override {
    // Picks by added, then modified, then removed, and tests each count before indexing, so an
    // empty array is not touched. With 0 added, 1 removed and 2 modified the subject is
    // modifiedObjects[0].object, and the recorded numbers are 0, 1, 2.
    IcfxObject* first = added != 0      ? addedObjects[0]
                        : modified != 0 ? modifiedObjects[0].object
                        : removed != 0  ? removedObjects[0]
                                        : nullptr;
    return Call("Update", first, {added, removed, modified});
  }
  HRESULT DowngradeResources2(IcfxConfiguration* c, cfxDowngradeType, cfxID, uint32_t from, uint32_t to) override {
    return Call("Downgrade2", c, {from, to});
  }
  HRESULT ImportObject(IcfxObject* o) override { return Call("Import", o); }
  HRESULT ExportObject(IcfxObject* o) override { return Call("Export", o); }
  // The reserved slots answer without asking the script, so no call is recorded for them.
  HRESULT Reserved1() override { return E_NOTIMPL; }
  HRESULT Reserved2() override { return E_NOTIMPL; }
  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT Reserved6() override { return E_NOTIMPL; }
  HRESULT ImportOldObject(IcfxObject* o, uint32_t from, uint32_t to) override {
    return Call("ImportOld", o, {from, to});
  }

 private:
  bool Has(uint32_t bit) const { return (interfaces_ & bit) != 0; }

  GUID id_;
  // Fixed at creation: a later change of the scripted interfaces shows only in experts created
  // afterwards.
  uint32_t interfaces_;
  OfflineFace offline_;
};

HRESULT OfflineFace::QueryInterface(REFIID iid, void** out) { return owner_.QueryInterface(iid, out); }
uint32_t OfflineFace::AddRef() { return owner_.AddRef(); }
// May destroy the owner, and this face with it, when the last reference goes.
uint32_t OfflineFace::Release() { return owner_.Release(); }
HRESULT OfflineFace::InitializeForConfiguration(IcfxConfiguration* c, IcfxError**) {
  return owner_.Call("offline:Initialize", c);
}
HRESULT OfflineFace::FinalizeForConfiguration(IcfxConfiguration* c) { return owner_.Call("offline:Finalize", c); }
HRESULT OfflineFace::AddResourceForObject(IcfxObject* o, IcfxError**) { return owner_.Call("offline:Add", o); }
HRESULT OfflineFace::RemoveResourceForObject(IcfxObject* o, IcfxError**) { return owner_.Call("offline:Remove", o); }
// The context is ignored, so no pass number is recorded, unlike the online "Synchronize2".
HRESULT OfflineFace::SynchronizeToConfiguration(IcfxConfiguration* c, IcfxResourceExpertContext*) {
  return owner_.Call("offline:Synchronize", c);
}

// Its calls go directly to the Control without checking the script file; in that build they follow
// whatever a ResourceExpert call last loaded.
class ObjectExpert final : public Counted, public IcfxObjectExpert {
 public:
  explicit ObjectExpert(const GUID& id) : id_(id) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (!Same(iid, kUnknown)) return E_NOINTERFACE;
    *out = static_cast<IcfxObjectExpert*>(this);
    Up();
    return S_OK;
  }
  uint32_t AddRef() override { return Up(); }
  uint32_t Release() override { return Down(); }
  HRESULT Attach(IcfxObject* o) override { return Script().Call(id_, "Attach", o); }
  HRESULT Detach(IcfxObject* o) override { return Script().Call(id_, "Detach", o); }
  // The attribute goes into the numbers, not into a list, so the recorded lists come from Check
  // and Commit alone.
  HRESULT AttributeSet(IcfxObject* o, cfxAttributeID a) override {
    return Script().Call(id_, "AttributeSet", o, nullptr, {a});
  }
  HRESULT AttributeRead(IcfxObject* o, cfxAttributeID a) override {
    return Script().Call(id_, "AttributeRead", o, nullptr, {a});
  }
  HRESULT Check(IcfxObject* o, uint32_t count, cfxAttributeID* ids) override {
    // A count of 0 gives an empty list, still passed by address, unlike the null that other
    // operations pass. SmartObjectTest depends on this: a commit with nothing changed must show up
    // as an empty entry.
    const std::vector<cfxAttributeID> list(ids, ids + count);
    return Script().Call(id_, "Check", o, &list);
  }
  HRESULT Commit(IcfxObject* o, uint32_t count, cfxAttributeID* ids) override {
    const std::vector<cfxAttributeID> list(ids, ids + count);
    return Script().Call(id_, "Commit", o, &list);
  }
  HRESULT Seventh(IcfxObject* o, uint32_t, cfxAttributeID) override { return Script().Call(id_, "Seventh", o); }

 private:
  GUID id_;
};

}  // namespace

extern "C" {

// The caller gets a pointer to the library's static instance and must not delete it.
__attribute__((visibility("default"))) Control* cfxtestExpertControl() { return &Script(); }

#if TEST_EXPERT_ENTRIES
__attribute__((visibility("default"))) HRESULT cfxCreateResourceExpert(GUID component, void** expert) {
  // A copy, taken before the "Create" step runs, so whatever that step changes does not affect
  // this creation.
  const expertscript::Component script = Script().Entry(component);
  // Recorded even when no expert is handed out. The step's result is dropped; what the caller sees
  // is script.entry, which is independent of *expert, so a test can pair a success with a null
  // expert or a failure with a real one.
  Script().Call(component, "Create");
  *expert = script.givesExpert ? static_cast<IcfxResourceExpert*>(new ResourceExpert(component, script.interfaces))
                               : nullptr;
  return script.entry;
}

__attribute__((visibility("default"))) HRESULT cfxCreateObjectExpert(GUID component, void** expert) {
  const expertscript::Component script = Script().Entry(component);
  // As with resource experts, a "Create" step that throws leaves *expert unassigned, since the
  // expert is made only afterwards.
  Script().Call(component, "Create");
  *expert = script.givesExpert ? static_cast<IcfxObjectExpert*>(new ObjectExpert(component)) : nullptr;
  return script.entry;
}
#endif

}  // extern "C"
