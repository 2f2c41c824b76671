#pragma once
// IcfxChangeList: the unit of change of the whole store. A list records the
// adds, child adds, removes and modifications of objects (merging the changes
// of one object as they come), nests whole lists as composite changes, applies
// and undoes itself on an IcfxChangeTarget, replays itself into an
// IcfxChangeNotify, and crosses processes in its stream form. CcfxChangeList
// is the store's one implementation; its header gives the rules.
#include <cstdint>

#include "source/Common/IcfxChange.h"
#include "source/Common/IcfxEnum.h"
#include "source/Common/IcfxForward.h"
#include "source/Common/IcfxStream.h"
#include "source/Common/cfxChangeRecords.h"
#include "source/Common/cfxTypes.h"
#include "source/Common/cfxValue.h"

class IcfxChangeList : public IUnknown {
 public:
  virtual HRESULT GetInfo(cfxChangeSource* out) = 0;
  virtual HRESULT SetInfo(cfxChangeSource source) = 0;
  virtual HRESULT HasChanges() = 0;
  virtual HRESULT AppendAddObject(IcfxObject* object, BOOL flag) = 0;
  virtual HRESULT AppendAddChildObject(IcfxObject* parent, IcfxObject* child, uint32_t count,
                                       const cfxChildPathEntry* path) = 0;
  virtual HRESULT AppendRemoveObject(IcfxObject* object) = 0;
  virtual HRESULT AppendRemoveObjectID(cfxID object, cfxID classID) = 0;
  virtual HRESULT AppendModifyObject(IcfxObject* object, cfxAttributeID id, const cfxValue* oldValue,
                                     const cfxValue* newValue, BOOL silent) = 0;
  virtual HRESULT AppendChanges(IcfxChangeList* other) = 0;
  virtual HRESULT RemoveOverriddenChanges(IcfxChangeList* other) = 0;
  virtual HRESULT ApplyChanges(IcfxChangeTarget* target) = 0;
  virtual HRESULT UndoChanges(IcfxChangeTarget* target) = 0;
  virtual HRESULT CascadeChanges(IcfxChangeCascader* cascader, IcfxChangeList** out) = 0;
  virtual HRESULT SendNotifications(IcfxChangeNotify* sink) = 0;
  virtual HRESULT DeliverChanges(IcfxChangeListObserver* observer) = 0;
  virtual HRESULT Clear() = 0;
  virtual HRESULT IsObjectRemoved(IcfxObject* object) = 0;
  virtual HRESULT IsObjectChanged(IcfxObject* object) = 0;
  virtual HRESULT EnumDirtyObjects(IcfxEnumObject** out) = 0;
  virtual HRESULT EnableRecording(BOOL on) = 0;
  // Non-zero takes the list's lock, zero releases one hold of it.
  virtual HRESULT Lock(BOOL take) = 0;
  virtual HRESULT Save(IcfxOutputStream* stream) = 0;
  virtual HRESULT Load(IcfxInputStream* stream) = 0;
  virtual HRESULT GetCookie(uint32_t* out) = 0;
  virtual HRESULT SetCookie(uint32_t cookie) = 0;
  // A cfxAlloc copy the caller frees.
  virtual HRESULT GetGroupName(wchar_t** out) = 0;
  virtual HRESULT SetGroupName(const wchar_t* name) = 0;
  virtual HRESULT CompactComposites() = 0;
  virtual HRESULT MergeChanges(IcfxChangeList* other) = 0;
  virtual HRESULT DiscardModifyObject(IcfxObject* object) = 0;
};
