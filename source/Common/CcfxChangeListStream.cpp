// The stream form of a change list: what a client sends as its commit and
// what the service sends back in every change notification.
//
//   u32     version, always 1          (bytes 0-3)
//   u32     cookie                     (bytes 4-7, patched in place by
//                                       cfxSetChangeListBufferCookie)
//   string  group name ("" when none)
//   u32     source kind, GUID source ID, string source name
//   block   adds, block add-children, block modifies, block removes
//           (each: u32 n, then n records in ascending key order)
//   block   composites (u32 n, then n records in list order)
// A record is its kind word and body (CcfxChange.h); a composite's body is a
// whole nested list in this same form. A list without a record to write (its
// nested lists, at any depth, included) writes nothing and answers S_FALSE.
//
// The reader trusts nothing it reads:
// - every block ends at the first read that fails, so a count larger than the
//   bytes that follow costs at most one round per remaining word;
// - a record whose kind belongs to another block refuses the whole stream with
//   CFX_E_INVALIDOBJECT (the list would treat it as its block's kind); an
//   unknown kind consumes its kind word only;
// - nested lists deeper than CcfxChangeList::kMaxNesting are refused with
//   CFX_E_INVALIDOBJECT.
// What was read before a failure stays in the list.
#include <cstring>
#include <new>
#include <vector>

#include "source/Common/CcfxChangeList.h"
#include "source/Common/CcfxListGuard.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"

namespace {

constexpr uint32_t kVersion = 1;

// Levels of Save or Load running on this thread, nested lists included: the
// only way a nested list learns how deep it sits.
thread_local int t_nesting = 0;

class NestingLevel {
 public:
  NestingLevel() noexcept { ++t_nesting; }
  ~NestingLevel() { --t_nesting; }
  NestingLevel(const NestingLevel&) = delete;
  NestingLevel& operator=(const NestingLevel&) = delete;
  bool tooDeep() const { return t_nesting > CcfxChangeList::kMaxNesting; }
};

// Makes room for one more item, growing geometrically, so that the push_back
// after it cannot throw.
template <class T>
void Room(std::vector<T>& items) {
  if (items.size() == items.capacity()) items.reserve(2 * items.size() + 8);
}

// Holds the locks of the nested lists a Save writes, so that none of them is
// emptied between counting it and writing it.
class NestedLocks {
 public:
  ~NestedLocks() {
    for (IcfxChangeList* list : held_) list->Lock(0);
  }
  // False when the list cannot be held.
  bool hold(IcfxChangeList* list) {
    Room(held_);
    if (FAILED(list->Lock(1))) return false;
    held_.push_back(list);
    return true;
  }

 private:
  std::vector<IcfxChangeList*> held_;
};

// A stream string as a std::wstring, the string read freed.
HRESULT ReadText(IcfxInputStream* stream, std::wstring* text) {
  wchar_t* read = nullptr;
  const HRESULT result = stream->ReadString(&read);
  if (SUCCEEDED(result) && read != nullptr) text->assign(read);
  cfxFree(read);
  return result;
}

}  // namespace

HRESULT CcfxChangeList::Save(IcfxOutputStream* stream) {
  if (stream == nullptr) return E_POINTER;
  CcfxListGuard guard(lock_);
  if (!guard.held()) return E_FAIL;
  NestingLevel level;
  if (level.tooDeep()) return CFX_E_INVALIDOBJECT;
  try {
    return SaveLocked(stream);
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory("virtual HRESULT CcfxChangeList::Save(IcfxOutputStream*)");
  }
}

bool CcfxChangeList::Writes(IcfxChangeList* list, int depth) {
  if (list == nullptr || depth > kMaxNesting) return false;
  auto* known = dynamic_cast<CcfxChangeList*>(list);
  if (known == nullptr) return list->HasChanges() == S_OK;
  CcfxListGuard guard(known->lock_);
  return guard.held() && known->WritesLocked(depth);
}

bool CcfxChangeList::WritesLocked(int depth) {
  if (!adds_.empty() || !addChildren_.empty() || !modifies_.empty() || !removes_.empty()) return true;
  for (const auto& record : composites_)
    if (Writes(record->GetNestedList(), depth + 1)) return true;
  return false;
}

HRESULT CcfxChangeList::SaveLocked(IcfxOutputStream* stream) {
  // A composite whose nested list has been emptied since it was appended
  // would write a kind word without a body: only the others are written, and
  // their lists are held until they are.
  NestedLocks nestedLocks;
  std::vector<CcfxChange*> written;
  for (const auto& record : composites_) {
    IcfxChangeList* nested = record->GetNestedList();
    if (nested == nullptr) continue;
    if (!nestedLocks.hold(nested)) return E_FAIL;
    if (Writes(nested, t_nesting + 1)) written.push_back(record.get());
  }
  const bool mapsEmpty = adds_.empty() && addChildren_.empty() && modifies_.empty() && removes_.empty();
  if (mapsEmpty && written.empty()) return S_FALSE;
  HRESULT result = stream->WriteU32(kVersion);
  if (SUCCEEDED(result)) result = stream->WriteU32(cookie_.load(std::memory_order_acquire));
  if (SUCCEEDED(result)) result = stream->WriteString(groupName_.c_str());
  if (SUCCEEDED(result)) result = stream->WriteU32(source_.kind);
  if (SUCCEEDED(result)) result = stream->WriteGuid(source_.id);
  if (SUCCEEDED(result)) result = stream->WriteString(source_.name);
  for (const Map* map : {&adds_, &addChildren_, &modifies_, &removes_}) {
    if (SUCCEEDED(result)) result = stream->WriteU32(static_cast<uint32_t>(map->size()));
    for (auto record = map->begin(); record != map->end() && SUCCEEDED(result); ++record)
      result = record->second->Save(stream);
  }
  if (SUCCEEDED(result)) result = stream->WriteU32(static_cast<uint32_t>(written.size()));
  for (auto record = written.begin(); record != written.end() && SUCCEEDED(result); ++record)
    result = (*record)->Save(stream);
  return FAILED(result) ? result : S_OK;
}

HRESULT CcfxChangeList::Load(IcfxInputStream* stream) {
  if (stream == nullptr) return E_POINTER;
  CcfxListGuard guard(lock_);
  if (!guard.held()) return E_FAIL;
  NestingLevel level;
  if (level.tooDeep()) return CFX_E_INVALIDOBJECT;
  try {
    return LoadLocked(stream);
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory("virtual HRESULT CcfxChangeList::Load(IcfxInputStream*)");
  }
}

HRESULT CcfxChangeList::LoadLocked(IcfxInputStream* stream) {
  uint32_t version = 0;
  HRESULT result = stream->ReadU32(&version);
  if (FAILED(result)) return result;
  if (version != kVersion) return CFX_E_INVALIDOBJECT;
  uint32_t cookie = 0;
  result = stream->ReadU32(&cookie);
  if (FAILED(result)) return result;
  cookie_.store(cookie, std::memory_order_release);
  result = ReadText(stream, &groupName_);
  if (SUCCEEDED(result)) result = stream->ReadU32(&source_.kind);
  if (SUCCEEDED(result)) result = stream->ReadGuid(&source_.id);
  if (FAILED(result)) return result;
  wchar_t* name = nullptr;
  result = stream->ReadString(&name);
  if (SUCCEEDED(result)) CopyName(source_.name, name);
  cfxFree(name);
  if (FAILED(result)) return result;
  result = LoadBlock(adds_, kCfxAddChange, stream);
  if (SUCCEEDED(result)) result = LoadBlock(addChildren_, kCfxAddChildChange, stream);
  if (SUCCEEDED(result)) result = LoadBlock(modifies_, kCfxModifyChange, stream);
  if (SUCCEEDED(result)) result = LoadBlock(removes_, kCfxRemoveChange, stream);
  if (SUCCEEDED(result)) result = LoadComposites(stream);
  return result;
}

namespace {

std::unique_ptr<CcfxChange> NewRecord(uint32_t kind, CcfxBlockReserve* reserve) {
  switch (kind) {
    case kCfxAddChange: return std::make_unique<CcfxAddObjectChange>();
    case kCfxAddChildChange: return std::make_unique<CcfxAddChildObjectChange>();
    case kCfxRemoveChange: return std::make_unique<CcfxRemoveObjectChange>();
    default: return std::make_unique<CcfxModifyObjectChange>(reserve);
  }
}

}  // namespace

HRESULT CcfxChangeList::LoadBlock(Map& map, uint32_t kind, IcfxInputStream* stream) {
  static constexpr char kSignature[] =
      "HRESULT CcfxChangeList::LoadChanges(std::map<_GUID, CcfxChange*, std::less<_GUID>, "
      "std::allocator<std::pair<const _GUID, CcfxChange*> > >&, IcfxInputStream*)";
  uint32_t count = 0;
  HRESULT result = stream->ReadU32(&count);
  if (FAILED(result)) return result;
  std::vector<cfxID> newKeys;  // filed by this block under keys the map did not hold
  try {
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t recordKind = 0;
      result = stream->ReadU32(&recordKind);
      if (FAILED(result)) return result;
      if (recordKind > kCfxCompositeChange) continue;
      if (recordKind != kind) return CFX_E_INVALIDOBJECT;
      std::unique_ptr<CcfxChange> record = NewRecord(kind, reserve_.get());
      result = record->Load(stream);
      if (i == 1) CFX_TEST_POINT();
      const cfxID key = *record->GetID();
      Room(newKeys);
      if (map.insert_or_assign(key, std::move(record)).second) newKeys.push_back(key);
      if (FAILED(result)) return result;
    }
  } catch (const std::bad_alloc&) {
    for (const cfxID& key : newKeys) map.erase(key);
    return cfxOutOfMemory(kSignature);
  }
  return result;
}

HRESULT CcfxChangeList::LoadComposites(IcfxInputStream* stream) {
  static constexpr char kSignature[] =
      "HRESULT CcfxChangeList::LoadChanges(std::list<CcfxChange*, std::allocator<CcfxChange*> >&, "
      "IcfxInputStream*)";
  uint32_t count = 0;
  HRESULT result = stream->ReadU32(&count);
  if (FAILED(result)) return result;
  const size_t before = composites_.size();
  try {
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t recordKind = 0;
      result = stream->ReadU32(&recordKind);
      if (FAILED(result)) return result;
      if (recordKind > kCfxCompositeChange) continue;
      if (recordKind != kCfxCompositeChange) return CFX_E_INVALIDOBJECT;
      auto record = std::make_unique<CcfxCompositeChange>();
      result = record->Load(stream);
      if (i == 1) CFX_TEST_POINT();
      // A composite without a nested list (it could not be made) stands for
      // nothing and is not kept.
      if (record->GetNestedList() != nullptr) composites_.push_back(std::move(record));
      if (FAILED(result)) return result;
    }
  } catch (const std::bad_alloc&) {
    while (composites_.size() > before) composites_.pop_back();
    return cfxOutOfMemory(kSignature);
  }
  return result;
}

extern "C" HRESULT cfxSetChangeListBufferCookie(uint32_t* buffer, uint32_t cookie) {
  if (buffer == nullptr) return E_POINTER;
  auto* bytes = reinterpret_cast<unsigned char*>(buffer);
  const uint32_t version = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
                           uint32_t{bytes[3]} << 24;
  if (version != kVersion) return CFX_E_INVALIDOBJECT;
  for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<unsigned char>(cookie >> (8 * i));
  return S_OK;
}
