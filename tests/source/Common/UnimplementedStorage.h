/*
 * Gives tests a base class in which the storage operations fail in one uniform way, so that a
 * test's storage has to override just the calls it wants to succeed. The methods keep no state,
 * can be called in any order and read none of their arguments, which is why the parameters have no
 * names. Output pointers are left unwritten, so a caller has to look at the result before using an
 * output. An operation reached by mistake shows up as E_NOTIMPL instead of seeming to work.
 */
#pragma once
// A storage for tests that answers E_NOTIMPL to every operation: a test's own
// storage derives from it and answers only what the test uses (its identity and
// counts among them).
#include "source/Common/IcfxStorage.h"

namespace cfxtest {

// Each method is marked override, so a signature changed in IcfxStorage stops the build here
// rather than leaving a stale method beside the new one.
class UnimplementedStorage : public IcfxStorage {
 public:
  HRESULT GetURL(wchar_t**) override { return E_NOTIMPL; }
  HRESULT SetLocale(cfxLocale) override { return E_NOTIMPL; }
  HRESULT GetLocale(cfxLocale*) override { return E_NOTIMPL; }
  HRESULT CreateClassQuery(cfxID, BOOL, cfxQueryOperator, IcfxQuery**) override { return E_NOTIMPL; }
  HRESULT CreateObjectQuery(cfxID, BOOL, cfxQueryOperator, IcfxQuery**) override { return E_NOTIMPL; }
  HRESULT GetClass(cfxID, IcfxClass**) override { return E_NOTIMPL; }
  HRESULT EnumClasses(IcfxQuery*, IcfxEnumID**) override { return E_NOTIMPL; }
  HRESULT AddObserver(uint32_t, cfxID, IcfxStorageObserver*) override { return E_NOTIMPL; }
  HRESULT RemoveObserver(IcfxStorageObserver*) override { return E_NOTIMPL; }
  HRESULT Commit(uint32_t, IcfxError**) override { return E_NOTIMPL; }
  HRESULT Revert() override { return E_NOTIMPL; }
  HRESULT ExportToFile(uint32_t, cfxID*, const wchar_t*) override { return E_NOTIMPL; }
  HRESULT ImportFromFile(const wchar_t*) override { return E_NOTIMPL; }
  HRESULT ReserveSpace(cfxID, uint32_t) override { return E_NOTIMPL; }
  HRESULT CreateInstance(cfxID, BOOL, IcfxObject**) override { return E_NOTIMPL; }
  HRESULT CreateInstances(cfxID, uint32_t, IcfxObject**) override { return E_NOTIMPL; }
  HRESULT AddObjectAsRemote(IcfxObject*) override { return E_NOTIMPL; }
  HRESULT RemoveObject(cfxID, IcfxError**) override { return E_NOTIMPL; }
  HRESULT RemoveObjects(uint32_t, cfxID*) override { return E_NOTIMPL; }
  // The answer is E_NOTIMPL and not CFX_E_NOOBJECT, so code that treats a missing object specially
  // does not take this for one. A storage that is to resolve references has to override this
  // method.
  HRESULT GetObject(cfxID, IcfxObject**) override { return E_NOTIMPL; }
  HRESULT GetObjects(uint32_t, cfxID*, IcfxObject**) override { return E_NOTIMPL; }
  HRESULT GetObjectI32Value(cfxID, cfxAttributeID, int32_t*) override { return E_NOTIMPL; }
  HRESULT GetObjectU32Value(cfxID, cfxAttributeID, uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetObjectF64Value(cfxID, cfxAttributeID, double*) override { return E_NOTIMPL; }
  HRESULT GetObjectStringValue(cfxID, cfxAttributeID, wchar_t**) override { return E_NOTIMPL; }
  HRESULT GetObjectGuidValue(cfxID, cfxAttributeID, GUID*) override { return E_NOTIMPL; }
  HRESULT GetObjectReferenceValue(cfxID, cfxAttributeID, IcfxObject**) override { return E_NOTIMPL; }
  HRESULT EnumObjects(IcfxQuery*, IcfxEnumID**) override { return E_NOTIMPL; }
  HRESULT AddIndex(cfxID, cfxAttributeID) override { return E_NOTIMPL; }
  HRESULT RemoveIndex(cfxID, cfxAttributeID) override { return E_NOTIMPL; }
  HRESULT UpdateIndices() override { return E_NOTIMPL; }
};

}  // namespace cfxtest
