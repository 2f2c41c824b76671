#pragma once
// How change lists are applied, delivered and observed. A change list replays
// itself into an IcfxChangeTarget (which commits or rolls back by the outcome
// EndApplyChanges receives) and into an IcfxChangeNotify; whole lists reach
// IcfxChangeListNotifier objects registered with an IcfxChangeListSource.
#include <cstdint>

#include "source/Common/IcfxForward.h"
#include "source/Common/cfxChangeRecords.h"
#include "source/Common/cfxTypes.h"
#include "source/Common/cfxValue.h"

inline constexpr IID IID_IcfxChangeTarget = {0x864ba848, 0xef3e, 0x47d9, {0xa6, 0x64, 0xd5, 0x2b, 0xc3, 0xfd, 0xbf, 0x12}};
inline constexpr IID IID_IcfxOptModsChangeTarget = {0x3d3ec856, 0x3d71, 0x4f71, {0x97, 0x87, 0x08, 0x42, 0xfb, 0x70, 0xff, 0x66}};
inline constexpr IID IID_IcfxChangeNotify = {0x89434abb, 0xd227, 0x469d, {0x98, 0x22, 0x01, 0x97, 0x7c, 0x09, 0xf2, 0x30}};
inline constexpr IID IID_IcfxChangeNotifyByID = {0xaab6f885, 0x77c3, 0x466c, {0x91, 0x46, 0x36, 0x48, 0xfe, 0x02, 0x8a, 0x52}};
inline constexpr IID IID_IcfxChangeListNotifier = {0x4be1ccc8, 0xa732, 0x4ee3, {0x91, 0x55, 0x69, 0xe6, 0x6f, 0x44, 0x48, 0x18}};
inline constexpr IID IID_IcfxChangeListSource = {0xcd3758d8, 0x5c55, 0x4437, {0x87, 0xf3, 0xc9, 0x84, 0xa3, 0x3e, 0xd4, 0x22}};

class IcfxObject;

// Applies changes. DoModifyObjectChange sets the attributes in order and, on a
// failure, reports the index of the attribute that failed.
class IcfxChangeTarget : public IUnknown {
 public:
  virtual HRESULT BeginApplyChanges() = 0;
  virtual HRESULT DoAddObjectChange(cfxID classID, cfxID object, BOOL flag, IcfxObject** out) = 0;
  virtual HRESULT DoAddChildObjectChange(cfxID parent, cfxID child, uint32_t count, const cfxChildPathEntry* path,
                                         IcfxObject** out) = 0;
  virtual HRESULT UndoAddObjectChange(IcfxObject* object, BOOL recursive) = 0;
  virtual HRESULT DoRemoveObjectChange(cfxID object, cfxID classID, IcfxObject** out) = 0;
  virtual HRESULT UndoRemoveObjectChange(IcfxObject* object) = 0;
  virtual HRESULT DoModifyObjectChange(cfxID object, cfxID classID, uint32_t count, const cfxAttributeID* ids,
                                       const cfxValue* newValues, cfxValue* oldValues, uint32_t* failedIndex,
                                       IcfxObject** out) = 0;
  virtual HRESULT UndoModifyObjectChange(IcfxObject* object, uint32_t count, const cfxAttributeID* ids,
                                         const cfxValue* oldValues) = 0;
  virtual HRESULT EndApplyChanges(HRESULT outcome) = 0;
};

// A target that also takes modifications of objects the same list removes.
class IcfxOptModsChangeTarget : public IUnknown {
 public:
  virtual HRESULT DoOptionalModifyObjectChange(BOOL optional, cfxID object, cfxID classID, uint32_t count,
                                               const cfxAttributeID* ids, const cfxValue* newValues,
                                               cfxValue* oldValues, uint32_t* failedIndex, IcfxObject** out) = 0;
};

// Receives the changes of a commit one by one, between a begin and an end
// that name the list's source.
class IcfxChangeNotify : public IUnknown {
 public:
  virtual HRESULT NotifyBeginChange(cfxID source) = 0;
  virtual HRESULT NotifyAddObjectChange(IcfxObject* object) = 0;
  virtual HRESULT NotifyAddChildObjectChange(IcfxObject* object) = 0;
  virtual HRESULT NotifyRemoveObjectChange(IcfxObject* object) = 0;
  virtual HRESULT NotifyModifyObjectChange(IcfxObject* object, uint32_t count, const cfxAttributeID* ids,
                                           const cfxValue* newValues) = 0;
  virtual HRESULT NotifyEndChange(cfxID source) = 0;
};

// The removal of an object the receiver can no longer hand out as an object.
class IcfxChangeNotifyByID : public IUnknown {
 public:
  virtual HRESULT NotifyRemoveObjectChangeByID(cfxID object, cfxID classID) = 0;
};

// Receives the whole change list of a commit.
class IcfxChangeListNotifier : public IUnknown {
 public:
  virtual HRESULT NotifyChanges(IcfxChangeList* list) = 0;
};

class IcfxChangeListSource : public IUnknown {
 public:
  virtual HRESULT AddNotifier(IcfxChangeListNotifier* notifier) = 0;
  virtual HRESULT RemoveNotifier(IcfxChangeListNotifier* notifier) = 0;
};

// Receives a list's changes with the outcome of applying each. No identity;
// nothing in the store implements it.
class IcfxChangeListObserver : public IUnknown {
 public:
  virtual HRESULT BeginChanges() = 0;
  virtual HRESULT AddObjectChange(cfxChangeSource source, cfxID classID, cfxID object, IcfxObject* instance,
                                  HRESULT result) = 0;
  virtual HRESULT RemoveObjectChange(cfxChangeSource source, cfxID classID, cfxID object, IcfxObject* instance,
                                     HRESULT result) = 0;
  virtual HRESULT ModifyObjectChange(cfxChangeSource source, cfxID classID, cfxID object, IcfxObject* instance,
                                     uint32_t count, const cfxAttributeID* ids, const cfxValue* oldValues,
                                     const cfxValue* newValues, uint32_t failedIndex, HRESULT result) = 0;
  virtual HRESULT EndChanges(HRESULT result) = 0;
};

// Computes the follow-on changes of a list. No identity.
class IcfxChangeCascader : public IUnknown {
 public:
  virtual HRESULT CascadeChanges(cfxChangeSource source, uint32_t addedCount, IcfxObject** added,
                                 uint32_t removedCount, IcfxObject** removed, uint32_t modifiedCount,
                                 const cfxCascadedModifyChange* modified, IcfxChangeList** out) = 0;
};
