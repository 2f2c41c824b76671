/*
 * Supplies failing bodies for two wide interfaces, so that a fake derives from one of these
 * classes and writes just the operations its test exercises. A call that strays to any other
 * operation gets a failure code, which the code under test sees as an ordinary error result. The
 * classes hold no state and count no references, so lifetime and identity belong to the derived
 * fake. Because each body is marked override, a changed signature in an interface stops the build
 * here instead of leaving a stub that hides the operation.
 */
#pragma once
// Bases for fakes of the object and change-list interfaces: every operation
// answers E_NOTIMPL except the few each fake must give itself (IUnknown, an
// object's GetID, GetClass and IsType, a list's HasChanges and
// SendNotifications). No test framework needed.
#include "source/Common/IcfxChangeList.h"
#include "source/Common/IcfxObject.h"

namespace cfxtest {

// Stays abstract until a derived fake supplies the operations left out here. The bodies run in
// table order, from Check in slot 6 to GetStorage in slot 42, as InterfaceTest.cpp pins them; the
// order is for reading, since an override takes its slot from the interface and not from its place
// in this class.
class ObjectStub : public IcfxObject {
 public:
  HRESULT Check(IcfxError**) override { return E_NOTIMPL; }
  HRESULT Commit(IcfxError**) override { return E_NOTIMPL; }
  HRESULT Revert() override { return E_NOTIMPL; }
  HRESULT EnumAttributes(IcfxEnumAttributeID**) override { return E_NOTIMPL; }
  HRESULT SetI32(cfxAttributeID, int32_t) override { return E_NOTIMPL; }
  HRESULT SetU32(cfxAttributeID, uint32_t) override { return E_NOTIMPL; }
  HRESULT SetF64(cfxAttributeID, double) override { return E_NOTIMPL; }
  HRESULT SetGuid(cfxAttributeID, GUID) override { return E_NOTIMPL; }
  HRESULT SetString(cfxAttributeID, const wchar_t*) override { return E_NOTIMPL; }
  HRESULT SetBlob(cfxAttributeID, IcfxBlob*) override { return E_NOTIMPL; }
  HRESULT SetReference(cfxAttributeID, IcfxObject*) override { return E_NOTIMPL; }
  HRESULT SetI32Array(cfxAttributeID, uint32_t, int32_t*) override { return E_NOTIMPL; }
  HRESULT SetU32Array(cfxAttributeID, uint32_t, uint32_t*) override { return E_NOTIMPL; }
  HRESULT SetF64Array(cfxAttributeID, uint32_t, double*) override { return E_NOTIMPL; }
  HRESULT SetGuidArray(cfxAttributeID, uint32_t, GUID*) override { return E_NOTIMPL; }
  HRESULT SetStringArray(cfxAttributeID, uint32_t, wchar_t**) override { return E_NOTIMPL; }
  HRESULT SetReferenceArray(cfxAttributeID, uint32_t, IcfxObject**) override { return E_NOTIMPL; }
  // The getters return without writing through their out parameters, so a caller that ignores the
  // result reads whatever its variable held before the call.
  HRESULT GetI32(cfxAttributeID, int32_t*) override { return E_NOTIMPL; }
  HRESULT GetU32(cfxAttributeID, uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetF64(cfxAttributeID, double*) override { return E_NOTIMPL; }
  HRESULT GetGuid(cfxAttributeID, GUID*) override { return E_NOTIMPL; }
  HRESULT GetString(cfxAttributeID, wchar_t**) override { return E_NOTIMPL; }
  HRESULT GetBlob(cfxAttributeID, IcfxBlob**) override { return E_NOTIMPL; }
  HRESULT GetReference(cfxAttributeID, IcfxObject**) override { return E_NOTIMPL; }
  HRESULT GetI32Array(cfxAttributeID, uint32_t, int32_t*, uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetU32Array(cfxAttributeID, uint32_t, uint32_t*, uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetF64Array(cfxAttributeID, uint32_t, double*, uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetGuidArray(cfxAttributeID, uint32_t, GUID*, uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetStringArray(cfxAttributeID, uint32_t, wchar_t**, uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetReferenceArray(cfxAttributeID, uint32_t, IcfxObject**, uint32_t*) override { return E_NOTIMPL; }
  HRESULT AddToReferenceArray(cfxAttributeID, IcfxObject*) override { return E_NOTIMPL; }
  HRESULT RemoveFromReferenceArray(cfxAttributeID, IcfxObject*) override { return E_NOTIMPL; }
  HRESULT GetReferenceArrayAsEnum(IcfxQuery*, cfxAttributeID, IcfxEnumID**) override { return E_NOTIMPL; }
  HRESULT Clone(BOOL, IcfxObject**) override { return E_NOTIMPL; }
  HRESULT GetAccess(uint32_t*) override { return E_NOTIMPL; }
  HRESULT SetAccess(uint32_t) override { return E_NOTIMPL; }
  HRESULT GetStorage(IcfxStorage**) override { return E_NOTIMPL; }
};

// Follows the order of the IcfxChangeList table, with gaps where the derived fake must answer:
// HasChanges belongs in slot 5, between SetInfo and AppendAddObject, and SendNotifications in slot
// 16, between CascadeChanges and DeliverChanges.
class ChangeListStub : public IcfxChangeList {
 public:
  HRESULT GetInfo(cfxChangeSource*) override { return E_NOTIMPL; }
  HRESULT SetInfo(cfxChangeSource) override { return E_NOTIMPL; }
  HRESULT AppendAddObject(IcfxObject*, BOOL) override { return E_NOTIMPL; }
  HRESULT AppendAddChildObject(IcfxObject*, IcfxObject*, uint32_t, const cfxChildPathEntry*) override { return E_NOTIMPL; }
  HRESULT AppendRemoveObject(IcfxObject*) override { return E_NOTIMPL; }
  HRESULT AppendRemoveObjectID(cfxID, cfxID) override { return E_NOTIMPL; }
  HRESULT AppendModifyObject(IcfxObject*, cfxAttributeID, const cfxValue*, const cfxValue*, BOOL) override { return E_NOTIMPL; }
  HRESULT AppendChanges(IcfxChangeList*) override { return E_NOTIMPL; }
  HRESULT RemoveOverriddenChanges(IcfxChangeList*) override { return E_NOTIMPL; }
  HRESULT ApplyChanges(IcfxChangeTarget*) override { return E_NOTIMPL; }
  HRESULT UndoChanges(IcfxChangeTarget*) override { return E_NOTIMPL; }
  HRESULT CascadeChanges(IcfxChangeCascader*, IcfxChangeList**) override { return E_NOTIMPL; }
  HRESULT DeliverChanges(IcfxChangeListObserver*) override { return E_NOTIMPL; }
  HRESULT Clear() override { return E_NOTIMPL; }
  // For this question and the next, E_NOTIMPL is neither S_OK nor S_FALSE: a caller testing for
  // success takes it as a failure, and one comparing with S_OK takes it as no. A fake whose test
  // depends on the answer must override them.
  HRESULT IsObjectRemoved(IcfxObject*) override { return E_NOTIMPL; }
  HRESULT IsObjectChanged(IcfxObject*) override { return E_NOTIMPL; }
  HRESULT EnumDirtyObjects(IcfxEnumObject**) override { return E_NOTIMPL; }
  HRESULT EnableRecording(BOOL) override { return E_NOTIMPL; }
  HRESULT Lock(BOOL) override { return E_NOTIMPL; }
  HRESULT Save(IcfxOutputStream*) override { return E_NOTIMPL; }
  HRESULT Load(IcfxInputStream*) override { return E_NOTIMPL; }
  HRESULT GetCookie(uint32_t*) override { return E_NOTIMPL; }
  HRESULT SetCookie(uint32_t) override { return E_NOTIMPL; }
  HRESULT GetGroupName(wchar_t**) override { return E_NOTIMPL; }
  HRESULT SetGroupName(const wchar_t*) override { return E_NOTIMPL; }
  HRESULT CompactComposites() override { return E_NOTIMPL; }
  HRESULT MergeChanges(IcfxChangeList*) override { return E_NOTIMPL; }
  HRESULT DiscardModifyObject(IcfxObject*) override { return E_NOTIMPL; }
};

}  // namespace cfxtest
