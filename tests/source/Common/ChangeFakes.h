/*
 * Turns the calls a change list makes into lines of text, so a test can check their order and
 * arguments. The target, sink, observer and cascader hold the log by reference: fakes given the
 * same log interleave their lines in call order, and the log must outlive them. Interface queries
 * and reference counting leave no line. The target can fail one chosen Do call, which lets a test
 * reach the undo calls, and the cascader can hand back a further list; notifications to the sink
 * and the observer succeed.
 */
#pragma once
// Recording fakes of everything a change list calls out to: a change target
// (optionally also the optional-modifications target), a notification sink
// (optionally also the by-ID sink), an observer and a cascader. Each appends
// one line per call to a shared log, objects by their letter names
// (FakeObject.h), so a test compares the whole call sequence at once.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "source/Common/CcfxChangeList.h"
#include "support/GuidCompare.h"
#include "tests/source/Common/FakeObject.h"

namespace cfxtest {

using Log = std::vector<std::string>;

inline std::string NameOf(IcfxObject* object) {
  if (object == nullptr) return "null";
  cfxID id{};
  object->GetID(&id);
  return Name(id);
}

// Goes through an unsigned 32-bit value, so a failure prints as its bit pattern without a sign:
// S_OK gives "0" and E_FAIL gives "80004005". Eight digits and the terminator fit the buffer.
inline std::string HexCode(HRESULT result) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", static_cast<uint32_t>(result));
  return text;
}

// A base that answers the interfaces a fake was made with and lives on the
// test's stack (its reference count is not used).
template <class... Interfaces>
class StackFake : public Interfaces... {
 public:
  // Constant counts: a Release never reports zero and deletes nothing, which a fake on the stack
  // depends on.
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
};

// Do and OptModify calls go through Do, which counts them and may fail one; Begin and the Undo
// calls go through Note, which succeeds and leaves the count alone. Arrays are mostly logged by
// their count, and the object out-parameters are left unwritten.
class RecordingTarget final : public IcfxChangeTarget, public IcfxOptModsChangeTarget {
 public:
  explicit RecordingTarget(Log& log, bool optional = false) : log_(log), optional_(optional) {}

  // The Do call (counted from 0 over every Do and OptModify call) that fails
  // with `failWith`.
  int failAt = -1;
  HRESULT failWith = E_FAIL;
  // The number of old values UndoModify found readable, per call.
  std::vector<uint32_t> undoOldTypes;

  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    // Each cast picks the base subobject of the interface asked for. With two interface bases
    // these are different addresses, so a bare this stored through the void pointer would give
    // callers the wrong one.
    if (zk::qal::GuidEquals(iid, IID_IcfxChangeTarget)) *out = static_cast<IcfxChangeTarget*>(this);
    // Without the optional flag this interface is refused, so a test can also present a target
    // that lacks it.
    if (optional_ && zk::qal::GuidEquals(iid, IID_IcfxOptModsChangeTarget))
      *out = static_cast<IcfxOptModsChangeTarget*>(this);
    return *out != nullptr ? S_OK : E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }

  HRESULT BeginApplyChanges() override { return Note("Begin"); }
  HRESULT DoAddObjectChange(cfxID, cfxID object, BOOL flag, IcfxObject**) override {
    return Do("DoAdd " + Name(object) + (flag ? " flag" : ""));
  }
  HRESULT DoAddChildObjectChange(cfxID parent, cfxID child, uint32_t count, const cfxChildPathEntry*,
                                 IcfxObject**) override {
    return Do("DoAddChild " + Name(parent) + ">" + Name(child) + " " + std::to_string(count));
  }
  HRESULT UndoAddObjectChange(IcfxObject* object, BOOL) override { return Note("UndoAdd " + NameOf(object)); }
  HRESULT DoRemoveObjectChange(cfxID object, cfxID, IcfxObject**) override { return Do("DoRemove " + Name(object)); }
  HRESULT UndoRemoveObjectChange(IcfxObject* object) override { return Note("UndoRemove " + NameOf(object)); }
  HRESULT DoModifyObjectChange(cfxID object, cfxID, uint32_t count, const cfxAttributeID*, const cfxValue*,
                               cfxValue*, uint32_t* failedIndex, IcfxObject**) override {
    const HRESULT result = Do("DoModify " + Name(object) + " " + std::to_string(count));
    // A failed modify blames the first attribute. The pointer is written unchecked, so the caller
    // must pass one; on success the index stays as the caller set it.
    if (FAILED(result)) *failedIndex = 0;
    return result;
  }
  HRESULT DoOptionalModifyObjectChange(BOOL optional, cfxID object, cfxID, uint32_t count, const cfxAttributeID*,
                                       const cfxValue*, cfxValue*, uint32_t*, IcfxObject**) override {
    return Do("OptModify " + Name(object) + " " + std::to_string(count) + (optional ? " optional" : ""));
  }
  HRESULT UndoModifyObjectChange(IcfxObject* object, uint32_t count, const cfxAttributeID*,
                                 const cfxValue* oldValues) override {
    // Sums the type fields, which forces a read of each old value, so an array already released
    // can show under a memory checker. What is stored per call is this sum: two values of type 3
    // give 6, and a count of 0 gives 0.
    uint32_t types = 0;
    for (uint32_t i = 0; i < count; ++i) types += oldValues[i].type;  // every old value must be readable
    undoOldTypes.push_back(types);
    return Note("UndoModify " + NameOf(object) + " " + std::to_string(count));
  }
  // Answers the outcome, as a target that commits or reverts by it does.
  HRESULT EndApplyChanges(HRESULT outcome) override {
    // The outcome is returned in place of Note's S_OK, so a failure passed in comes back to the
    // list unchanged.
    Note("End " + HexCode(outcome));
    return outcome;
  }

 private:
  HRESULT Note(const std::string& line) {
    log_.push_back(line);
    return S_OK;
  }
  HRESULT Do(const std::string& line) {
    // Compares before it increments, so failAt 0 hits the first call. The counter starts at 0, so
    // the default -1 matches none. One call fails and later ones succeed again; the failing call
    // is logged too, with " fails" at its end.
    const bool fail = doCalls_++ == failAt;
    log_.push_back(line + (fail ? " fails" : ""));
    return fail ? failWith : S_OK;
  }

  Log& log_;
  bool optional_;
  int doCalls_ = 0;
};

class RecordingSink final : public IcfxChangeNotify, public IcfxChangeNotifyByID {
 public:
  explicit RecordingSink(Log& log, bool byID = false) : log_(log), byID_(byID) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (zk::qal::GuidEquals(iid, IID_IcfxChangeNotify)) *out = static_cast<IcfxChangeNotify*>(this);
    // Answering the by-ID interface is a choice of the test. Such a removal is logged as
    // "RemoveByID" with the object and its class, which sets it apart from a "Remove" made with an
    // object pointer.
    if (byID_ && zk::qal::GuidEquals(iid, IID_IcfxChangeNotifyByID)) *out = static_cast<IcfxChangeNotifyByID*>(this);
    return *out != nullptr ? S_OK : E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT NotifyBeginChange(cfxID source) override { return Note("Begin " + Name(source)); }
  HRESULT NotifyAddObjectChange(IcfxObject* object) override { return Note("Add " + NameOf(object)); }
  HRESULT NotifyAddChildObjectChange(IcfxObject* object) override { return Note("AddChild " + NameOf(object)); }
  HRESULT NotifyRemoveObjectChange(IcfxObject* object) override { return Note("Remove " + NameOf(object)); }
  HRESULT NotifyModifyObjectChange(IcfxObject* object, uint32_t count, const cfxAttributeID*,
                                   const cfxValue*) override {
    return Note("Modify " + NameOf(object) + " " + std::to_string(count));
  }
  HRESULT NotifyEndChange(cfxID source) override { return Note("End " + Name(source)); }
  HRESULT NotifyRemoveObjectChangeByID(cfxID object, cfxID classID) override {
    return Note("RemoveByID " + Name(object) + " " + Name(classID));
  }

 private:
  HRESULT Note(const std::string& line) {
    log_.push_back(line);
    return S_OK;
  }
  Log& log_;
  bool byID_;
};

// Refuses each interface query, so it has to be handed over directly as an observer pointer.
class RecordingObserver final : public StackFake<IcfxChangeListObserver> {
 public:
  explicit RecordingObserver(Log& log) : log_(log) {}
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT BeginChanges() override { return Note("Begin"); }
  HRESULT AddObjectChange(cfxChangeSource source, cfxID, cfxID object, IcfxObject*, HRESULT result) override {
    return Note("Add " + Name(object) + " from " + Name(source.id) + " " + HexCode(result));
  }
  HRESULT RemoveObjectChange(cfxChangeSource source, cfxID, cfxID object, IcfxObject*, HRESULT result) override {
    return Note("Remove " + Name(object) + " from " + Name(source.id) + " " + HexCode(result));
  }
  HRESULT ModifyObjectChange(cfxChangeSource source, cfxID, cfxID object, IcfxObject*, uint32_t count,
                             const cfxAttributeID*, const cfxValue* oldValues, const cfxValue* newValues,
                             uint32_t failedIndex, HRESULT result) override {
    // Reads the type of each old and new value; both arrays must hold count entries. The sum
    // itself is not logged, and the cast to void marks it as deliberately unused.
    uint32_t types = 0;
    for (uint32_t i = 0; i < count; ++i) types += oldValues[i].type + newValues[i].type;  // all readable
    (void)types;
    // The failed index is printed in hexadecimal like the result: an index of 0xFFFFFFFF reads
    // "ffffffff", and two attributes on A from source B with index 0 and E_FAIL give "Modify A 2
    // from B 0 80004005".
    return Note("Modify " + Name(object) + " " + std::to_string(count) + " from " + Name(source.id) + " " +
                HexCode(failedIndex) + " " + HexCode(result));
  }
  HRESULT EndChanges(HRESULT result) override { return Note("End " + HexCode(result)); }

 private:
  HRESULT Note(const std::string& line) {
    log_.push_back(line);
    return S_OK;
  }
  Log& log_;
};

// Logs what it is handed and answers `result` with the list `follow` (a new
// reference each call; null for none).
class RecordingCascader final : public StackFake<IcfxChangeCascader> {
 public:
  explicit RecordingCascader(Log& log) : log_(log) {}
  HRESULT result = S_OK;
  std::function<IcfxChangeList*()> follow;
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT CascadeChanges(cfxChangeSource source, uint32_t addedCount, IcfxObject** added, uint32_t removedCount,
                         IcfxObject** removed, uint32_t modifiedCount, const cfxCascadedModifyChange* modified,
                         IcfxChangeList** out) override {
    // The three headings are written even when their lists are empty. With A added and two
    // attributes of B modified by source C, the line is "Cascade C added A removed modified B/2".
    std::string line = "Cascade " + Name(source.id) + " added";
    for (uint32_t i = 0; i < addedCount; ++i) line += " " + NameOf(added[i]);
    line += " removed";
    for (uint32_t i = 0; i < removedCount; ++i) line += " " + NameOf(removed[i]);
    line += " modified";
    for (uint32_t i = 0; i < modifiedCount; ++i)
      line += " " + NameOf(modified[i].object) + "/" + std::to_string(modified[i].count);
    // Holds the caller to the rule that an empty array arrives as null. A count of 0 with a
    // non-null pointer extends the line, so a comparison with the expected log fails.
    if ((addedCount == 0) != (added == nullptr) || (removedCount == 0) != (removed == nullptr) ||
        (modifiedCount == 0) != (modified == nullptr))
      line += " (an empty array that is not null)";
    log_.push_back(line);
    // The list is handed out whatever the result is, so a test can pair a failure with a list.
    // With no follow function set, the out-parameter becomes null.
    if (out != nullptr) *out = follow ? follow() : nullptr;
    return result;
  }

 private:
  Log& log_;
};

}  // namespace cfxtest
