/*
 * Hands out a query's objects, or only their IDs, from two sources: batches the service sends,
 * then the configuration's pending changes. Next goes through Take, which empties ready_ before
 * Fill draws on a source and has Filter judge each object. returned_ remembers the IDs handed out,
 * so neither source repeats one. The ID form of Next and Skip run on the object form, so all of
 * them share one position. Initialize must come first, and the walk's state is used under the
 * configuration's ProxyLock.
 */
#include "source/Servers/Out/Client/configuration/CcfxClientEnumObject.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/Out/Client/configuration/CcfxClientObject.h"
#include "source/Servers/Out/Client/configuration/CcfxClientQuery.h"
#include "source/Servers/Out/Interface/cfxRpcInterface.h"
#include "support/GuidCompare.h"
#include "zk/qal/osdep/RecursiveMutex.h"

namespace {

constexpr char kSigNextID[] = "virtual HRESULT CcfxClientEnumObject::Next(u32, cfxID*, u32*)";
constexpr char kSigSkip[] = "virtual HRESULT CcfxClientEnumObject::Skip(u32)";
// Also reported for allocation failures in ReadRest and FetchAhead, not only in Filter.
constexpr char kSigFilter[] = "HRESULT CcfxClientEnumObject::FilterNext(u32, IcfxObject**, u32*)";

// A skip passes its objects in blocks of this many IDs: a caller skipping to
// the end with a huge count must not make the enumerator allocate for it.
constexpr uint32_t kSkipBlock = 1024;

// Replaces a held reference. The new object is referenced before the old one is released, so
// setting the same object again cannot destroy it; either may be null.
template <class T>
void Let(T*& held, T* now) {
  if (now != nullptr) now->AddRef();
  if (held != nullptr) held->Release();
  held = now;
}

}  // namespace

// A strict order, as an ordered container needs: equal IDs answer false both ways round.
bool CcfxClientEnumObject::IDLess::operator()(const cfxID& a, const cfxID& b) const {
  return zk::qal::CompareGuids(a, b) < 0;
}

const ZKInterfaceMapEntry* CcfxClientEnumObject::InterfaceMap(CcfxClientEnumObject* object) {
  static const ZKInterfaceMapEntry map[] = {zkMapEntry<IcfxEnumObject>(object, &IID_IcfxEnumObject),
                                            zkMapEntry<IcfxEnumID>(object, &IID_IcfxEnumID), kZKMapEndEntry};
  return map;
}

HRESULT CcfxClientEnumObject::Initialize(IcfxClientObjectHost* configuration, IcfxRemoteEnum* remote,
                                         CcfxClientQuery* query, uint32_t readAhead, uint64_t mark,
                                         uint32_t keepUpTo) {
  if (configuration == nullptr || remote == nullptr) return E_POINTER;
  readAhead_ = readAhead;
  keepUpTo_ = keepUpTo;
  // StartWalk derives keeping_ from keepUpTo_, so the limit has to be set before this.
  StartWalk(mark);
  Let(configuration_, configuration);
  Let(remote_, remote);
  if (query != nullptr) query->AddRef();
  if (query_ != nullptr) query_->Release();
  query_ = query;
  return S_OK;
}

namespace {

// What this enumerator hands out are the configuration's own object proxies,
// which know their ID whether or not the connection is up: a connection lost
// during a call never turns an object it already holds into a nil ID or a gap.
// An object of another kind (a stand-in configuration's) is asked for its ID.
cfxID ProxyID(IcfxObject* object) {
  if (const auto* proxy = dynamic_cast<CcfxClientObject*>(object)) return proxy->CachedID();
  cfxID id = kCfxNilID;
  return SUCCEEDED(object->GetID(&id)) ? id : kCfxNilID;
}

// Removed since its batch came (here or by news of another's commit): an
// object read ahead is not handed out once it is gone.
bool Gone(IcfxObject* object) {
  const auto* proxy = dynamic_cast<CcfxClientObject*>(object);
  return proxy != nullptr && (proxy->StateBits() & kcfxProxyGone) != 0;
}

}  // namespace

bool CcfxClientEnumObject::Connected() const {
  return configuration_ != nullptr && remote_ != nullptr && configuration_->IsConnectedForProxy();
}

// With read-ahead set, the call follows the rules of NextAsSequence; without it, null pointers and
// a count of 0 are refused. Either way a short answer is S_FALSE, and a failure leaves the caller
// no objects.
HRESULT CcfxClientEnumObject::Next(uint32_t count, IcfxObject** out, uint32_t* fetched) {
  if (!Connected()) return CFX_E_DISCONNECTED;
  if (readAhead_ > 0) return NextAsSequence(count, out, fetched);
  if (out == nullptr || fetched == nullptr) return E_POINTER;
  if (count == 0) return E_INVALIDARG;
  *fetched = 0;
  zk::qal::osdep::RecursiveMutexLock lock(configuration_->ProxyLock());
  uint32_t filled = 0;
  const HRESULT result = Take(count, out, &filled);
  if (FAILED(result)) {
    Unhand(out, filled);
    return result;
  }
  *fetched = filled;
  return filled < count ? S_FALSE : S_OK;
}

// Here fetched may be null, and a count of 0 with fetched given asks how many objects are left:
// ReadRest loads them all and reports the number. A count of 0 without fetched, or a null out with
// a count, is E_INVALIDARG.
HRESULT CcfxClientEnumObject::NextAsSequence(uint32_t count, IcfxObject** out, uint32_t* fetched) {
  if (fetched != nullptr) *fetched = 0;
  if (count == 0 && fetched != nullptr) {
    zk::qal::osdep::RecursiveMutexLock lock(configuration_->ProxyLock());
    return ReadRest(fetched);
  }
  if (count == 0 || out == nullptr) return E_INVALIDARG;
  zk::qal::osdep::RecursiveMutexLock lock(configuration_->ProxyLock());
  uint32_t filled = 0;
  const HRESULT result = Take(count, out, &filled);
  if (FAILED(result)) {
    Unhand(out, filled);
    return result;
  }
  if (fetched != nullptr) *fetched = filled;
  return filled < count ? S_FALSE : S_OK;
}

// Serves objects ReadRest left in ready_, then asks Fill for the remainder: with 3 waiting and a
// count of 5, Fill gets a count of 2 and writes from out + 3. *filled covers both parts even on
// failure, so the caller can pass it to Unhand.
HRESULT CcfxClientEnumObject::Take(uint32_t count, IcfxObject** out, uint32_t* filled) {
  *filled = 0;
  while (*filled < count && !ready_.empty()) {
    IcfxObject* object = ready_.front();
    ready_.pop_front();
    // ready_ was judged when it was filled, and the object may have been removed since. Its ID
    // leaves returned_ with it, as it was never handed out.
    if (Gone(object)) {
      returned_.erase(ProxyID(object));
      object->Release();
      continue;
    }
    out[(*filled)++] = object;
  }
  if (*filled == count) return S_OK;
  uint32_t more = 0;
  const HRESULT result = Fill(count - *filled, out + *filled, &more);
  *filled += more;
  return result;
}

// Reads to the end in blocks and queues everything in ready_. With 2500 objects left the blocks
// hold 1024, 1024 and 452, and the short one ends the loop. Objects already waiting are counted in
// *left too.
HRESULT CcfxClientEnumObject::ReadRest(uint32_t* left) {
  constexpr uint32_t kBlock = 1024;
  std::vector<IcfxObject*> block;
  try {
    CFX_TEST_POINT();
    block.assign(kBlock, nullptr);
    for (;;) {
      uint32_t filled = 0;
      const HRESULT result = Fill(kBlock, block.data(), &filled);
      // Judged and entered in returned_: they wait in order for the next calls.
      for (uint32_t i = 0; i < filled; ++i) {
        // The slot is cleared only after the queue has taken the reference, so if push_back
        // throws, the handler still finds and releases this object.
        ready_.push_back(block[i]);
        block[i] = nullptr;
      }
      if (FAILED(result)) return result;
      if (filled < kBlock) break;
    }
  } catch (const std::bad_alloc&) {
    for (IcfxObject* object : block)
      if (object != nullptr) object->Release();
    return cfxOutOfMemory(kSigFilter);
  }
  *left = static_cast<uint32_t>(ready_.size());
  return S_OK;
}

// Filter may drop part of a batch, so the loop asks again for what is missing: of 10 wanted with 7
// kept, the next round asks for 3 and writes at out + 7. Ending early is still S_OK; callers see
// it from *filled being below count.
HRESULT CcfxClientEnumObject::Fill(uint32_t count, IcfxObject** out, uint32_t* filled) {
  // In this call the service has said it has no more: its objects end here.
  bool serviceEnded = false;
  while (*filled < count) {
    const uint32_t wanted = count - *filled;
    IcfxObject** place = out + *filled;
    uint32_t got = 0;
    HRESULT result = S_OK;
    if (pending_ == nullptr) {
      if (serviceEnded) {
        result = OpenPending();
        // S_FALSE means there are no pending objects to add, which ends the walk normally.
        if (result != S_OK) return FAILED(result) ? result : S_OK;
        continue;
      }
      if (FAILED(result = FetchBatch(wanted, place, &got, &serviceEnded))) return result;
    } else {
      // Any slot the pending enumerator leaves unset then reads as null, which Filter passes over.
      std::fill_n(place, wanted, nullptr);
      if (FAILED(result = pending_->Next(wanted, place, &got))) return result;
      if (got == 0) return S_OK;
    }
    uint32_t kept = 0;
    result = Filter(place, got, &kept);
    *filled += kept;
    if (FAILED(result)) return result;
    // The pending objects are a fixed list: a short answer is its end.
    if (pending_ != nullptr && got < wanted) return S_OK;
  }
  return S_OK;
}

// Tops ahead_ up to the wanted number, then moves that many to the caller; any surplus stays
// queued for later calls.
HRESULT CcfxClientEnumObject::FetchBatch(uint32_t wanted, IcfxObject** out, uint32_t* got, bool* ended) {
  *got = 0;
  *ended = false;
  while (ahead_.size() < wanted && !*ended) {
    uint32_t fetched = 0;
    const auto missing = static_cast<uint32_t>(wanted - ahead_.size());
    // Asks for at least the read-ahead size but no more than one request may carry. With 5 wanted,
    // 2 queued and readAhead_ at 50, missing is 3 and asked is 50, if the limit allows it. A
    // larger need takes several rounds.
    const uint32_t asked = std::min(std::max(missing, readAhead_), kCfxMaxNextCount);
    if (const HRESULT result = FetchAhead(asked, &fetched); FAILED(result)) return result;
    *ended = fetched < asked;
  }
  const auto n = static_cast<uint32_t>(std::min<size_t>(wanted, ahead_.size()));
  std::copy_n(ahead_.begin(), n, out);
  ahead_.erase(ahead_.begin(), ahead_.begin() + n);
  *got = n;
  return S_OK;
}

// Begins a fresh record of the walk. A keepUpTo_ of 0 turns recording off; otherwise the IDs
// gather in walked_ and go to KeepWalk together with this mark.
void CcfxClientEnumObject::StartWalk(uint64_t mark) {
  DropAhead();
  walked_.clear();
  keeping_ = keepUpTo_ > 0;
  mark_ = mark;
}

// Both queues own one reference per object, so each is released before its queue is emptied.
void CcfxClientEnumObject::DropAhead() {
  for (IcfxObject* object : ahead_) object->Release();
  ahead_.clear();
  for (IcfxObject* object : ready_) object->Release();
  ready_.clear();
}

HRESULT CcfxClientEnumObject::FetchAhead(uint32_t wanted, uint32_t* got) {
  *got = 0;
  // A batch that fails is lost to this walk, which is then kept no longer.
  const bool keeping = std::exchange(keeping_, false);
  uint32_t fetched = 0;
  unsigned char* buffer = nullptr;
  uint32_t size = 0;
  // Read before the remote call, so that loading gets the value from before the batch was
  // requested, not one that moved while the call was out.
  const uint64_t asked = configuration_->NewsHeard();
  HRESULT result = remote_->NextObject(wanted, &fetched, &buffer, &size);
  // Built after the call, so it holds the pointer NextObject set, and frees the buffer on every
  // return below.
  struct FreeBuffer {
    unsigned char* bytes;
    ~FreeBuffer() { cfxFree(bytes); }
  } freeBuffer{buffer};
  if (FAILED(result)) return result;
  // An empty reply is the end. A walk whose last batch was exactly full is completed here, with no
  // further IDs to note.
  if (fetched == 0) {
    if (keeping) NoteWalked(nullptr, 0, true);
    return S_OK;
  }
  // The count travels beside the batch: more than was asked for is a broken
  // reply, and room for it does not exist.
  if (fetched > wanted) return CFX_E_INVALIDOBJECT;
  std::vector<IcfxObject*> loaded;
  // Objects before this index belong to ahead_, those from it on still belong to loaded. The
  // handler releases only the latter, so no reference is dropped twice.
  size_t placed = 0;
  try {
    loaded.assign(fetched, nullptr);
    result = configuration_->LoadObjectsFromBuffer(fetched, loaded.data(), size, buffer, false, asked);
    if (FAILED(result)) {
      for (IcfxObject* object : loaded)
        if (object != nullptr) object->Release();
      return result;
    }
    if (keeping) NoteWalked(loaded.data(), fetched, fetched < wanted);
    for (; placed < loaded.size(); ++placed)
      if (loaded[placed] != nullptr) ahead_.push_back(loaded[placed]);
  } catch (const std::bad_alloc&) {
    for (size_t i = placed; i < loaded.size(); ++i)
      if (loaded[i] != nullptr) loaded[i]->Release();
    return cfxOutOfMemory(kSigFilter);
  }
  *got = fetched;
  return S_OK;
}

void CcfxClientEnumObject::NoteWalked(IcfxObject* const* objects, uint32_t n, bool ended) noexcept {
  // Every object the service sent is in the walk, or the walk is not kept:
  // one left out here would be left out of every later walk.
  keeping_ = walked_.size() + n <= keepUpTo_;
  try {
    for (uint32_t i = 0; keeping_ && i < n; ++i) {
      cfxID id = kCfxNilID;
      // GetID is asked directly because its failure must end the recording; ProxyID could hide it
      // behind a nil ID.
      if (objects[i] == nullptr || FAILED(objects[i]->GetID(&id))) {
        keeping_ = false;
        break;
      }
      walked_.push_back(id);
    }
  } catch (const std::bad_alloc&) {
    keeping_ = false;
  }
  if (!keeping_) {
    // Swapping with an empty vector frees the storage, which clear() need not do.
    std::vector<cfxID>().swap(walked_);
    return;
  }
  if (!ended) return;
  try {
    configuration_->KeepWalk(mark_, query_, walked_);
  } catch (const std::bad_alloc&) {
    // Not kept: the next walk asks the service again.
  }
  keeping_ = false;
  std::vector<cfxID>().swap(walked_);
}

// Gives S_OK once pending_ is set and S_FALSE when there is nothing to walk. pending_ takes over
// the reference that EnumDirtyObjects returned.
HRESULT CcfxClientEnumObject::OpenPending() {
  IcfxChangeList* list = configuration_->PendingChanges();
  if (list == nullptr) return S_FALSE;
  IcfxEnumObject* made = nullptr;
  const HRESULT result = list->EnumDirtyObjects(&made);
  if (result != S_OK || made == nullptr) {
    if (made != nullptr) made->Release();
    return FAILED(result) ? result : S_FALSE;
  }
  pending_ = made;
  return S_OK;
}

// Takes over the n references in out, packs the kept objects at the front and releases the rest.
// Given A, an already returned B, C and a null, out ends as A, C, null, null with *kept at 2.
HRESULT CcfxClientEnumObject::Filter(IcfxObject** out, uint32_t n, uint32_t* kept) {
  *kept = 0;
  for (uint32_t i = 0; i < n; ++i) {
    IcfxObject* object = out[i];
    // Cleared before the object is judged, so a dropped object leaves no stale pointer, and a kept
    // one is written back at or before this slot.
    out[i] = nullptr;
    if (object == nullptr) continue;
    const cfxID id = ProxyID(object);
    bool keep = !Gone(object) && returned_.count(id) == 0 &&
                configuration_->IsExcludedByPendingChanges(query_, object) == 0;
    if (keep) {
      try {
        CFX_TEST_POINT();
        returned_.insert(id);
      } catch (const std::bad_alloc&) {
        // This object and the unjudged ones after it are released here. Those already kept stay in
        // out and are counted in *kept, so the caller can undo them.
        object->Release();
        for (uint32_t j = i + 1; j < n; ++j)
          if (out[j] != nullptr) {
            out[j]->Release();
            out[j] = nullptr;
          }
        return cfxOutOfMemory(kSigFilter);
      }
      out[(*kept)++] = object;
    } else {
      object->Release();
    }
  }
  return S_OK;
}

// Undoes a failed call's partial result. The first n slots must be non-null, as Take and Filter
// leave them. The ID is read before the release, since the object may not outlive it.
void CcfxClientEnumObject::Unhand(IcfxObject** out, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    returned_.erase(ProxyID(out[i]));
    out[i]->Release();
    out[i] = nullptr;
  }
}

HRESULT CcfxClientEnumObject::Next(uint32_t count, cfxID* ids, uint32_t* fetched) {
  if (!Connected()) return CFX_E_DISCONNECTED;
  // In read-ahead mode a count of 0 asks for the number left, so no ID buffer is needed.
  if (readAhead_ > 0 && count == 0) return NextAsSequence(0, nullptr, fetched);
  if (ids == nullptr || fetched == nullptr) return E_POINTER;
  if (count == 0) return E_INVALIDARG;
  *fetched = 0;
  std::vector<IcfxObject*> objects;
  try {
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigNextID);
    objects.assign(count, nullptr);
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigNextID);
  } catch (const std::length_error&) {
    // A count past what a vector can hold (a 32-bit target).
    return cfxOutOfMemory(kSigNextID);
  }
  uint32_t got = 0;
  const HRESULT result = static_cast<IcfxEnumObject*>(this)->Next(count, objects.data(), &got);
  // The object form has already released what it had placed, so there is nothing to free here.
  if (FAILED(result)) return result;
  for (uint32_t i = 0; i < got; ++i) {
    ids[i] = ProxyID(objects[i]);
    objects[i]->Release();
  }
  *fetched = got;
  return result;
}

// Skips by fetching IDs and discarding them, so skipped objects enter returned_ like any others.
// Skipping 2500 takes blocks of 1024, 1024 and 452. Landing exactly on the end is S_OK; only a
// short block gives S_FALSE. The lock is taken anew by each Next, not held across blocks.
HRESULT CcfxClientEnumObject::Skip(uint32_t count) {
  if (!Connected()) return CFX_E_DISCONNECTED;
  if (count == 0) return E_INVALIDARG;
  std::vector<cfxID> ids;
  try {
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigSkip);
    ids.resize(std::min(count, kSkipBlock));
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigSkip);
  }
  while (count > 0) {
    const auto block = static_cast<uint32_t>(std::min<size_t>(count, ids.size()));
    uint32_t got = 0;
    const HRESULT result = static_cast<IcfxEnumID*>(this)->Next(block, ids.data(), &got);
    if (FAILED(result)) return result;
    if (got < block) return S_FALSE;
    count -= got;
  }
  return S_OK;
}

HRESULT CcfxClientEnumObject::Reset() {
  if (!Connected()) return CFX_E_DISCONNECTED;
  zk::qal::osdep::RecursiveMutexLock lock(configuration_->ProxyLock());
  // A new walk takes a new mark, since the old one belongs to the list gathered before the reset.
  StartWalk(configuration_->WalkMark());
  // Fill reads from the service only while pending_ is null, so it must be dropped for the walk to
  // start over.
  if (pending_ != nullptr) {
    pending_->Release();
    pending_ = nullptr;
  }
  // Without this, Filter would reject every object already handed out before the reset.
  returned_.clear();
  return remote_->Reset();
}

HRESULT CcfxClientEnumObject::Clone(IcfxEnumObject** out) {
  if (!Connected()) {
    if (out != nullptr) *out = nullptr;
    return CFX_E_DISCONNECTED;
  }
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  return E_NOTIMPL;
}

HRESULT CcfxClientEnumObject::Clone(IcfxEnumID** out) {
  if (!Connected()) {
    if (out != nullptr) *out = nullptr;
    return CFX_E_DISCONNECTED;
  }
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  return E_NOTIMPL;
}

// The configuration is released last, so this object's hold on it outlasts the queued proxies and
// both enumerators.
CcfxClientEnumObject::~CcfxClientEnumObject() {
  DropAhead();
  if (pending_ != nullptr) pending_->Release();
  if (remote_ != nullptr) remote_->Release();
  if (query_ != nullptr) query_->Release();
  if (configuration_ != nullptr) configuration_->Release();
}
