// The context's life, its users, its sent set and the replies it writes.
#include "source/Servers/Out/Server/CcfxRpcContext.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <vector>

#include "source/Common/IcfxExpert.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/Out/Interface/cfxMultiObjectReply.h"
#include "source/Servers/Out/Server/CcfxRpcContextManager.h"
#include "source/Servers/stub2/cfx3.h"
#include "support/Lockdown.h"
#include "support/TimingScope.h"
#include "support/Tracer.h"

namespace {

// Passed to cfxOutOfMemory and to the reply writer's Take to tell where memory ran out.
// WriteKeptBody shares kSigSerialize with SerializeObjectToStream.
constexpr char kSigInitialize[] = "HRESULT CcfxRpcContext::Initialize(const WCHAR*, u32, const WCHAR*, u32, u32*)";
constexpr char kSigRegisterUser[] = "HRESULT CcfxRpcContext::RegisterUser(cfxID, const WCHAR*, const WCHAR*, u32, u32*)";
constexpr char kSigSerialize[] = "HRESULT CcfxRpcContext::SerializeObjectToStream(IcfxObject*, CcfxOutputStream&, BOOL)";
constexpr char kSigObjects[] = "HRESULT CcfxRpcContext::SerializeObjectsToBuffer(u32, IcfxObject**, unsigned char**, u32*)";
constexpr char kSigEnum[] = "HRESULT CcfxRpcContext::SerializeEnumToBuffer(IcfxEnumObject*, u32*, unsigned char**, u32*)";

// The records' first room in a reply; it grows as the stream does.
constexpr uint32_t kFirstRecordsRoom = 1024;

}  // namespace

// Orders by raw bytes, which suffices for a set but is not numeric order: on a little-endian
// machine a first field of 0x100 (bytes 00 01 00 00) sorts before 0x1 (bytes 01 00 00 00).
bool CcfxIdLess::operator()(const cfxID& a, const cfxID& b) const noexcept {
  return std::memcmp(&a, &b, sizeof(cfxID)) < 0;
}

CcfxRpcContext::CcfxRpcContext(CcfxRpcContextManager& manager, const GUID& serverIdentity, CcfxRpcCaller caller)
    : manager_(manager), serverIdentity_(serverIdentity), caller_(std::move(caller)) {}

// The order matters: places in line and transactions go first, then the groups, and the
// configuration last, since the steps before it still use it. The manager must outlive the
// context, because its groups are given back here.
CcfxRpcContext::~CcfxRpcContext() {
  // A client that went inside its transactions must not keep the configuration's
  // transaction holder.
  // A released client waits in no line.
  while (!waiting_.empty()) LeaveLine(waiting_.begin()->first);
  // The configuration is still null when Initialize never ran or its open failed.
  if (configuration_ != nullptr && !transactions_.empty()) {
    IcfxServerSynchronizedConfiguration2* synchronized = nullptr;
    if (SUCCEEDED(configuration_->QueryInterface(IID_IcfxServerSynchronizedConfiguration2,
                                                 reinterpret_cast<void**>(&synchronized))) &&
        synchronized != nullptr) {
      // Each grant as its holder's end would take it back: a nested grant of
      // another context of the same holder stays held.
      for (const XGrant& grant : transactions_)
        synchronized->EndClientTransaction2(grant.group.c_str(), grant.process, grant.thread, 1);
      synchronized->Release();
    }
  }
  // After the ends above: a group that no other context uses is forgotten.
  for (const std::wstring& group : groups_) manager_.ReleaseGroup(group, configuration_);
  if (transactionLock_ != nullptr) transactionLock_->Release();
  if (configuration_ != nullptr) configuration_->Release();
}

// Hands the pointer out without AddRef, so what the caller gets does not keep the context alive.
HRESULT CcfxRpcContext::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (std::memcmp(&iid, &IID_IUnknown, sizeof(IID)) != 0 && std::memcmp(&iid, &IID_IcfxChangeTarget, sizeof(IID)) != 0)
    return E_NOINTERFACE;
  *out = static_cast<IcfxChangeTarget*>(this);
  return S_OK;
}

// Opens the shared configuration in server mode, then asks it for its transaction lock interface.
// The version is filled in before the open, so it is set even when the open fails.
HRESULT CcfxRpcContext::Initialize(const wchar_t* clientName, const wchar_t* offlineStorageName,
                                   uint32_t* serverVersion) {
  if (serverVersion == nullptr) return E_POINTER;
  if (cfxInLockdown()) return E_OUTOFMEMORY;
  const CcfxTimedPhase timing("cfxsvr::CcfxRpcContext::Initialize", "Initialize");
  try {
    clientName_ = zk::qal::String(clientName);
    *serverVersion = kCfxServerVersion;
    cfxStartupOptions options{};
    options.size = kCfxStartupOptionsSize;
    options.flags = CFX_STARTUP_MODE | CFX_STARTUP_IMPLEMENTATION;
    // The service's own mode only: a client's bits (experts off, private) must
    // not reach the configuration every client shares.
    options.mode = CFX_MODE_SERVER;
    // A writable local array, like the name buffer below; both have to live until
    // cfxGetConfiguration2 returns.
    wchar_t implementation[] = L"cfxin";
    options.implementationName = implementation;
    std::vector<wchar_t> name;
    if (offlineStorageName != nullptr && *offlineStorageName != L'\0') {
      // Copies the terminator too: a name of 5 characters fills 6 elements. The options then point
      // at this copy and not at the caller's string.
      name.assign(offlineStorageName, offlineStorageName + std::wcslen(offlineStorageName) + 1);
      options.flags |= CFX_STARTUP_NAME;
      options.storageName = name.data();
    }
    cfTraceIfFlagged("CcfxRpcContext::Initialize - Context getting configuration", kCfTraceProgress);
    IcfxConfiguration* configuration = nullptr;
    HRESULT result = cfxGetConfiguration2(&options, &configuration);
    // The open may leave the file's path in the record, in a block of its own.
    if (options.storageName != nullptr && options.storageName != name.data()) cfxFree(options.storageName);
    if (FAILED(result)) {
      // A retry result still goes back to the caller, but is not traced as a failure.
      if (result != CFX_E_RETRY)
        cfTraceIfFlagged("CcfxRpcContext::Initialize - failed to get configuration", kCfTraceFailure);
      return result;
    }
    // Stored before the query below, so that the destructor releases the configuration even when
    // the query fails.
    configuration_ = configuration;
    result = configuration_->QueryInterface(IID_IcfxTransactionLockCfg, reinterpret_cast<void**>(&transactionLock_));
    return result;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigInitialize);
  }
}

// ---- Users

HRESULT CcfxRpcContext::RegisterUser(cfxID userID, const wchar_t* userName, const wchar_t* groupName, uint32_t flags,
                                     uint32_t* userCookie) {
  if (userCookie == nullptr) return E_POINTER;
  if (cfxInLockdown()) return E_OUTOFMEMORY;
  // A null name passes, and a name of exactly kCfxMaxRegisteredName characters is still accepted.
  for (const wchar_t* name : {userName, groupName})
    if (name != nullptr && std::wcslen(name) > kCfxMaxRegisteredName) return E_INVALIDARG;
  try {
    const std::lock_guard<std::mutex> hold(usersLock_);
    // An ID already registered gets its first cookie back. The new name, group and flags are
    // ignored, and the user limit does not apply to it.
    for (const XUser& user : users_)
      if (std::memcmp(&user.id, &userID, sizeof(cfxID)) == 0) {
        *userCookie = user.cookie;
        return S_OK;
      }
    if (users_.size() >= kCfxMaxUsersPerContext) return CFX_E_SERVERBUSY;
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigRegisterUser);
    // The group is counted before the user is added, so a refused group leaves no user behind. If
    // adding the user fails afterwards, the group stays held until the context goes.
    if (groupName != nullptr && *groupName != L'\0' && !UseGroup(groupName)) return CFX_E_SERVERBUSY;
    XUser user;
    // The counter moves on only after the push has succeeded: with the counter at 5 the user gets
    // 5 and the next one 6, while a failed push leaves it at 5.
    user.cookie = nextUserCookie_;
    user.id = userID;
    user.name = zk::qal::String(userName);
    user.group = zk::qal::String(groupName);
    user.flags = flags;
    users_.push_back(std::move(user));
    *userCookie = nextUserCookie_++;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigRegisterUser);
  }
}

// Counts a group with the manager once per context, however many of its users name it, to match
// the single ReleaseGroup in the destructor. Returns false only at the group limit. Runs under
// usersLock_, which guards groups_ here, so HoldGroup must not come back into this context's user
// methods.
bool CcfxRpcContext::UseGroup(const wchar_t* group) {
  if (groups_.count(group) != 0) return true;
  if (groups_.size() >= kCfxMaxGroupsPerContext) return false;
  const std::wstring name(group);
  groups_.insert(name);
  try {
    manager_.HoldGroup(name);
  } catch (...) {
    groups_.erase(name);  // never given back what was not counted
    throw;
  }
  return true;
}

// Leaves the user's group held, since other users may share it; the destructor gives it back. An
// unknown cookie gives S_FALSE, not an error.
HRESULT CcfxRpcContext::UnregisterUser(uint32_t userCookie) {
  if (cfxInLockdown()) return E_OUTOFMEMORY;
  const std::lock_guard<std::mutex> hold(usersLock_);
  for (auto user = users_.begin(); user != users_.end(); ++user)
    if (user->cookie == userCookie) {
      users_.erase(user);
      return S_OK;
    }
  return S_FALSE;
}

// Copies the user under the lock, so the caller's record stays valid after the user is
// unregistered. Use `out` only on S_OK.
HRESULT CcfxRpcContext::GetUser(uint32_t userCookie, XUser& out) {
  const std::lock_guard<std::mutex> hold(usersLock_);
  for (const XUser& user : users_)
    if (user.cookie == userCookie) {
      try {
        out = user;
      } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
      }
      return S_OK;
    }
  return E_FAIL;
}

// ---- The sent set

void CcfxRpcContext::ForgetObjects(const std::vector<cfxID>& ids) {
  // A dispatch that drops nothing must not keep a read running meanwhile from
  // counting its bodies as sent.
  if (ids.empty()) return;
  const std::lock_guard<std::mutex> hold(sentLock_);
  // Makes every read under way on this context skip its RecordSent, not just reads of these IDs: a
  // read that noted 7 finds 8 and leaves its ID out. The cost is only a body sent again later.
  ++drops_;
  for (const cfxID& id : ids) sent_.erase(id);
}

// True only for the moment of the call: a drop may take the ID out as soon as the lock is
// released.
bool CcfxRpcContext::HasSent(const cfxID& id) {
  const std::lock_guard<std::mutex> hold(sentLock_);
  return sent_.count(id) != 0;
}

// The ID leaves the sent set before it is queued, so even if queueing fails, a later read sends
// the full body. The inner scope releases sentLock_ before the manager is called. Any queueing
// failure is reported as out of memory.
HRESULT CcfxRpcContext::ForgetObject(const cfxID& id) {
  {
    const std::lock_guard<std::mutex> hold(sentLock_);
    ++drops_;
    sent_.erase(id);
  }
  return FAILED(manager_.QueueRemoveObjectID(id)) ? E_OUTOFMEMORY : S_OK;
}

HRESULT CcfxRpcContext::DoRemoveObjectChange(cfxID object, cfxID, IcfxObject** out) {
  if (out != nullptr) *out = nullptr;
  return ForgetObject(object);
}

// A modified object is treated like a removed one: the body the client holds is out of date, so
// its ID is dropped and the changed attributes are not looked at.
HRESULT CcfxRpcContext::DoModifyObjectChange(cfxID object, cfxID, uint32_t, const cfxAttributeID*, const cfxValue*,
                                             cfxValue*, uint32_t*, IcfxObject** out) {
  if (out != nullptr) *out = nullptr;
  return ForgetObject(object);
}

// ---- Replies

HRESULT CcfxRpcContext::SerializeObjectToStream(IcfxObject* object, CcfxOutputStream& stream, bool omitIfSent,
                                                std::vector<cfxID>* sentNow, const cfxID* knownId, bool keep) {
  // Writes nothing and still succeeds, so a null object leaves its record empty.
  if (object == nullptr) return S_OK;
  try {
    // The object is read without sentLock_ held (the database lock is taken
    // inside, and commits take this context's lock under theirs); a drop of IDs
    // while the body was being written keeps the ID out of the set, so a body
    // read before a change never counts as the one the client holds after it.
    cfxID id{};
    HRESULT result = S_OK;
    if (knownId != nullptr)
      id = *knownId;
    else if (FAILED(result = object->GetID(&id)))
      return result;
    uint64_t drops = 0;
    {
      const std::lock_guard<std::mutex> hold(sentLock_);
      // S_FALSE tells the caller that only the ID was written, because the client already holds
      // the body; the callers pass this on to EndRecord.
      if (omitIfSent && sent_.count(id) != 0) return FAILED(result = stream.WriteGuid(id)) ? result : S_FALSE;
      // Noted before the cache or the storage is read, so a drop at any later point shows in
      // RecordSent.
      drops = drops_;
    }
    CcfxRpcBodyCache& bodies = manager_.Bodies();
    if (const CcfxRpcBodyCache::Body kept = bodies.Find(id)) {
      // The shared pointer keeps the bytes alive even if the cache drops the entry during the
      // write. The cast loses nothing, since Keep takes sizes as 32-bit values.
      result = stream.WriteRaw(static_cast<uint32_t>(kept->size()), kept->data());
      if (FAILED(result)) return result;
    } else {
      // Taken before Save, so that Keep refuses the body if a drop came while it was being
      // written.
      const uint64_t ticket = bodies.Ticket();
      IcfxPersistStream* persist = nullptr;
      result = object->QueryInterface(IID_IcfxPersistStream, reinterpret_cast<void**>(&persist));
      if (FAILED(result)) return result;
      if (persist == nullptr) return E_NOINTERFACE;
      // The stream may already hold earlier records. With a start of 300 and a size of 420 after
      // Save, the body is the 120 bytes from offset 300; on failure, truncating to 300 removes
      // only this object's part.
      const uint32_t start = stream.Size();
      result = persist->Save(&stream);
      persist->Release();
      if (FAILED(result)) {
        stream.Truncate(start);
        return result;
      }
      if (CFX_TEST_POINT_NT()) {
        stream.Truncate(start);
        return cfxOutOfMemory(kSigSerialize);
      }
      // The data pointer is read only now, after Save, as the stream may have moved its bytes
      // while growing. Keep stores nothing unless this thread holds the cache's gate.
      if (keep && !ClaimedByExpert(object)) bodies.Keep(id, stream.Data() + start, stream.Size() - start, ticket);
    }
    RecordSent(id, drops, sentNow);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigSerialize);
  }
}

void CcfxRpcContext::RecordSent(const cfxID& id, uint64_t drops, std::vector<cfxID>* sentNow) {
  const std::lock_guard<std::mutex> hold(sentLock_);
  // A drop since `drops` was noted may concern this body, so the ID is left out, though the body
  // stays in the reply.
  if (drops_ != drops) return;
  // Pushed before the insert: if the push throws, the sent set is unchanged and holds no ID that
  // the caller could not take back.
  if (sentNow != nullptr) sentNow->push_back(id);
  sent_.insert(id);
}

// Serves a body from the cache alone, without needing the object. S_FALSE here means nothing was
// written, unlike in SerializeObjectToStream. The sent set is not consulted first, so the body is
// written even if the client already has it.
HRESULT CcfxRpcContext::WriteKeptBody(const cfxID& id, CcfxOutputStream& stream, std::vector<cfxID>* sentNow) {
  try {
    uint64_t drops = 0;
    {
      const std::lock_guard<std::mutex> hold(sentLock_);
      drops = drops_;
    }
    const CcfxRpcBodyCache::Body kept = manager_.Bodies().Find(id);
    if (kept == nullptr) return S_FALSE;
    const HRESULT result = stream.WriteRaw(static_cast<uint32_t>(kept->size()), kept->data());
    if (FAILED(result)) return result;
    RecordSent(id, drops, sentNow);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigSerialize);
  }
}

CcfxRpcBodyCache& CcfxRpcContext::Bodies() noexcept { return manager_.Bodies(); }

bool CcfxRpcContext::ClaimedByExpert(IcfxObject* object) {
  void* claimed = nullptr;
  // Only S_OK counts as claimed, not other success codes. The query is made just for its answer,
  // so the reference it returned is given back at once.
  if (object->QueryInterface(IID_IcfxExpertClaimed, &claimed) != S_OK || claimed == nullptr) return false;
  static_cast<IcfxObject*>(claimed)->Release();
  return true;
}

// Builds one reply with a record per object. `ids`, when given, must run parallel to `objects` and
// spares each GetID call. With no objects, or only null ones, the result is S_OK with a null
// buffer and size 0.
HRESULT CcfxRpcContext::SerializeObjectsToBuffer(uint32_t n, IcfxObject** objects, unsigned char** buffer,
                                                 uint32_t* size, const cfxID* ids) {
  if (buffer == nullptr || size == nullptr) return E_POINTER;
  *buffer = nullptr;
  *size = 0;
  if (n == 0) return S_OK;
  if (objects == nullptr) return E_POINTER;
  try {
    // The IDs this call newly counted as sent, so that a failure can take back just those and
    // leave earlier ones alone.
    std::vector<cfxID> sentNow;
    CcfxMultiObjectReplyWriter reply;
    HRESULT result = reply.StartCounted(n, kFirstRecordsRoom);
    for (uint32_t i = 0; i < n && SUCCEEDED(result); ++i) {
      reply.BeginRecord();
      // An object listed twice normally goes out as a body first and then as an ID alone, because
      // the first pass has already put it in the sent set.
      result = SerializeObjectToStream(objects[i], reply.Records(), true, &sentNow, ids != nullptr ? &ids[i] : nullptr);
      if (SUCCEEDED(result)) result = reply.EndRecord(result == S_FALSE);
    }
    if (SUCCEEDED(result) && reply.HasRecordBytes()) {
      if (CFX_TEST_POINT_NT())
        result = cfxOutOfMemory(kSigObjects);
      else
        result = reply.Take(kSigObjects, buffer, size);
    }
    // The client never receives this reply, so its bodies must not count as sent.
    if (FAILED(result)) ForgetObjects(sentNow);
    return FAILED(result) ? result : S_OK;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigObjects);
  }
}

// Like SerializeObjectsToBuffer, but for an enumeration whose length is not known beforehand: the
// reply starts open and its count is read at the end. An enumeration that yields no record bytes
// gives S_FALSE.
HRESULT CcfxRpcContext::SerializeEnumToBuffer(IcfxEnumObject* objects, uint32_t* count, unsigned char** buffer,
                                              uint32_t* size) {
  if (count == nullptr || buffer == nullptr || size == nullptr) return E_POINTER;
  *count = 0;
  *buffer = nullptr;
  *size = 0;
  if (objects == nullptr) return E_POINTER;
  try {
    std::vector<cfxID> sentNow;
    CcfxMultiObjectReplyWriter reply;
    HRESULT result = reply.StartOpen(kFirstRecordsRoom);
    while (SUCCEEDED(result)) {
      IcfxObject* object = nullptr;
      uint32_t fetched = 0;
      result = objects->Next(1, &object, &fetched);
      // The end of the enumeration may come with a success code, so the fetched count decides. A
      // failure also leaves here, and is handled after the loop.
      if (FAILED(result) || fetched == 0 || object == nullptr) break;
      reply.BeginRecord();
      // The last argument keeps these bodies out of the shared cache, though one already kept
      // there is still used.
      result = SerializeObjectToStream(object, reply.Records(), true, &sentNow, nullptr, false);
      // Released before the result is looked at, so a failed write does not leak the reference
      // from Next.
      object->Release();
      if (SUCCEEDED(result)) result = reply.EndRecord(result == S_FALSE);
    }
    if (FAILED(result)) {
      ForgetObjects(sentNow);
      return result;
    }
    if (!reply.HasRecordBytes()) return S_FALSE;
    result = CFX_TEST_POINT_NT() ? cfxOutOfMemory(kSigEnum) : reply.Take(kSigEnum, buffer, size);
    if (FAILED(result)) {
      ForgetObjects(sentNow);
      return result;
    }
    *count = reply.Count();
    return S_OK;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigEnum);
  }
}
