#pragma once
// CcfxChangeList: the store's change list (see IcfxChangeList.h). The same
// class runs in the in-process storage, the out-of-process client and the
// service.
//
// What it holds: four maps from an object's ID to its one add, add-child,
// modify and remove record (ascending cfxID order: Data1, Data2, Data3, then
// Data4 byte by byte, all unsigned), and the composite records in the order
// they were appended. The list owns every record and destroys a record it
// drops, replaces or clears.
//
// Recording merges the changes of one object as they come (X is the object):
//
//   operation          | the list holds for X  | records kept afterwards        | result
//   -------------------+-----------------------+--------------------------------+------------------
//   add X              | anything              | a new add replaces the old add | Init's
//   add child X        | anything              | a new add-child replaces one   | S_OK
//   remove X (object   | an add                | add and modify of X dropped,   | S_FALSE
//     or ID form)      |                       | no remove                      |
//                      | an add-child, no add  | add-child and modify dropped   | S_FALSE
//                      | neither               | a new remove replaces one; a   | S_OK (object
//                      |                       | modify of X stays              |   form: Init's)
//   modify X (a, o, n) | a modify              | a held: new value n, first old | S_OK
//                      |                       | value kept; else a appended;   |
//                      |                       | the silent flag unchanged      |
//                      | none                  | a new modify of (a, o, n)      | Init's
//
// Changes of different objects never interact; an add or modify of X leaves a
// remove of X in place. With recording off the Append operations do nothing
// and answer S_OK; the notification-sink operations (IcfxChangeNotify) record
// always, with the same merges (a notified modify carries its value as both
// old and new value).
//
// Apply order: adds, add-children (each map in key order), then modify records
// of removed objects are marked optional, then modifies, removes, composites.
// A failure in a map step undoes that step's applied records in reverse,
// except after CFX_E_DISCONNECTED; a failing composite undoes the applied
// composites always; earlier steps are never undone; EndApplyChanges learns
// the outcome. Undo order: composites last to first, then removes, modifies
// and adds, each from the greatest key down; add-children are not undone.
//
// Locks: one recursive lock per list, held by every operation that reads or
// changes the records (Lock lets a caller extend it over several calls).
// Targets, sinks, cascaders and nested lists are called with it held, so a
// callee may re-enter the list on the same thread. Lock order:
// - RemoveOverriddenChanges and MergeChanges take the locks of both lists
//   before either runs, the list at the lower address first, so two lists
//   merged into each other from two threads cannot deadlock;
// - a list's lock before the locks of the lists nested in it, one nested list
//   at a time; Save holds one lock at all (see CcfxChangeListStream.cpp);
// - the process-wide nesting lock last: it guards every list's composites,
//   and nothing is called while it is held;
// - whatever locks an object's own calls take (the storage's database mutex)
//   before any list's lock: recording asks the object for its ID and class (and
//   takes a new record's references) with the list's lock let go, and takes the
//   lock only to look up and file the record.
// GetInfo, SetInfo, the cookie and group-name operations, DeliverChanges,
// SendCommittedNotifications and CompactComposites take no lock: callers own the
// list or hold its lock, or the list is committed and changes no more.
//
// Composites: nested lists are shared, not copied. A list never nests itself
// at any depth (AppendChanges refuses one that would), and lists nest at most
// kMaxNesting levels in a stream, written or read.
#include <atomic>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "source/Common/CcfxBlockReserve.h"
#include "source/Common/CcfxChange.h"
#include "source/Common/IcfxChangeList.h"
#include "zk/qal/AtomicInteger.h"
#include "zk/qal/osdep/RecursiveMutex.h"

class CcfxOutputStream;

class CcfxChangeList final : public IcfxChangeList, public IcfxChangeTarget, public IcfxChangeNotify {
 public:
  // Levels of lists, the outermost one included, that Save writes and Load
  // reads; deeper nesting fails either with CFX_E_INVALIDOBJECT (Save then
  // writes nothing).
  static constexpr int kMaxNesting = 64;

  // Levels of lists the stream form of this list holds, itself included, or
  // more (a list of another implementation counts as kMaxNesting): whether it
  // can still be nested in another within the limit. Capped at kMaxNesting + 1.
  int Depth() const;

  // Reference count 0: the creator adds the first reference. A null name is an
  // empty name; a longer one keeps its first 15 characters.
  CcfxChangeList(uint32_t kind, cfxID id, const wchar_t* name);

  // IUnknown and IcfxChangeList give the list, IcfxChangeTarget its target;
  // every other IID (IcfxChangeNotify too) gives E_NOINTERFACE.
  HRESULT QueryInterface(REFIID iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  HRESULT GetInfo(cfxChangeSource* out) override;
  // E_INVALIDARG for a name without a NUL in its 16 characters.
  HRESULT SetInfo(cfxChangeSource source) override;
  HRESULT HasChanges() override;
  HRESULT AppendAddObject(IcfxObject* object, BOOL flag) override;
  HRESULT AppendAddChildObject(IcfxObject* parent, IcfxObject* child, uint32_t count,
                               const cfxChildPathEntry* path) override;
  HRESULT AppendRemoveObject(IcfxObject* object) override;
  HRESULT AppendRemoveObjectID(cfxID object, cfxID classID) override;
  HRESULT AppendModifyObject(IcfxObject* object, cfxAttributeID id, const cfxValue* oldValue,
                             const cfxValue* newValue, BOOL silent) override;
  // The IDs of an object as a holder that made it knows them.
  struct KnownObject {
    IcfxObject* object;
    cfxID id;
    cfxID classID;
  };
  // AppendAddObject and AppendModifyObject for an object whose IDs the caller
  // knows: the record takes them as given and the object is asked nothing
  // (asking a proxy for its class costs more than the whole record).
  HRESULT AppendKnownAddObject(const KnownObject& known, BOOL flag);
  HRESULT AppendKnownModifyObject(const KnownObject& known, cfxAttributeID id, const cfxValue* oldValue,
                                  const cfxValue* newValue, BOOL silent);
  // Makes the list's modify records copy large values into blocks the reserve
  // keeps and give it the large blocks they let go of (CcfxBlockReserve.h); set
  // before the list records anything. The list holds it until it goes.
  void SetBlockReserve(std::shared_ptr<CcfxBlockReserve> reserve) noexcept { reserve_ = std::move(reserve); }
  // AppendModifyObject that takes the old value's blocks instead of copying them:
  // on success (recording off included) it is left empty, on failure it is as it
  // was, so that a writer can still put it back where it came from.
  HRESULT TakeModifyObject(IcfxObject* object, cfxAttributeID id, cfxValue* oldValue, const cfxValue* newValue,
                           BOOL silent);
  // Appends a composite holding `other` itself; nothing for an empty list.
  // E_INVALIDARG for the list itself or a list that holds it at any depth.
  HRESULT AppendChanges(IcfxChangeList* other) override;
  // Drops what `other` overrides: removes of objects other adds, modifies or
  // removes, modifications of objects other removes, and attribute values
  // other sets differently. Runs other's ApplyChanges on this list's target.
  // E_INVALIDARG for the list itself.
  HRESULT RemoveOverriddenChanges(IcfxChangeList* other) override;
  HRESULT ApplyChanges(IcfxChangeTarget* target) override;
  HRESULT UndoChanges(IcfxChangeTarget* target) override;
  HRESULT CascadeChanges(IcfxChangeCascader* cascader, IcfxChangeList** out) override;
  HRESULT SendNotifications(IcfxChangeNotify* sink) override;
  // The same without the list's lock, nor its nested lists' locks, for a
  // committed list, which nobody changes any more: a sink that reads the store
  // while the list is played back (an observer) then takes no lock after this
  // list's, which was taken inside the database lock (the client's
  // configuration lock) while the list recorded or was read. The caller holds a
  // reference.
  HRESULT SendCommittedNotifications(IcfxChangeNotify* sink);
  HRESULT DeliverChanges(IcfxChangeListObserver* observer) override;
  HRESULT Clear() override;
  HRESULT IsObjectRemoved(IcfxObject* object) override;
  HRESULT IsObjectChanged(IcfxObject* object) override;
  HRESULT EnumDirtyObjects(IcfxEnumObject** out) override;
  HRESULT EnableRecording(BOOL on) override;
  HRESULT Lock(BOOL take) override;
  // Stream form: see CcfxChangeListStream.cpp.
  HRESULT Save(IcfxOutputStream* stream) override;
  HRESULT Load(IcfxInputStream* stream) override;
  HRESULT GetCookie(uint32_t* out) override;
  HRESULT SetCookie(uint32_t cookie) override;
  HRESULT GetGroupName(wchar_t** out) override;
  HRESULT SetGroupName(const wchar_t* name) override;
  HRESULT CompactComposites() override;
  // Merges other's adds, removes and modifications (nested ones included) by
  // the notification-sink rules. The list itself: S_OK, nothing to merge.
  HRESULT MergeChanges(IcfxChangeList* other) override;
  HRESULT DiscardModifyObject(IcfxObject* object) override;
  // Drops every record of the object, whatever its kind: S_OK when one was
  // held, S_FALSE when none.
  HRESULT DiscardObject(const cfxID& object);
  // Drops the object's add (or add-child) record alone, its modifications
  // kept: S_OK when one was held, S_FALSE when none.
  HRESULT DiscardAdd(const cfxID& object);

  // The change target RemoveOverriddenChanges applies other lists to: it only
  // drops this list's overridden records and never writes an out-parameter.
  HRESULT BeginApplyChanges() override { return S_OK; }
  HRESULT DoAddObjectChange(cfxID classID, cfxID object, BOOL flag, IcfxObject** out) override;
  HRESULT DoAddChildObjectChange(cfxID, cfxID, uint32_t, const cfxChildPathEntry*, IcfxObject**) override {
    return S_OK;
  }
  HRESULT UndoAddObjectChange(IcfxObject*, BOOL) override { return S_OK; }
  HRESULT DoRemoveObjectChange(cfxID object, cfxID classID, IcfxObject** out) override;
  HRESULT UndoRemoveObjectChange(IcfxObject*) override { return S_OK; }
  HRESULT DoModifyObjectChange(cfxID object, cfxID classID, uint32_t count, const cfxAttributeID* ids,
                               const cfxValue* newValues, cfxValue* oldValues, uint32_t* failedIndex,
                               IcfxObject** out) override;
  HRESULT UndoModifyObjectChange(IcfxObject*, uint32_t, const cfxAttributeID*, const cfxValue*) override {
    return S_OK;
  }
  HRESULT EndApplyChanges(HRESULT) override { return S_OK; }

  // The notification sink MergeChanges hands to other lists.
  HRESULT NotifyBeginChange(cfxID) override { return S_OK; }
  HRESULT NotifyAddObjectChange(IcfxObject* object) override;
  HRESULT NotifyAddChildObjectChange(IcfxObject*) override { return S_OK; }
  HRESULT NotifyRemoveObjectChange(IcfxObject* object) override;
  HRESULT NotifyModifyObjectChange(IcfxObject* object, uint32_t count, const cfxAttributeID* ids,
                                   const cfxValue* newValues) override;
  HRESULT NotifyEndChange(cfxID) override { return S_OK; }

  // Inline: every record filed or found compares IDs some twenty times.
  struct IDLess {
    bool operator()(const cfxID& a, const cfxID& b) const {
      if (a.Data1 != b.Data1) return a.Data1 < b.Data1;
      if (a.Data2 != b.Data2) return a.Data2 < b.Data2;
      if (a.Data3 != b.Data3) return a.Data3 < b.Data3;
      return std::memcmp(a.Data4, b.Data4, sizeof a.Data4) < 0;
    }
  };
  using Map = std::map<cfxID, std::unique_ptr<CcfxChange>, IDLess>;
  using Composites = std::list<std::unique_ptr<CcfxChange>>;

  // The records as they are held, for holders of the class that hold the
  // list's lock (or own the list) while they look.
  const Map& Adds() const { return adds_; }
  const Map& AddChildren() const { return addChildren_; }
  const Map& Modifies() const { return modifies_; }
  const Map& Removes() const { return removes_; }
  const Composites& CompositeRecords() const { return composites_; }

 private:
  ~CcfxChangeList();

  // At most the first 15 characters of name (null: none), NUL-filled.
  static void CopyName(wchar_t (&to)[16], const wchar_t* name);

  HRESULT HasChangesLocked() const;
  // Every record into the sink, between its begin and end notices. The caller
  // holds the lock or owns a committed list (`committed`: its nested lists are
  // played back without their locks too).
  HRESULT PlayBack(IcfxChangeNotify* sink, bool committed);
  // True when `from` is `target` or nests it at any depth. Called with the
  // nesting lock held, which keeps every list's composites as they are.
  static bool Reaches(IcfxChangeList* from, const CcfxChangeList* target);
  // composites_ changes only under the nesting lock, through these two (and
  // AppendChanges, which checks for a cycle under the same hold). What is taken
  // out is handed back, to be destroyed once that lock is let go.
  void AddComposite(std::unique_ptr<CcfxChange> record);
  Composites TakeComposites(Composites::iterator first, Composites::iterator last);
  // Files a remove record made by one of the remove operations, merged with
  // what the list holds for its object; `initResult` is the record's Init.
  HRESULT FileRemove(std::unique_ptr<CcfxChange> record, HRESULT initResult);
  CcfxModifyObjectChange* FindModify(const cfxID& id);
  // Files one attribute change of object: fill(record, held) puts the values into
  // the object's modify record, the one held (merged) or a new one; a new record
  // whose fill fails is dropped again. While the list does not record, idle()
  // answers. The object is asked for its ID and class with the lock let go,
  // unless `known` gives them.
  template <class Fill, class Idle>
  HRESULT FileModify(IcfxObject* object, const KnownObject* known, BOOL silent, const char* signature, Fill fill,
                     Idle idle);
  HRESULT FileAdd(IcfxObject* object, const KnownObject* known, BOOL flag);
  // S_OK while the list records, S_FALSE when it does not, E_FAIL without its lock.
  HRESULT Recording();
  HRESULT ApplyMap(const Map& map, IcfxChangeTarget* target);
  HRESULT ApplyComposites(IcfxChangeTarget* target);
  // Reads a map block or the composite block of the stream form.
  HRESULT LoadBlock(Map& map, uint32_t kind, IcfxInputStream* stream);
  HRESULT LoadComposites(IcfxInputStream* stream);
  // Appends the stream form to `out`, holding one list's lock at a time; on
  // S_FALSE or a failure `out` is left as it was (an allocation failure
  // empties it, as the stream's own rule says).
  HRESULT SaveInto(CcfxOutputStream& out);
  // The fields and the four map blocks, under the list's lock.
  HRESULT SaveOwn(CcfxOutputStream& out);
  HRESULT LoadLocked(IcfxInputStream* stream);

  zk::qal::AtomicInteger references_{0};
  cfxChangeSource source_{};
  // Before the maps: their records use it until they go.
  std::shared_ptr<CcfxBlockReserve> reserve_;
  Map adds_;
  Map addChildren_;
  Map modifies_;
  Map removes_;
  Composites composites_;
  BOOL recording_ = 1;
  zk::qal::osdep::RecursiveMutex lock_;
  std::atomic<uint32_t> cookie_{0};
  std::wstring groupName_;
};

extern "C" {

// Sets the cookie (bytes 4 to 7, little-endian) of a list in its stream form.
// E_POINTER for a null buffer; CFX_E_INVALIDOBJECT, nothing changed, when the
// first u32 is not the version 1.
HRESULT cfxSetChangeListBufferCookie(uint32_t* buffer, uint32_t cookie);

}  // extern "C"

// A committed list played back into the sink: without the list's lock when it is one
// of ours (see SendCommittedNotifications), under it otherwise.
inline HRESULT cfxSendCommittedNotifications(IcfxChangeList* list, IcfxChangeNotify* sink) {
  if (auto* known = dynamic_cast<CcfxChangeList*>(list); known != nullptr) return known->SendCommittedNotifications(sink);
  return list->SendNotifications(sink);
}
