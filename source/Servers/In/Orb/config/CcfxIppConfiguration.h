#pragma once
// CcfxIppConfiguration: the configuration the server configuration hands to its
// experts in place of itself.
//
// This form refuses everything: SetStorage and RunResourceExperts answer
// CFX_E_READONLY; every other operation answers E_OUTOFMEMORY while this process
// is in lockdown (cfxInLockdown: its own allocation failures, not an event another
// process left set) and E_NOTIMPL otherwise; it wraps no object.
//
// Its count only records AddRef and Release: the configuration that made it
// deletes it, whatever experts still hold.
#include <cstdint>

#include "source/Common/IcfxStorage.h"
#include "zk/qal/AtomicInteger.h"

class CcfxCfgConfiguration;
class CcfxQuantumLock;

class CcfxIppConfiguration final : public IcfxConfiguration {
 public:
  CcfxIppConfiguration(CcfxCfgConfiguration*, CcfxQuantumLock*) {}
  CcfxIppConfiguration(const CcfxIppConfiguration&) = delete;
  CcfxIppConfiguration& operator=(const CcfxIppConfiguration&) = delete;
  ~CcfxIppConfiguration() = default;

  // IUnknown, IcfxStorage and IcfxConfiguration; nothing else.
  HRESULT QueryInterface(REFIID iid, void** out) override;
  uint32_t AddRef() override { return static_cast<uint32_t>(references_.increment()); }
  uint32_t Release() override { return static_cast<uint32_t>(references_.decrement()); }

  HRESULT GetURL(wchar_t**) override { return Refuse(); }
  HRESULT SetLocale(cfxLocale) override { return Refuse(); }
  HRESULT GetLocale(cfxLocale*) override { return Refuse(); }
  HRESULT CreateClassQuery(cfxID, BOOL, cfxQueryOperator, IcfxQuery**) override { return Refuse(); }
  HRESULT CreateObjectQuery(cfxID, BOOL, cfxQueryOperator, IcfxQuery**) override { return Refuse(); }
  HRESULT GetClass(cfxID, IcfxClass**) override { return Refuse(); }
  HRESULT EnumClasses(IcfxQuery*, IcfxEnumID**) override { return Refuse(); }
  HRESULT AddObserver(uint32_t, cfxID, IcfxStorageObserver*) override { return Refuse(); }
  HRESULT RemoveObserver(IcfxStorageObserver*) override { return Refuse(); }
  HRESULT Commit(uint32_t, IcfxError**) override { return Refuse(); }
  HRESULT Revert() override { return Refuse(); }
  HRESULT ExportToFile(uint32_t, cfxID*, const wchar_t*) override { return Refuse(); }
  HRESULT ImportFromFile(const wchar_t*) override { return Refuse(); }
  HRESULT ReserveSpace(cfxID, uint32_t) override { return Refuse(); }
  HRESULT CreateInstance(cfxID, BOOL, IcfxObject**) override { return Refuse(); }
  HRESULT CreateInstances(cfxID, uint32_t, IcfxObject**) override { return Refuse(); }
  HRESULT AddObjectAsRemote(IcfxObject*) override { return Refuse(); }
  HRESULT RemoveObject(cfxID, IcfxError**) override { return Refuse(); }
  HRESULT RemoveObjects(uint32_t, cfxID*) override { return Refuse(); }
  HRESULT GetObject(cfxID, IcfxObject**) override { return Refuse(); }
  HRESULT GetObjects(uint32_t, cfxID*, IcfxObject**) override { return Refuse(); }
  HRESULT GetObjectI32Value(cfxID, cfxAttributeID, int32_t*) override { return Refuse(); }
  HRESULT GetObjectU32Value(cfxID, cfxAttributeID, uint32_t*) override { return Refuse(); }
  HRESULT GetObjectF64Value(cfxID, cfxAttributeID, double*) override { return Refuse(); }
  HRESULT GetObjectStringValue(cfxID, cfxAttributeID, wchar_t**) override { return Refuse(); }
  HRESULT GetObjectGuidValue(cfxID, cfxAttributeID, GUID*) override { return Refuse(); }
  HRESULT GetObjectReferenceValue(cfxID, cfxAttributeID, IcfxObject**) override { return Refuse(); }
  HRESULT EnumObjects(IcfxQuery*, IcfxEnumID**) override { return Refuse(); }
  HRESULT AddIndex(cfxID, cfxAttributeID) override { return Refuse(); }
  HRESULT RemoveIndex(cfxID, cfxAttributeID) override { return Refuse(); }
  HRESULT UpdateIndices() override { return Refuse(); }
  HRESULT GetStorage(IcfxStorage**) override { return Refuse(); }
  HRESULT SetStorage(IcfxStorage*) override { return CFX_E_READONLY; }
  HRESULT Logon(const wchar_t*, const wchar_t*, const wchar_t*) override { return Refuse(); }
  HRESULT Logoff() override { return Refuse(); }
  HRESULT AddConfigurationObserver(IcfxConfigurationObserver*) override { return Refuse(); }
  HRESULT RemoveConfigurationObserver(IcfxConfigurationObserver*) override { return Refuse(); }
  HRESULT DeployToStorage(IcfxObject*, IcfxStorage*) override { return Refuse(); }
  HRESULT RunResourceExperts(uint32_t, cfxID*) override { return CFX_E_READONLY; }

  // The view object an expert sees for a configuration object.
  HRESULT TransformInternalToExternal(IcfxObject*, IcfxObject**) { return E_NOTIMPL; }

 private:
  static HRESULT Refuse();

  zk::qal::AtomicInteger references_{0};
};
