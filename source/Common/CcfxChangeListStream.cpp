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
// The writer holds one list's lock at a time: it writes the list's own fields
// and records under its lock into a buffer, takes references to its nested
// lists, lets the lock go and then writes each nested list the same way. So
// lists that share nested lists, appended in any order, save from any threads
// at once. A nested list found empty by then is taken back out, with its kind
// word, and the composite count is set once the nested lists are written.
// Nesting deeper than CcfxChangeList::kMaxNesting, the reader's limit, fails
// the whole Save with CFX_E_INVALIDOBJECT and leaves the stream as it was.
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
#include <iterator>
#include <new>
#include <vector>

#include "source/Common/CcfxChangeList.h"
#include "source/Common/CcfxListGuard.h"
#include "source/Common/CcfxOutputStream.h"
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

// The references a Save takes to the nested lists it writes after letting the
// list's lock go.
class HeldLists {
 public:
  HeldLists() = default;
  HeldLists(const HeldLists&) = delete;
  HeldLists& operator=(const HeldLists&) = delete;
  ~HeldLists() {
    for (IcfxChangeList* list : lists_) list->Release();
  }
  // Throws std::bad_alloc, holding nothing more.
  void Hold(IcfxChangeList* list) {
    Room(lists_);
    list->AddRef();
    lists_.push_back(list);
  }
  const std::vector<IcfxChangeList*>& lists() const { return lists_; }

 private:
  std::vector<IcfxChangeList*> lists_;
};

// Copies what a list wrote into its own buffer to a stream of another kind.
HRESULT CopyBytes(const CcfxOutputStream& from, IcfxOutputStream* to) {
  HRESULT result = S_OK;
  for (uint32_t i = 0; i < from.Size() && SUCCEEDED(result); ++i) result = to->WriteByte(from.Data()[i]);
  return result;
}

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
  try {
    if (auto* buffer = dynamic_cast<CcfxOutputStream*>(stream)) return SaveInto(*buffer);
    CcfxOutputStream buffer;
    const HRESULT result = SaveInto(buffer);
    return result == S_OK ? CopyBytes(buffer, stream) : result;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory("virtual HRESULT CcfxChangeList::Save(IcfxOutputStream*)");
  }
}

HRESULT CcfxChangeList::SaveInto(CcfxOutputStream& out) {
  NestingLevel level;
  const uint32_t start = out.Size();
  HeldLists nested;
  bool ownRecords = false;
  HRESULT result = S_OK;
  {
    CcfxListGuard guard(lock_);
    if (!guard.held()) return E_FAIL;
    if (HasChangesLocked() != S_OK) return S_FALSE;
    if (level.tooDeep()) return CFX_E_INVALIDOBJECT;
    for (const auto& record : composites_)
      if (IcfxChangeList* list = record->GetNestedList()) nested.Hold(list);
    ownRecords = !adds_.empty() || !addChildren_.empty() || !modifies_.empty() || !removes_.empty();
    result = SaveOwn(out);
  }
  const uint32_t countAt = out.Size();
  if (SUCCEEDED(result)) result = out.WriteU32(0);
  uint32_t written = 0;
  for (auto list = nested.lists().begin(); list != nested.lists().end() && SUCCEEDED(result); ++list) {
    const uint32_t at = out.Size();
    result = out.WriteU32(kCfxCompositeChange);
    if (SUCCEEDED(result)) {
      auto* known = dynamic_cast<CcfxChangeList*>(*list);
      result = known != nullptr ? known->SaveInto(out) : (*list)->Save(&out);
    }
    if (result == S_OK) ++written;
    if (result == S_FALSE) {
      out.Truncate(at);
      result = S_OK;
    }
  }
  if (SUCCEEDED(result) && !ownRecords && written == 0) result = S_FALSE;
  if (result != S_OK) {
    out.Truncate(start);
    return result;
  }
  out.PatchU32(countAt, written);
  return S_OK;
}

HRESULT CcfxChangeList::SaveOwn(CcfxOutputStream& out) {
  HRESULT result = out.WriteU32(kVersion);
  if (SUCCEEDED(result)) result = out.WriteU32(cookie_.load(std::memory_order_acquire));
  if (SUCCEEDED(result)) result = out.WriteString(groupName_.c_str());
  if (SUCCEEDED(result)) result = out.WriteU32(source_.kind);
  if (SUCCEEDED(result)) result = out.WriteGuid(source_.id);
  if (SUCCEEDED(result)) result = out.WriteString(source_.name);
  for (const Map* map : {&adds_, &addChildren_, &modifies_, &removes_}) {
    if (SUCCEEDED(result)) result = out.WriteU32(static_cast<uint32_t>(map->size()));
    for (auto record = map->begin(); record != map->end() && SUCCEEDED(result); ++record)
      result = record->second->Save(&out);
  }
  return result;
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
      // A saved list gives each block in key order: a key past the map's last one
      // goes in at the end without a search.
      if (map.empty() || map.key_comp()(std::prev(map.end())->first, key)) {
        map.emplace_hint(map.end(), key, std::move(record));
        newKeys.push_back(key);
      } else if (map.insert_or_assign(key, std::move(record)).second) {
        newKeys.push_back(key);
      }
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
      if (record->GetNestedList() != nullptr) AddComposite(std::move(record));
      if (FAILED(result)) return result;
    }
  } catch (const std::bad_alloc&) {
    TakeComposites(std::next(composites_.begin(), static_cast<std::ptrdiff_t>(before)), composites_.end());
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
