// Recording, merging, applying, undoing, cascading, notifying and delivering
// a change list. The stream form is in CcfxChangeListStream.cpp.
#include "source/Common/CcfxChangeList.h"

#include <algorithm>
#include <cwchar>
#include <functional>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include "source/Common/CcfxEnumObjectSequence.h"
#include "source/Common/CcfxListGuard.h"
#include "source/Common/IcfxObject.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Common/cfxValueFunctions.h"
#include "support/GuidCompare.h"

namespace {

// Holds this list's lock and another list's, the one at the lower address
// first (see the lock order in CcfxChangeList.h).
class PairGuard {
 public:
  PairGuard(IcfxChangeList* self, zk::qal::osdep::RecursiveMutex& mutex, IcfxChangeList* other) noexcept
      : mutex_(mutex), other_(other) {
    // Two threads pairing the same two lists from opposite sides both start with the lower
    // address, so neither can hold one lock while waiting for the other in reverse. std::less is
    // used because it gives a total order even for pointers to unrelated objects, which the
    // built-in comparison does not promise.
    if (std::less<IcfxChangeList*>()(self, other)) {
      ownHeld_ = Take(mutex_);
      otherHeld_ = SUCCEEDED(other_->Lock(1));
    } else {
      otherHeld_ = SUCCEEDED(other_->Lock(1));
      ownHeld_ = Take(mutex_);
    }
  }
  // Releases just what was taken. The constructor may have got one lock and failed on the other;
  // held() is then false, the caller returns, and the one lock must still be let go.
  ~PairGuard() {
    if (ownHeld_) mutex_.unlock();
    if (otherHeld_) other_->Lock(0);
  }
  PairGuard(const PairGuard&) = delete;
  PairGuard& operator=(const PairGuard&) = delete;
  bool held() const { return ownHeld_ && otherHeld_; }

 private:
  // Turns a lock() that throws into false, since the constructor is noexcept and an exception
  // leaving it would end the process.
  static bool Take(zk::qal::osdep::RecursiveMutex& mutex) noexcept {
    try {
      mutex.lock();
      return true;
    } catch (...) {
      return false;
    }
  }

  zk::qal::osdep::RecursiveMutex& mutex_;
  IcfxChangeList* other_;
  bool ownHeld_ = false;
  bool otherHeld_ = false;
};

// Guards every list's composites, the edges of the graph of nested lists (see
// the lock order in CcfxChangeList.h). Nothing is called and no other lock is
// taken while it is held; records that leave a list are destroyed after it is
// let go, since a nested list's last release takes it again.
std::mutex& NestingLock() {
  static std::mutex lock;
  return lock;
}

// The ID starts as nil, so an object that fails to write its ID is treated as having the nil ID;
// GetID's result is not looked at.
cfxID IDOf(IcfxObject* object) {
  cfxID id = kCfxNilID;
  object->GetID(&id);
  return id;
}

bool SameSource(const cfxChangeSource& a, const cfxChangeSource& b) {
  return a.kind == b.kind && zk::qal::GuidEquals(a.id, b.id) && std::wcsncmp(a.name, b.name, 16) == 0;
}

}  // namespace

// Keeps at most 15 characters and fills the rest with zeros, so the array is terminated whatever
// the length: a name of 20 characters loses its last 5, and a null name gives 16 zeros.
void CcfxChangeList::CopyName(wchar_t (&to)[16], const wchar_t* name) {
  size_t n = 0;
  if (name != nullptr)
    for (; n < 15 && name[n] != L'\0'; ++n) to[n] = name[n];
  for (; n < 16; ++n) to[n] = L'\0';
}

CcfxChangeList::CcfxChangeList(uint32_t kind, cfxID id, const wchar_t* name) {
  source_.kind = kind;
  source_.id = id;
  CopyName(source_.name, name);
}

CcfxChangeList::~CcfxChangeList() { Clear(); }

HRESULT CcfxChangeList::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (zk::qal::GuidEquals(iid, IID_IUnknown) || zk::qal::GuidEquals(iid, IID_IcfxChangeList)) {
    *out = static_cast<IcfxChangeList*>(this);
  } else if (zk::qal::GuidEquals(iid, IID_IcfxChangeTarget)) {
    *out = static_cast<IcfxChangeTarget*>(this);
  } else {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

uint32_t CcfxChangeList::AddRef() { return static_cast<uint32_t>(references_.increment()); }

// The answer comes from the value decrement() returned. Once the count has dropped, another
// thread's Release may destroy the list, so no member may be read again here.
uint32_t CcfxChangeList::Release() {
  const int32_t left = references_.decrement();
  if (left == 0) delete this;
  return static_cast<uint32_t>(left);
}

HRESULT CcfxChangeList::GetInfo(cfxChangeSource* out) {
  if (out == nullptr) return E_POINTER;
  *out = source_;
  return S_OK;
}

HRESULT CcfxChangeList::SetInfo(cfxChangeSource source) {
  // A name without a terminator in its 16 characters is refused, because later readers could run
  // past the array. The search itself is limited to those 16.
  if (std::wmemchr(source.name, L'\0', 16) == nullptr) return E_INVALIDARG;
  source_ = source;
  return S_OK;
}

// Takes no lock itself. The caller holds lock_, or, as with SendCommittedNotifications, the list
// is one that nobody changes any more.
HRESULT CcfxChangeList::HasChangesLocked() const {
  const bool empty = adds_.empty() && addChildren_.empty() && modifies_.empty() && removes_.empty() &&
                     composites_.empty();
  return empty ? S_FALSE : S_OK;
}

HRESULT CcfxChangeList::HasChanges() {
  CcfxListGuard guard(lock_);
  if (!guard.held()) return E_FAIL;
  return HasChangesLocked();
}

// The answer can be out of date as soon as the lock is let go. The append methods use it to avoid
// needless work and test recording_ again under the lock they file with.
HRESULT CcfxChangeList::Recording() {
  CcfxListGuard guard(lock_);
  if (!guard.held()) return E_FAIL;
  return recording_ ? S_OK : S_FALSE;
}

// The cast relies on modifies_ holding nothing but CcfxModifyObjectChange records. The pointer is
// borrowed: it is good while the caller keeps the lock and the record stays filed.
CcfxModifyObjectChange* CcfxChangeList::FindModify(const cfxID& id) {
  const auto found = modifies_.find(id);
  return found == modifies_.end() ? nullptr : static_cast<CcfxModifyObjectChange*>(found->second.get());
}

HRESULT CcfxChangeList::AppendAddObject(IcfxObject* object, BOOL flag) { return FileAdd(object, nullptr, flag); }

HRESULT CcfxChangeList::AppendKnownAddObject(const KnownObject& known, BOOL flag) {
  return FileAdd(known.object, &known, flag);
}

// Builds the record before taking the lock, so that Init calls into the object without this list's
// lock held. An object whose identities are known is not asked at all. A second add of the same ID
// replaces the first record.
HRESULT CcfxChangeList::FileAdd(IcfxObject* object, const KnownObject* known, BOOL flag) {
  static constexpr char kSignature[] = "virtual HRESULT CcfxChangeList::AppendAddObject(IcfxObject*, BOOL)";
  if (object == nullptr) return E_POINTER;
  // Asked first only when the object is to be asked: recording is tested again below.
  if (known == nullptr)
    if (const HRESULT recording = Recording(); recording != S_OK) return FAILED(recording) ? recording : S_OK;
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
  try {
    auto record = std::make_unique<CcfxAddObjectChange>(flag);
    HRESULT result = S_OK;
    if (known != nullptr)
      record->InitKnown(object, known->id, known->classID);
    else
      result = record->Init(object);
    if (FAILED(result)) return result;
    CFX_TEST_POINT();
    const cfxID key = *record->GetID();
    // Declared after record, so the guard is destroyed first: when recording was switched off in
    // the meantime, the unused record releases its object after the lock is let go.
    CcfxListGuard guard(lock_);
    if (!guard.held()) return E_FAIL;
    if (!recording_) return S_OK;
    adds_.insert_or_assign(key, std::move(record));
    return result;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSignature);
  }
}

// The record is filed under the child's ID, not the parent's, so adding the same child again
// replaces the earlier record even when the parent or the path differs.
HRESULT CcfxChangeList::AppendAddChildObject(IcfxObject* parent, IcfxObject* child, uint32_t count,
                                             const cfxChildPathEntry* path) {
  static constexpr char kSignature[] =
      "virtual HRESULT CcfxChangeList::AppendAddChildObject(IcfxObject*, IcfxObject*, ULONG, const "
      "cfxChildPathEntry*)";
  if (parent == nullptr || child == nullptr) return E_POINTER;
  if (const HRESULT recording = Recording(); recording != S_OK) return FAILED(recording) ? recording : S_OK;
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
  try {
    auto record = std::make_unique<CcfxAddChildObjectChange>(parent, child, count, path);
    CFX_TEST_POINT();
    const cfxID key = *record->GetID();
    CcfxListGuard guard(lock_);
    if (!guard.held()) return E_FAIL;
    if (!recording_) return S_OK;
    addChildren_.insert_or_assign(key, std::move(record));
    return S_OK;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSignature);
  }
}

// Cancels a remove against an add in the same list. Adding X, modifying X and then removing X
// drops the add and modify records and files no remove, which S_FALSE tells the caller. An object
// that was not added here gets a remove record and keeps its modify record, which ApplyChanges
// later marks optional. The caller holds the lock.
HRESULT CcfxChangeList::FileRemove(std::unique_ptr<CcfxChange> record, HRESULT initResult) {
  const cfxID key = *record->GetID();
  const bool added = adds_.erase(key) != 0;
  if (added || addChildren_.erase(key) != 0) {
    modifies_.erase(key);
    return S_FALSE;
  }
  removes_.insert_or_assign(key, std::move(record));
  return initResult;
}

HRESULT CcfxChangeList::AppendRemoveObject(IcfxObject* object) {
  static constexpr char kSignature[] = "virtual HRESULT CcfxChangeList::AppendRemoveObject(IcfxObject*)";
  if (object == nullptr) return E_POINTER;
  if (const HRESULT recording = Recording(); recording != S_OK) return FAILED(recording) ? recording : S_OK;
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
  try {
    auto record = std::make_unique<CcfxRemoveObjectChange>();
    const HRESULT result = record->Init(object);
    if (FAILED(result)) return result;
    CFX_TEST_POINT();
    CcfxListGuard guard(lock_);
    if (!guard.held()) return E_FAIL;
    if (!recording_) return S_OK;
    return FileRemove(std::move(record), result);
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSignature);
  }
}

// With both IDs given there is no object to call, so the whole method runs under one hold of the
// lock and needs a single recording test. The record holds no object, which means its Undo answers
// E_FAIL.
HRESULT CcfxChangeList::AppendRemoveObjectID(cfxID object, cfxID classID) {
  static constexpr char kSignature[] = "virtual HRESULT CcfxChangeList::AppendRemoveObjectID(cfxID, cfxID)";
  CcfxListGuard guard(lock_);
  if (!guard.held()) return E_FAIL;
  if (!recording_) return S_OK;
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
  try {
    auto record = std::make_unique<CcfxRemoveObjectChange>(object, classID);
    CFX_TEST_POINT();
    return FileRemove(std::move(record), S_OK);
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSignature);
  }
}

// Finds or creates the modify record for an object and lets fill write the values. A record
// already filed is filled in place. Otherwise a new one is built without the lock, because Init
// calls the object, and the map is looked at again before filing. The second argument of fill
// tells whether the record was already there, and idle gives the answer when recording is off.
template <class Fill, class Idle>
HRESULT CcfxChangeList::FileModify(IcfxObject* object, const KnownObject* known, BOOL silent, const char* signature,
                                   Fill fill, Idle idle) {
  // Spares the object the GetID call below when nothing is being recorded. With known identities
  // there is no call to spare, so the test is left to the block that follows.
  if (known == nullptr) {
    CcfxListGuard guard(lock_);
    if (!guard.held()) return E_FAIL;
    if (!recording_) return idle();
  }
  const cfxID id = known != nullptr ? known->id : IDOf(object);
  CcfxBlockReserve* reserve = nullptr;
  {
    CcfxListGuard guard(lock_);
    if (!guard.held()) return E_FAIL;
    if (!recording_) return idle();
    if (CcfxModifyObjectChange* held = FindModify(id)) return fill(*held, true);
    reserve = reserve_.get();
  }
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(signature);
  try {
    auto record = std::make_unique<CcfxModifyObjectChange>(reserve);
    // The silent flag is set on a new record only. A later modification of the same object goes
    // into the filed record and leaves its flag as it was.
    record->SetSilent(silent != 0);
    HRESULT result = S_OK;
    if (known != nullptr)
      record->InitKnown(object, known->id, known->classID);
    else
      result = record->Init(object);
    if (FAILED(result)) return result;
    CFX_TEST_POINT();
    const cfxID key = *record->GetID();
    CcfxListGuard guard(lock_);
    if (!guard.held()) return E_FAIL;
    if (!recording_) return idle();
    // Another thread may have filed one for the object meanwhile (the record
    // is then left where it was, and goes once the lock is let go).
    const auto [at, placed] = modifies_.try_emplace(key, std::move(record));
    auto& filed = static_cast<CcfxModifyObjectChange&>(*at->second);
    // The other thread's record may already hold this attribute, so it has to be filled as a held
    // one; adding blindly could list the attribute twice.
    if (!placed) return fill(filed, true);
    const HRESULT filled = fill(filed, false);
    if (FAILED(filled)) {
      // Without this an object whose first value could not be stored would stay filed as modified
      // with no attribute.
      modifies_.erase(at);
      return filled;
    }
    return result;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(signature);
  }
}

HRESULT CcfxChangeList::AppendModifyObject(IcfxObject* object, cfxAttributeID id, const cfxValue* oldValue,
                                           const cfxValue* newValue, BOOL silent) {
  static constexpr char kSignature[] =
      "virtual HRESULT CcfxChangeList::AppendModifyObject(IcfxObject*, cfxAttributeID, const cfxValue*, const "
      "cfxValue*, BOOL)";
  if (object == nullptr) return E_POINTER;
  return FileModify(
      object, nullptr, silent, kSignature,
      [&](CcfxModifyObjectChange& record, bool held) {
        // SetValue keeps the old value recorded first. Changing an attribute from 1 to 2 and then
        // from 2 to 3 leaves old 1 and new 3, so one undo goes back to the state before both
        // changes. A new record has no attributes yet, so AddValue can skip the search.
        return held ? record.SetValue(id, oldValue, newValue) : record.AddValue(id, oldValue, newValue);
      },
      [] { return S_OK; });
}

// Works as AppendModifyObject does, but takes the object's ID and class ID from known, so neither
// the lookup nor the new record calls into the object.
HRESULT CcfxChangeList::AppendKnownModifyObject(const KnownObject& known, cfxAttributeID id, const cfxValue* oldValue,
                                                const cfxValue* newValue, BOOL silent) {
  static constexpr char kSignature[] =
      "HRESULT CcfxChangeList::AppendKnownModifyObject(const KnownObject&, cfxAttributeID, const cfxValue*, const "
      "cfxValue*, BOOL)";
  if (known.object == nullptr) return E_POINTER;
  return FileModify(
      known.object, &known, silent, kSignature,
      [&](CcfxModifyObjectChange& record, bool held) {
        return held ? record.SetValue(id, oldValue, newValue) : record.AddValue(id, oldValue, newValue);
      },
      [] { return S_OK; });
}

// Moves the old value's blocks into the record instead of copying them. On success oldValue is
// left empty; on failure it still belongs to the caller with its contents unchanged.
HRESULT CcfxChangeList::TakeModifyObject(IcfxObject* object, cfxAttributeID id, cfxValue* oldValue,
                                         const cfxValue* newValue, BOOL silent) {
  static constexpr char kSignature[] =
      "HRESULT CcfxChangeList::TakeModifyObject(IcfxObject*, cfxAttributeID, cfxValue*, const cfxValue*, BOOL)";
  if (object == nullptr) return E_POINTER;
  return FileModify(
      object, nullptr, silent, kSignature,
      [&](CcfxModifyObjectChange& record, bool held) {
        return held ? record.SetValueTakingOld(id, oldValue, newValue)
                    : record.AddValueTakingOld(id, oldValue, newValue);
      },
      [&] {
        // With recording off no record takes the old value, yet the caller is told of success and
        // counts on its blocks being gone, so they are freed here.
        cfxClearValue(oldValue);
        return S_OK;
      });
}

HRESULT CcfxChangeList::AppendChanges(IcfxChangeList* other) {
  static constexpr char kSignature[] = "virtual HRESULT CcfxChangeList::AppendChanges(IcfxChangeList*)";
  if (other == nullptr) return E_POINTER;
  // A list nested in itself, at any depth, would make every walk of it endless.
  if (other == static_cast<IcfxChangeList*>(this)) return E_INVALIDARG;
  // Asked before this list's lock is taken: two lists appended into each
  // other from two threads would otherwise each wait for the other's lock.
  if (other->HasChanges() != S_OK) return S_OK;
  CcfxListGuard guard(lock_);
  if (!guard.held()) return E_FAIL;
  if (!recording_) return S_OK;
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
  try {
    // The record refers to the other list itself, not to a copy, so changes made to that list
    // afterwards show up in this one too.
    auto record = std::make_unique<CcfxCompositeChange>(other);
    CFX_TEST_POINT();
    // Checked and filed under one hold of the nesting lock: two lists appended
    // into each other from two threads cannot both pass the check.
    std::lock_guard<std::mutex> nesting(NestingLock());
    // Refuses a list that already contains this one at some depth. If B holds A, appending B to A
    // would close a circle, and the walks through nested lists would not end. On this return the
    // nesting lock goes before the record, whose release of the list may need that lock.
    if (Reaches(other, this)) return E_INVALIDARG;
    composites_.push_back(std::move(record));
    return S_OK;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSignature);
  }
}

// Counts levels with this list as 1, so a list holding one flat nested list has depth 2. The
// answer is capped at kMaxNesting + 1, which stands for too deep.
int CcfxChangeList::Depth() const {
  // The nesting lock keeps every list's composites as they are.
  std::lock_guard<std::mutex> nesting(NestingLock());
  // The lambda receives itself as self because it cannot name itself while being defined.
  const auto below = [](const auto& self, const CcfxChangeList* list, int level) -> int {
    int deepest = level;
    for (const auto& record : list->composites_) {
      // Also bounds the recursion: a call made at level kMaxNesting + 1 stops at its first record
      // instead of going deeper.
      if (deepest > kMaxNesting) break;
      IcfxChangeList* nested = record->GetNestedList();
      if (nested == nullptr) continue;
      const auto* known = dynamic_cast<const CcfxChangeList*>(nested);
      // A nested list of another class cannot be looked into, so it counts as too deep: level is
      // at least 1, and adding kMaxNesting passes the limit.
      deepest = std::max(deepest, known != nullptr ? self(self, known, level + 1) : level + kMaxNesting);
    }
    return std::min(deepest, kMaxNesting + 1);
  };
  return below(below, this, 1);
}

// Searches with its own stack of pending lists instead of recursion. The seen set visits a list
// that is nested in several places once. The caller must already hold the nesting lock, which is
// not recursive and so cannot be taken again here. Running out of memory throws std::bad_alloc,
// which AppendChanges catches.
bool CcfxChangeList::Reaches(IcfxChangeList* from, const CcfxChangeList* target) {
  std::vector<IcfxChangeList*> pending{from};
  std::set<IcfxChangeList*> seen{from};
  while (!pending.empty()) {
    IcfxChangeList* list = pending.back();
    pending.pop_back();
    if (list == static_cast<const IcfxChangeList*>(target)) return true;
    // Another implementation's nesting is its own affair.
    const auto* known = dynamic_cast<const CcfxChangeList*>(list);
    if (known == nullptr) continue;
    for (const auto& record : known->composites_) {
      IcfxChangeList* nested = record->GetNestedList();
      if (nested != nullptr && seen.insert(nested).second) pending.push_back(nested);
    }
  }
  return false;
}

HRESULT CcfxChangeList::RemoveOverriddenChanges(IcfxChangeList* other) {
  if (other == nullptr) return E_POINTER;
  // Applying a list to itself would drop records while it walks them.
  if (other == static_cast<IcfxChangeList*>(this)) return E_INVALIDARG;
  PairGuard guard(this, lock_, other);
  if (!guard.held()) return E_FAIL;
  // This list plays the target. The other list walks its records and calls the Do... methods
  // below, which drop what those records override here. They take no lock of their own and rely on
  // the pair held above.
  return other->ApplyChanges(static_cast<IcfxChangeTarget*>(this));
}

// Applies records in order; after a failure undoes those applied before it,
// newest first, unless the target lost its connection and undoAfterDisconnect
// is false.
template <class Iterator, class RecordOf>
HRESULT ApplyInOrder(Iterator begin, Iterator end, RecordOf recordOf, IcfxChangeTarget* target,
                     bool undoAfterDisconnect) {
  HRESULT result = S_OK;
  for (Iterator at = begin; at != end; ++at) {
    result = recordOf(*at)->Apply(target);
    if (FAILED(result)) {
      if (undoAfterDisconnect || result != CFX_E_DISCONNECTED)
        for (Iterator back = at; back != begin;) recordOf(*--back)->Undo(target);
      return result;
    }
  }
  return result;
}

// Undoes no more than this one map's records on failure, and none of them after a disconnect.
// Records of maps applied earlier stay applied; the target hears of the failure through
// EndApplyChanges.
HRESULT CcfxChangeList::ApplyMap(const Map& map, IcfxChangeTarget* target) {
  return ApplyInOrder(map.begin(), map.end(), [](const auto& entry) { return entry.second.get(); }, target, false);
}

// Unlike the maps, composites applied before the failing one are undone even when the target
// reports a disconnect.
HRESULT CcfxChangeList::ApplyComposites(IcfxChangeTarget* target) {
  return ApplyInOrder(composites_.begin(), composites_.end(), [](const auto& record) { return record.get(); },
                      target, true);
}

HRESULT CcfxChangeList::ApplyChanges(IcfxChangeTarget* target) {
  if (target == nullptr) return E_POINTER;
  CcfxListGuard guard(lock_);
  if (!guard.held()) return E_FAIL;
  if (HasChangesLocked() != S_OK) return S_FALSE;
  // A target that refuses to begin gets no EndApplyChanges. Once it has begun, the end call is
  // made whatever happens in between, and its answer is the method's result.
  HRESULT result = target->BeginApplyChanges();
  if (FAILED(result)) return result;
  // The order matters: objects are added before child links and modifications that may refer to
  // them, and removed only after they have been modified. A failure skips the steps that follow.
  result = ApplyMap(adds_, target);
  if (SUCCEEDED(result)) result = ApplyMap(addChildren_, target);
  if (SUCCEEDED(result)) {
    // An object with both a modify and a remove record is about to go, so its modification is
    // marked optional before it is handed to the target.
    for (const auto& [key, record] : removes_)
      if (CcfxModifyObjectChange* modify = FindModify(key)) modify->MarkOptional();
    result = ApplyMap(modifies_, target);
  }
  if (SUCCEEDED(result)) result = ApplyMap(removes_, target);
  if (SUCCEEDED(result)) result = ApplyComposites(target);
  return target->EndApplyChanges(result);
}

HRESULT CcfxChangeList::UndoChanges(IcfxChangeTarget* target) {
  if (target == nullptr) return E_POINTER;
  CcfxListGuard guard(lock_);
  if (!guard.held()) return E_FAIL;
  if (HasChangesLocked() != S_OK) return S_FALSE;
  HRESULT result = S_OK;
  // Goes through the groups and their records in the reverse of ApplyChanges and stops at the
  // first failure. Child adds are left out because their Undo does nothing.
  for (auto record = composites_.rbegin(); record != composites_.rend() && SUCCEEDED(result); ++record)
    result = (*record)->Undo(target);
  for (const Map* map : {&removes_, &modifies_, &adds_})
    for (auto record = map->rbegin(); record != map->rend() && SUCCEEDED(result); ++record)
      result = record->second->Undo(target);
  return result;
}

// Hands the list's changes to the cascader as plain arrays, then lets each composite cascade in
// turn and gathers the lists they answer with in *out. That pointer is read below, so it must be
// null or a valid list once the cascader has returned.
HRESULT CcfxChangeList::CascadeChanges(IcfxChangeCascader* cascader, IcfxChangeList** out) {
  static constexpr char kSignature[] =
      "virtual HRESULT CcfxChangeList::CascadeChanges(IcfxChangeCascader*, IcfxChangeList**)";
  if (cascader == nullptr) return E_POINTER;
  CcfxListGuard guard(lock_);
  if (!guard.held()) return E_FAIL;
  if (HasChangesLocked() != S_OK) return S_FALSE;
  std::vector<IcfxObject*> added, removed;
  std::vector<cfxCascadedModifyChange> modified;
  try {
    if (!adds_.empty()) {
      if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
      added.reserve(adds_.size());
      for (const auto& [key, record] : adds_) added.push_back(record->GetObject());
    }
    if (!removes_.empty()) {
      if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
      removed.reserve(removes_.size());
      // A record made by AppendRemoveObjectID holds no object, so this array can contain null
      // entries.
      for (const auto& [key, record] : removes_) removed.push_back(record->GetObject());
    }
    if (!modifies_.empty()) {
      if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
      modified.reserve(modifies_.size());
      for (const auto& [key, record] : modifies_) {
        const auto* modify = static_cast<const CcfxModifyObjectChange*>(record.get());
        // The entry borrows the object and points straight into the record's vectors. It stays
        // good during the call because the lock is held and the records are not changed while the
        // cascader reads them.
        modified.push_back({record->GetObject(), static_cast<uint32_t>(modify->AttributeIDs().size()),
                            modify->AttributeIDs().data(), modify->NewValues().data()});
      }
    }
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSignature);
  }
  HRESULT result = cascader->CascadeChanges(
      source_, static_cast<uint32_t>(added.size()), added.empty() ? nullptr : added.data(),
      static_cast<uint32_t>(removed.size()), removed.empty() ? nullptr : removed.data(),
      static_cast<uint32_t>(modified.size()), modified.empty() ? nullptr : modified.data(), out);
  if (FAILED(result)) return result;
  for (const auto& record : composites_) {
    IcfxChangeList* follow = nullptr;
    const HRESULT cascaded = record->Cascade(source_, cascader, &follow);
    if (FAILED(cascaded)) {
      if (follow != nullptr) follow->Release();
      return cascaded;
    }
    if (follow == nullptr) continue;
    if (follow->HasChanges() == S_OK && out != nullptr) {
      // A cascader that gave no list of its own gets the first follow-on
      // list as the result, so that no follow-on change is lost.
      if (*out == nullptr) {
        *out = follow;
        continue;
      }
      // AppendChanges takes a reference of its own, so the one held by follow is released
      // afterwards on success as well as on failure.
      const HRESULT appended = (*out)->AppendChanges(follow);
      if (FAILED(appended)) {
        follow->Release();
        return appended;
      }
    }
    follow->Release();
  }
  return result;
}

HRESULT CcfxChangeList::SendNotifications(IcfxChangeNotify* sink) {
  if (sink == nullptr) return E_POINTER;
  CcfxListGuard guard(lock_);
  if (!guard.held()) return E_FAIL;
  return PlayBack(sink, false);
}

// Plays the records without taking the lock, so it may be used only on a list that nobody changes
// any more. Nested lists are played the same way, through NotifyCommitted.
HRESULT CcfxChangeList::SendCommittedNotifications(IcfxChangeNotify* sink) {
  if (sink == nullptr) return E_POINTER;
  return PlayBack(sink, true);
}

// The begin and end notifications frame the records and are both sent even when a record's
// notification fails. The answer is S_OK once there was something to play.
HRESULT CcfxChangeList::PlayBack(IcfxChangeNotify* sink, bool committed) {
  if (HasChangesLocked() != S_OK) return S_FALSE;
  sink->NotifyBeginChange(source_.id);
  for (const Map* map : {&adds_, &addChildren_, &modifies_, &removes_})
    for (const auto& [key, record] : *map)
      if (FAILED(record->Notify(sink))) break;
  for (const auto& record : composites_)
    if (FAILED(committed ? record->NotifyCommitted(sink) : record->Notify(sink))) break;
  sink->NotifyEndChange(source_.id);
  return S_OK;
}

HRESULT CcfxChangeList::DeliverChanges(IcfxChangeListObserver* observer) {
  if (observer == nullptr) return E_POINTER;
  // A failing BeginChanges skips the records, but EndChanges is still called with that result, so
  // the observer can close what it opened. Child adds are not walked, since their Deliver does
  // nothing.
  HRESULT result = observer->BeginChanges();
  for (const Map* map : {&adds_, &modifies_, &removes_})
    for (auto record = map->begin(); record != map->end() && SUCCEEDED(result); ++record)
      result = record->second->Deliver(source_, observer);
  for (auto record = composites_.begin(); record != composites_.end() && SUCCEEDED(result); ++record)
    result = (*record)->Deliver(source_, observer);
  return observer->EndChanges(result);
}

HRESULT CcfxChangeList::Clear() {
  // The records go once the lock is let go: releasing their objects and nested
  // lists takes other locks (their storage's, the nested lists' own).
  Map adds, addChildren, modifies, removes;
  Composites composites;
  {
    CcfxListGuard guard(lock_);
    if (!guard.held()) return E_FAIL;
    adds.swap(adds_);
    addChildren.swap(addChildren_);
    modifies.swap(modifies_);
    removes.swap(removes_);
    composites = TakeComposites(composites_.begin(), composites_.end());
  }
  return S_OK;
}

// Splicing moves the list nodes without allocating or destroying anything, so no record's
// destructor runs under the nesting lock. The records die with the returned list: a caller that
// ignores the result destroys them at the end of its statement, when the nesting lock has been let
// go.
CcfxChangeList::Composites CcfxChangeList::TakeComposites(Composites::iterator first, Composites::iterator last) {
  Composites taken;
  std::lock_guard<std::mutex> nesting(NestingLock());
  taken.splice(taken.end(), composites_, first, last);
  return taken;
}

// Does not look for circles as AppendChanges does, so the record's nested list must not contain
// this list.
void CcfxChangeList::AddComposite(std::unique_ptr<CcfxChange> record) {
  std::lock_guard<std::mutex> nesting(NestingLock());
  composites_.push_back(std::move(record));
}

HRESULT CcfxChangeList::IsObjectRemoved(IcfxObject* object) {
  if (object == nullptr) return E_POINTER;
  // Asked before the lock is taken, so the object is not called while this list is locked.
  const cfxID id = IDOf(object);
  CcfxListGuard guard(lock_);
  if (!guard.held()) return E_FAIL;
  return removes_.count(id) != 0 ? S_OK : S_FALSE;
}

HRESULT CcfxChangeList::IsObjectChanged(IcfxObject* object) {
  if (object == nullptr) return E_POINTER;
  const cfxID id = IDOf(object);
  CcfxListGuard guard(lock_);
  if (!guard.held()) return E_FAIL;
  // A remove record does not count as a change here; IsObjectRemoved answers for that.
  const bool changed = modifies_.count(id) != 0 || adds_.count(id) != 0 || addChildren_.count(id) != 0;
  return changed ? S_OK : S_FALSE;
}

HRESULT CcfxChangeList::EnumDirtyObjects(IcfxEnumObject** out) {
  static constexpr char kSignature[] = "virtual HRESULT CcfxChangeList::EnumDirtyObjects(IcfxEnumObject**)";
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CcfxListGuard guard(lock_);
  if (!guard.held()) return E_FAIL;
  try {
    zk::qal::Vector<IcfxObject*> objects;
    std::set<IcfxObject*> seen;
    for (const Map* map : {&adds_, &addChildren_}) {
      for (const auto& [key, record] : *map) {
        CFX_TEST_POINT();
        objects.push_back(record->GetObject());
        seen.insert(record->GetObject());
      }
    }
    for (const auto& [key, record] : modifies_) {
      // An object that was added and then modified is already in the result, so it is not listed
      // again for its modification. Removed objects are not listed at all.
      if (!seen.insert(record->GetObject()).second) continue;
      CFX_TEST_POINT();
      objects.push_back(record->GetObject());
    }
    if (objects.empty()) return S_FALSE;
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
    auto* sequence = new CcfxEnumObjectVector(objects);
    return sequence->QueryInterface(IID_IcfxEnumObject, reinterpret_cast<void**>(out));
  } catch (const std::bad_alloc&) {
    *out = nullptr;
    return cfxOutOfMemory(kSignature);
  }
}

HRESULT CcfxChangeList::EnableRecording(BOOL on) {
  CcfxListGuard guard(lock_);
  if (!guard.held()) return E_FAIL;
  // Changed under the same lock that the append methods hold while they test the flag and file, so
  // a record is filed either before the switch or not at all.
  recording_ = on;
  return S_OK;
}

HRESULT CcfxChangeList::Lock(BOOL take) {
  if (!take) {
    // Must run on the thread that took the lock, once for each time it was taken, because the
    // mutex is recursive and stays held until the counts match.
    lock_.unlock();
    return S_OK;
  }
  try {
    lock_.lock();
    return S_OK;
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT CcfxChangeList::GetCookie(uint32_t* out) {
  if (out == nullptr) return E_POINTER;
  *out = cookie_.load(std::memory_order_acquire);
  return S_OK;
}

HRESULT CcfxChangeList::SetCookie(uint32_t cookie) {
  cookie_.store(cookie, std::memory_order_release);
  return S_OK;
}

HRESULT CcfxChangeList::GetGroupName(wchar_t** out) {
  static constexpr char kSignature[] = "virtual HRESULT CcfxChangeList::GetGroupName(wchar_t**)";
  if (out == nullptr) return E_POINTER;
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
  // The extra character is the terminator, so a name never set still yields a block holding an
  // empty string. The block is the caller's to free.
  auto* copy = static_cast<wchar_t*>(cfxAlloc(static_cast<int32_t>((groupName_.size() + 1) * sizeof(wchar_t))));
  if (copy == nullptr) return cfxOutOfMemory(kSignature);
  std::wmemcpy(copy, groupName_.c_str(), groupName_.size() + 1);
  *out = copy;
  return S_OK;
}

HRESULT CcfxChangeList::SetGroupName(const wchar_t* name) {
  if (name == nullptr || name[0] == L'\0') return E_INVALIDARG;
  try {
    groupName_ = name;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory("virtual HRESULT CcfxChangeList::SetGroupName(const wchar_t*)");
  }
}

// Merges neighbouring composites that have the same source, and may then fold a single remaining
// one into this list. Only neighbours are joined, which keeps the order of changes: sources A, A,
// B, A become A, B, A. S_FALSE tells that differing sources remain or that a nested list could not
// be fully compacted.
HRESULT CcfxChangeList::CompactComposites() {
  if (composites_.empty()) return S_OK;
  bool all = true;
  IcfxChangeList* previous = nullptr;
  cfxChangeSource previousSource{};
  for (auto record = composites_.begin(); record != composites_.end();) {
    HRESULT result = (*record)->Compact();
    if (result == S_FALSE) all = false;
    IcfxChangeList* nested = (*record)->GetNestedList();
    cfxChangeSource source{};
    if (nested != nullptr) nested->GetInfo(&source);
    // Taken before the merge, because TakeComposites moves the current record out of composites_
    // and its iterator can no longer lead to the next one.
    auto next = std::next(record);
    if (previous != nullptr && nested != nullptr && SameSource(previousSource, source)) {
      result = previous->MergeChanges(nested);
      TakeComposites(record, next);
    } else if (nested != nullptr) {
      if (previous != nullptr) all = false;
      previous = nested;
      previousSource = source;
    }
    if (FAILED(result)) break;
    record = next;
  }
  // When one composite is left, nothing inside it stayed split and this list is of kind 7, the
  // extra level is removed: the nested changes move up and this list takes over the nested list's
  // source.
  if (composites_.size() == 1 && all && source_.kind == 7) {
    IcfxChangeList* nested = composites_.front()->GetNestedList();
    if (nested != nullptr) {
      const HRESULT merged = MergeChanges(nested);
      if (FAILED(merged)) return merged;
      // Must come before the composite is dropped, since the record may hold the last reference to
      // the nested list.
      nested->GetInfo(&source_);
      TakeComposites(composites_.begin(), composites_.end());
    }
  }
  return all ? S_OK : S_FALSE;
}

HRESULT CcfxChangeList::MergeChanges(IcfxChangeList* other) {
  if (other == nullptr) return E_POINTER;
  // A list merged into itself already holds every change it would merge, and
  // would replace records while it walks them.
  if (other == static_cast<IcfxChangeList*>(this)) return S_OK;
  PairGuard guard(this, lock_, other);
  if (!guard.held()) return E_FAIL;
  // This list acts as the sink: the other one plays its records into the Notify... methods below,
  // which file them here. Those methods take no lock and do not test recording_, so a merge also
  // works while recording is off.
  return other->SendNotifications(static_cast<IcfxChangeNotify*>(this));
}

HRESULT CcfxChangeList::DiscardModifyObject(IcfxObject* object) {
  if (object == nullptr) return E_POINTER;
  const cfxID id = IDOf(object);
  CcfxListGuard guard(lock_);
  if (!guard.held()) return E_FAIL;
  return modifies_.erase(id) != 0 ? S_OK : S_FALSE;
}

// Drops the object's records from the four maps by ID alone. Changes to the object inside
// composites stay.
HRESULT CcfxChangeList::DiscardObject(const cfxID& object) {
  CcfxListGuard guard(lock_);
  if (!guard.held()) return E_FAIL;
  size_t dropped = 0;
  for (Map* map : {&adds_, &addChildren_, &modifies_, &removes_}) dropped += map->erase(object);
  return dropped != 0 ? S_OK : S_FALSE;
}

HRESULT CcfxChangeList::DiscardAdd(const cfxID& object) {
  CcfxListGuard guard(lock_);
  if (!guard.held()) return E_FAIL;
  const size_t dropped = adds_.erase(object) + addChildren_.erase(object);
  return dropped != 0 ? S_OK : S_FALSE;
}

// Called while another list is applied to this one. That list adds the object, so a remove
// recorded here is overridden. S_FALSE is a success code and lets the other list go on to its next
// record.
HRESULT CcfxChangeList::DoAddObjectChange(cfxID, cfxID object, BOOL, IcfxObject**) {
  removes_.erase(object);
  return S_FALSE;
}

// The other list removes the object, which makes both a remove and a modification recorded here
// pointless.
HRESULT CcfxChangeList::DoRemoveObjectChange(cfxID object, cfxID, IcfxObject**) {
  removes_.erase(object);
  modifies_.erase(object);
  return S_FALSE;
}

HRESULT CcfxChangeList::DoModifyObjectChange(cfxID object, cfxID, uint32_t count, const cfxAttributeID* ids,
                                             const cfxValue* newValues, cfxValue*, uint32_t*, IcfxObject**) {
  removes_.erase(object);
  // Only attributes with a differing value are overridden. With A = 1 and B = 5 held here and A =
  // 2 and B = 5 applied, A is dropped and B stays.
  if (CcfxModifyObjectChange* held = FindModify(object)) held->RemoveDifferingValues(count, ids, newValues);
  return S_OK;
}

HRESULT CcfxChangeList::NotifyAddObjectChange(IcfxObject* object) {
  static constexpr char kSignature[] = "virtual HRESULT CcfxChangeList::NotifyAddObjectChange(IcfxObject*)";
  if (object == nullptr) return E_POINTER;
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
  try {
    // The notification carries no flag, so a merged add is recorded with the flag clear.
    auto record = std::make_unique<CcfxAddObjectChange>(0);
    const HRESULT result = record->Init(object);
    if (FAILED(result)) return result;
    CFX_TEST_POINT();
    const cfxID key = *record->GetID();
    adds_.insert_or_assign(key, std::move(record));
    return result;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSignature);
  }
}

HRESULT CcfxChangeList::NotifyRemoveObjectChange(IcfxObject* object) {
  static constexpr char kSignature[] = "virtual HRESULT CcfxChangeList::NotifyRemoveObjectChange(IcfxObject*)";
  if (object == nullptr) return E_POINTER;
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
  try {
    auto record = std::make_unique<CcfxRemoveObjectChange>();
    const HRESULT result = record->Init(object);
    if (FAILED(result)) return result;
    CFX_TEST_POINT();
    // When the object was added in this list the add is cancelled and S_FALSE comes back, which
    // PlayBack does not take for a failure.
    return FileRemove(std::move(record), result);
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSignature);
  }
}

HRESULT CcfxChangeList::NotifyModifyObjectChange(IcfxObject* object, uint32_t count, const cfxAttributeID* ids,
                                                 const cfxValue* newValues) {
  static constexpr char kSignature[] =
      "virtual HRESULT CcfxChangeList::NotifyModifyObjectChange(IcfxObject*, u32, const cfxAttributeID*, const "
      "cfxValue*)";
  if (object == nullptr) return E_POINTER;
  if (count != 0 && (ids == nullptr || newValues == nullptr)) return E_POINTER;
  if (CcfxModifyObjectChange* held = FindModify(IDOf(object))) {
    for (uint32_t i = 0; i < count; ++i) {
      // The notification brings no old values, so the new value is passed in both places. An
      // attribute already held keeps its own old value; one that is new to the record gets the new
      // value as its old one.
      const HRESULT result = held->SetValue(ids[i], &newValues[i], &newValues[i]);
      if (FAILED(result)) return result;
    }
    return S_OK;
  }
  if (count == 0) return S_OK;
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
  try {
    auto record = std::make_unique<CcfxModifyObjectChange>(reserve_.get());
    HRESULT result = record->AddValue(ids[0], &newValues[0], &newValues[0]);
    if (FAILED(result)) return result;
    const HRESULT initResult = record->Init(object);
    if (FAILED(initResult)) return initResult;
    for (uint32_t i = 1; i < count; ++i) {
      // SetValue, because the same attribute may come twice: for IDs A, B, A with values 1, 2, 3
      // the record ends with A = 3 and B = 2, and A is held once. The record is filed after the
      // loop, so a failure here leaves the list unchanged.
      result = record->SetValue(ids[i], &newValues[i], &newValues[i]);
      if (FAILED(result)) return result;
    }
    CFX_TEST_POINT();
    const cfxID key = *record->GetID();
    modifies_.insert_or_assign(key, std::move(record));
    return initResult;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSignature);
  }
}
