#pragma once
// CcfxIppConfiguration: the expert view, the configuration the server configuration
// hands to its experts in place of itself. A restricted pass-through:
//
// - Every operation but the count, QueryInterface and the two refused ones answers
//   E_OUTOFMEMORY first while this process is in lockdown (cfxInLockdown: its own
//   allocation failures, not an event another process left set).
// - SetStorage and RunResourceExperts are refused (CFX_E_READONLY).
// - Objects and classes going out are wrapped as view objects and view classes
//   (CcfxIppObject, CcfxIppOrbClass); objects coming in must be view objects and are
//   unwrapped to their configuration objects. Anything else handed in is refused
//   (null: E_POINTER or E_INVALIDARG; of another implementation: E_NOINTERFACE).
// - Changing operations take the configuration's quantum lock inside a
//   CcfxCoOptGuard and keep it: the calling thread holds the quantum until it calls
//   the view's Commit or Revert, which release it. Inputs are checked before the
//   quantum is taken, so a refused call changes nothing and takes nothing.
// - Commit answers a commit skipped because one is running (CFX_S_COMMITSKIPPED) as
//   S_OK, and the quantum then stays with the thread.
// - An operation that hands out several objects hands out all or none: on a failed
//   wrapping every output entry is null and the first failure is the result.
//
// Its count only records AddRef and Release: the configuration that made it deletes
// it, whatever experts still hold. It has no lock of its own.
#include <cstdint>

#include "source/Common/IcfxDictionary.h"
#include "source/Common/IcfxStorage.h"
#include "source/Servers/In/Orb/config/CcfxQuantumLock.h"
#include "zk/qal/AtomicInteger.h"

class CcfxCfgConfiguration;

// Identity of a view object: answered with the object itself.
inline constexpr IID IID_CcfxIppObject = {0xdeb2ca82, 0x7df3, 0x4612, {0x88, 0x98, 0xc7, 0xde, 0xe2, 0xd7, 0x5c, 0x51}};

class CcfxIppConfiguration final : public IcfxConfiguration, public IcfxFastStorage, public IcfxDictionaryMapping {
 public:
  // Both outlive the view.
  CcfxIppConfiguration(CcfxCfgConfiguration* configuration, CcfxQuantumLock* quantumLock)
      : configuration_(configuration), quantumLock_(quantumLock) {}
  CcfxIppConfiguration(const CcfxIppConfiguration&) = delete;
  CcfxIppConfiguration& operator=(const CcfxIppConfiguration&) = delete;
  ~CcfxIppConfiguration() = default;

  // IUnknown, IcfxStorage and IcfxConfiguration: the view; IcfxFastStorage and
  // IcfxDictionaryMapping; nothing else.
  HRESULT QueryInterface(REFIID iid, void** out) override;
  uint32_t AddRef() override { return static_cast<uint32_t>(references_.increment()); }
  uint32_t Release() override { return static_cast<uint32_t>(references_.decrement()); }

  // ---- Passed through
  HRESULT GetURL(wchar_t** url) override;
  HRESULT SetLocale(cfxLocale locale) override;
  HRESULT GetLocale(cfxLocale* out) override;
  HRESULT CreateClassQuery(cfxID classID, BOOL deep, cfxQueryOperator op, IcfxQuery** out) override;
  HRESULT CreateObjectQuery(cfxID classID, BOOL deep, cfxQueryOperator op, IcfxQuery** out) override;
  HRESULT EnumClasses(IcfxQuery* query, IcfxEnumID** out) override;
  HRESULT AddObserver(uint32_t mask, cfxID target, IcfxStorageObserver* observer) override;
  HRESULT RemoveObserver(IcfxStorageObserver* observer) override;
  HRESULT ExportToFile(uint32_t count, cfxID* objects, const wchar_t* file) override;
  HRESULT ImportFromFile(const wchar_t* file) override;
  HRESULT ReserveSpace(cfxID classID, uint32_t count) override;
  HRESULT GetObjectI32Value(cfxID object, cfxAttributeID id, int32_t* out) override;
  HRESULT GetObjectU32Value(cfxID object, cfxAttributeID id, uint32_t* out) override;
  HRESULT GetObjectF64Value(cfxID object, cfxAttributeID id, double* out) override;
  HRESULT GetObjectStringValue(cfxID object, cfxAttributeID id, wchar_t** out) override;
  HRESULT GetObjectGuidValue(cfxID object, cfxAttributeID id, GUID* out) override;
  HRESULT EnumObjects(IcfxQuery* query, IcfxEnumID** out) override;
  HRESULT AddIndex(cfxID classID, cfxAttributeID id) override;
  HRESULT RemoveIndex(cfxID classID, cfxAttributeID id) override;
  HRESULT UpdateIndices() override;
  HRESULT Logon(const wchar_t* user, const wchar_t* domain, const wchar_t* password) override;
  HRESULT Logoff() override;
  HRESULT AddConfigurationObserver(IcfxConfigurationObserver* observer) override;
  HRESULT RemoveConfigurationObserver(IcfxConfigurationObserver* observer) override;
  HRESULT GetDictionary(cfxID classID, cfxID* dictionary) override;
  HRESULT GetClasses(cfxID dictionary, IcfxEnumID** out) override;

  // ---- Wrapping what comes back
  HRESULT GetClass(cfxID classID, IcfxClass** out) override;
  HRESULT GetObject(cfxID object, IcfxObject** out) override;
  // The configuration's result, every entry wrapped (null where it found nothing).
  HRESULT GetObjects(uint32_t count, cfxID* objects, IcfxObject** out) override;
  // Only an exact S_OK with an object is wrapped; otherwise *out is null.
  HRESULT GetObjectReferenceValue(cfxID object, cfxAttributeID id, IcfxObject** out) override;
  HRESULT EnumObjects(IcfxQuery* query, IcfxEnumObject** out) override;
  HRESULT GetObject(cfxID object, cfxID classID, IcfxObject** out) override;
  HRESULT GetObjects(uint32_t count, cfxID* objects, cfxID* classes, IcfxObject** out) override;

  // ---- The view itself: experts see it as the storage
  HRESULT GetStorage(IcfxStorage** out) override;

  // ---- Unwrapping what goes in
  HRESULT DeployToStorage(IcfxObject* object, IcfxStorage* storage) override;

  // ---- Taking the quantum and keeping it
  HRESULT CreateInstance(cfxID classID, BOOL flag, IcfxObject** out) override;
  HRESULT CreateInstances(cfxID classID, uint32_t count, IcfxObject** out) override;
  HRESULT AddObjectAsRemote(IcfxObject* object) override;
  HRESULT RemoveObject(cfxID object, IcfxError** out) override;
  HRESULT RemoveObjects(uint32_t count, cfxID* objects) override;
  HRESULT RemoveObjectByClass(cfxID classID, cfxID object) override;
  HRESULT RemoveObject(IcfxObject* object) override;
  // Every object must be a view object; otherwise nothing is removed.
  HRESULT RemoveObjects(uint32_t count, IcfxObject** objects) override;

  // ---- Taking the quantum and releasing it
  HRESULT Commit(uint32_t flags, IcfxError** error) override;
  // The configuration's result, whatever the release answers.
  HRESULT Revert() override;

  // ---- Refused
  HRESULT SetStorage(IcfxStorage*) override { return CFX_E_READONLY; }
  HRESULT RunResourceExperts(uint32_t, cfxID*) override { return CFX_E_READONLY; }

  // ---- For the view's objects and the configuration

  // A new view object over a configuration object (which gains a reference), or a
  // view class over a class: E_INVALIDARG for a null inner one, E_POINTER for a null
  // out, E_OUTOFMEMORY (reported) when it cannot be made; *out null on failure.
  HRESULT TransformInternalToExternal(IcfxObject* inner, IcfxObject** out);
  HRESULT TransformInternalToExternal(IcfxClass* inner, IcfxClass** out);
  // The configuration object a view object wraps, without a reference of its own
  // (the caller's reference on the view object keeps it): E_INVALIDARG for null,
  // E_NOINTERFACE for an object that is not a view object (*out untouched).
  static HRESULT TransformExternalToInternal(IUnknown* object, IcfxObject** out);
  // What the layer below fetched, wrapped into *out (already null), the inner object
  // released: its failure, or the wrapping's result. A null inner object gives the
  // layer's own result.
  HRESULT WrapFetched(HRESULT fetched, IcfxObject* inner, IcfxObject** out);
  // The same for a reference read: only an exact S_OK is wrapped.
  HRESULT WrapReference(HRESULT fetched, IcfxObject* inner, IcfxObject** out);
  // Wraps `count` inner objects (null entries stay null) into `out`, releasing each
  // inner one. On the first failure every entry of `out` is null, every inner and
  // wrapped object released, and that failure returned. `inner` may be `out`.
  HRESULT WrapAll(uint32_t count, IcfxObject** inner, IcfxObject** out);

  // Opens a guard on the quantum lock and takes the quantum for the calling thread,
  // then runs `call` (still guarded); the quantum lock's refusal otherwise.
  template <class Call>
  HRESULT Locked(Call call);

 private:
  IcfxConfiguration* Inner() const;
  IcfxFastStorage* InnerFast() const;

  zk::qal::AtomicInteger references_{0};
  CcfxCfgConfiguration* const configuration_;
  CcfxQuantumLock* const quantumLock_;
};

template <class Call>
HRESULT CcfxIppConfiguration::Locked(Call call) {
  const CcfxCoOptGuard guard(quantumLock_);
  const HRESULT locked = quantumLock_->QLock();
  if (FAILED(locked)) return locked;
  return call();
}
