// The context's reads: objects, classes, references, queries, enumerators and
// dictionaries.
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "source/Common/IcfxCommit.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/Out/Server/CcfxRpcBodyCache.h"
#include "source/Servers/Out/Server/CcfxRpcContext.h"
#include "source/Servers/Out/Server/CcfxRpcContextManager.h"
#include "source/Servers/Out/Server/CcfxRpcEnum.h"
#include "source/Servers/Out/Server/cfxRpcQuery.h"
#include "support/ComPtr.h"
#include "support/Lockdown.h"

namespace {

// Passed as text to cfxOutOfMemory when an allocation fails, so the report names the call. Nothing
// ties these strings to the declarations below; a changed parameter list has to be carried over by
// hand.
constexpr char kSigGetObject[] = "HRESULT CcfxRpcContext::GetObject(u32, cfxID, unsigned char**, u32*)";
constexpr char kSigGetClass[] = "HRESULT CcfxRpcContext::GetClass(u32, cfxID, unsigned char**, u32*)";
constexpr char kSigEnum[] = "HRESULT CcfxRpcContext::Enum(u32, BOOL, BOOL, u32, unsigned char*, CcfxRpcEnum*&)";
constexpr char kSigDictionaries[] = "HRESULT CcfxRpcContext::GetDictionaries(u32, cfxDictionaryDependency**, u32*)";
constexpr char kSigClasses[] = "HRESULT CcfxRpcContext::GetDictionaryClasses(u32, cfxID, cfxID**, u32*)";

// The one reply that is not an object: the server's identity.
constexpr cfxID kServerIdentityObjectID = {0x81afd9fd, 0xba78, 0x4475, {0x92, 0x7d, 0x40, 0x16, 0x2e, 0x76, 0x0f, 0x4a}};

// Compares the bytes of the whole ID. GetReferences uses it to see whether the caller gave a class
// to filter by.
bool IsNull(const cfxID& id) {
  static constexpr cfxID kNull{};
  return std::memcmp(&id, &kNull, sizeof(cfxID)) == 0;
}

// Every item the walk gives, in one malloc block of their own (none for an empty walk).
template <typename Item, typename Walk>
HRESULT DrainToBlock(Walk* walk, const char* signature, Item** out, uint32_t* count) {
  // The number of items is unknown until the walk ends, so they gather in a vector and are then
  // copied to a block of the exact size. The outputs are written last: an empty walk returns S_OK
  // and leaves the null and zero that the caller has already stored.
  try {
    std::vector<Item> all;
    Item item{};
    uint32_t fetched = 0;
    while (walk->Next(1, &item, &fetched) == S_OK && fetched == 1) all.push_back(item);
    if (all.empty()) return S_OK;
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(signature);
    auto* block = static_cast<Item*>(std::malloc(all.size() * sizeof(Item)));
    if (block == nullptr) return cfxOutOfMemory(signature);
    // A plain byte copy, so Item must be trivially copyable. Three items of 16 bytes make a block
    // of 48 bytes and a count of 3.
    std::memcpy(block, all.data(), all.size() * sizeof(Item));
    *out = block;
    *count = static_cast<uint32_t>(all.size());
    return S_OK;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(signature);
  }
}

// What the stream holds becomes the reply's block as it is.
HRESULT HandOut(CcfxOutputStream& stream, const char* signature, unsigned char** buffer, uint32_t* size) {
  // An empty stream is a success without a buffer; the outputs keep the null and zero set by the
  // caller. The test point comes before TakeBuffer, so on that failure the stream still owns its
  // memory.
  if (stream.Size() == 0) return S_OK;
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(signature);
  *buffer = stream.TakeBuffer(size);
  return S_OK;
}

// Releases each non-null object of an array it owns.
struct ObjectArray {
  // Filled with nulls before a fetch. If the fetch fails halfway, the destructor then releases the
  // slots that were filled and passes over the rest.
  std::vector<IcfxObject*> objects;
  ~ObjectArray() {
    for (IcfxObject* object : objects)
      if (object != nullptr) object->Release();
  }
};

// Both pointers are checked before either is written, so a call refused with E_POINTER has changed
// nothing. The size type is a template parameter, deduced from the caller's pointer.
template <class Out>
HRESULT ZeroOutputs(unsigned char** buffer, Out* size) {
  if (buffer == nullptr || size == nullptr) return E_POINTER;
  *buffer = nullptr;
  *size = 0;
  return S_OK;
}

}  // namespace

// Tries three sources in turn: the fixed identity reply, a body kept from earlier, and the
// storage. The latter two share one stream and one exit, where a failure is undone.
HRESULT CcfxRpcContext::GetObject(uint32_t user, cfxID id, unsigned char** buffer, uint32_t* size) {
  if (FAILED(ZeroOutputs(buffer, size))) return E_POINTER;
  if (cfxInLockdown()) return E_OUTOFMEMORY;
  try {
    // Answered ahead of the hidden-object check and the user lookup; it reads neither the kept
    // bodies nor the storage.
    if (std::memcmp(&id, &kServerIdentityObjectID, sizeof(cfxID)) == 0) {
      CcfxOutputStream stream;
      const HRESULT written = stream.WriteGuid(serverIdentity_);
      return FAILED(written) ? written : HandOut(stream, kSigGetObject, buffer, size);
    }
    // A hidden object gives the same code as one that does not exist, so the reply does not tell
    // the two apart.
    if (manager_.IsHiddenObject(id)) return CFX_E_NOOBJECT;
    XUser caller;
    HRESULT result = GetUser(user, caller);
    if (FAILED(result)) return result;
    CcfxOutputStream stream;
    // Gathers the IDs of the bodies written for this reply, so that they can be taken back if the
    // reply fails.
    std::vector<cfxID> sentNow;
    // A kept body answers without the storage, beside a commit in flight too.
    result = WriteKeptBody(id, stream, &sentNow);
    // S_FALSE means that no kept body was written. Other results, failures included, skip the
    // storage and go straight to the exit below.
    if (result == S_FALSE) {
      // Held from before the load until the body is written, so the load and the serialization
      // fall within one reading.
      const CcfxRpcBodyCache::Reading reading(Bodies());
      IcfxObject* found = nullptr;
      result = configuration_->GetObject(id, &found);
      if (FAILED(result)) return result;
      if (found == nullptr) return CFX_E_NOOBJECT;
      const CZKComPtr<IcfxObject> object(found);
      if (FAILED(stream.Reserve(1024))) return E_OUTOFMEMORY;
      // A body that cannot be written is the failure, never an empty success.
      result = SerializeObjectToStream(object.get(), stream, false, &sentNow, &id);
    }
    if (SUCCEEDED(result)) result = HandOut(stream, kSigGetObject, buffer, size);
    // Also covers a HandOut that fails after the body was written well: the client did not get it,
    // so the context must not go on counting it as sent.
    if (FAILED(result)) ForgetObjects(sentNow);
    return result;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigGetObject);
  }
}

// Unlike GetObject, this looks for no kept body: the class is loaded and writes itself through its
// IcfxPersistStream interface. A missing class is CFX_E_NOTFOUND, where a missing object is
// CFX_E_NOOBJECT.
HRESULT CcfxRpcContext::GetClass(uint32_t user, cfxID classID, unsigned char** buffer, uint32_t* size) {
  if (FAILED(ZeroOutputs(buffer, size))) return E_POINTER;
  if (cfxInLockdown()) return E_OUTOFMEMORY;
  try {
    XUser caller;
    HRESULT result = GetUser(user, caller);
    if (FAILED(result)) return result;
    const CcfxRpcBodyCache::Reading reading(Bodies());
    IcfxClass* found = nullptr;
    result = configuration_->GetClass(classID, &found);
    if (FAILED(result)) return result;
    if (found == nullptr) return CFX_E_NOTFOUND;
    const CZKComPtr<IcfxClass> klass(found);
    IcfxPersistStream* persist = nullptr;
    result = klass->QueryInterface(IID_IcfxPersistStream, reinterpret_cast<void**>(&persist));
    if (FAILED(result)) return result;
    // Guards the Save call below against a query that reports success but gives a null pointer.
    if (persist == nullptr) return E_NOINTERFACE;
    const CZKComPtr<IcfxPersistStream> held(persist);
    CcfxOutputStream stream;
    if (FAILED(stream.Reserve(1024))) return E_OUTOFMEMORY;
    result = persist->Save(&stream);
    if (FAILED(result)) return result;
    return HandOut(stream, kSigGetClass, buffer, size);
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigGetClass);
  }
}

HRESULT CcfxRpcContext::GetObjects(uint32_t, uint32_t count, cfxID* ids, cfxID* classIds, unsigned char** buffer,
                                   uint32_t* size) {
  if (size == nullptr || buffer == nullptr) return E_POINTER;
  if (ids == nullptr || count == 0) return E_INVALIDARG;
  *buffer = nullptr;
  *size = 0;
  if (cfxInLockdown()) return E_OUTOFMEMORY;
  try {
    IcfxFastStorage* fast = nullptr;
    // The batch lookup belongs to IcfxFastStorage, a separate interface of the configuration;
    // without it the call fails with the query's own code.
    HRESULT result = configuration_->QueryInterface(IID_IcfxFastStorage, reinterpret_cast<void**>(&fast));
    if (FAILED(result)) return result;
    const CZKComPtr<IcfxFastStorage> storage(fast);
    const CcfxRpcBodyCache::Reading reading(Bodies());
    ObjectArray found;
    // One slot for each requested ID, at the same index, since the ids array goes to the
    // serializer next to the objects. The vector releases the objects after the reply has been
    // built.
    found.objects.assign(count, nullptr);
    result = fast->GetObjects(count, ids, classIds, found.objects.data());
    if (FAILED(result)) return result;
    return SerializeObjectsToBuffer(count, found.objects.data(), buffer, size, ids);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// Looks up by number first, if there is one, then by object ID, then by class ID. With objectKey 0
// the first step is skipped. With the number of a class, the first two lookups give CFX_E_NOOBJECT
// and the third finds the class.
HRESULT CcfxRpcContext::ResolveObject(int32_t objectKey, const cfxID& objectID, IcfxObject** out) {
  *out = nullptr;
  if (objectKey != 0) {
    IcfxInternalStorage* internal = nullptr;
    const HRESULT result = configuration_->QueryInterface(IID_IcfxInternalStorage, reinterpret_cast<void**>(&internal));
    if (FAILED(result)) return result;
    const CZKComPtr<IcfxInternalStorage> held(internal);
    // A class's number names its class object, which the lookup by number
    // refuses: the class is found by its ID below.
    const HRESULT found = internal->GetObjectByID(objectKey, out);
    // CFX_E_NOOBJECT alone leads on to the lookup by ID. Success or another failure is final, so a
    // storage error is not hidden by a second try.
    if (found != CFX_E_NOOBJECT) return found;
  }
  HRESULT result = configuration_->GetObject(objectID, out);
  if (result != CFX_E_NOOBJECT) return result;
  IcfxClass* klass = nullptr;
  result = configuration_->GetClass(objectID, &klass);
  // Callers asked for an object, so the class lookup's own "not found" code is turned into the one
  // for objects.
  if (result == CFX_E_NOTFOUND) return CFX_E_NOOBJECT;
  *out = klass;
  return result;
}

// The shared start of GetReference and GetReferences. It takes no Reading itself: both callers
// open theirs first and keep it until the reply is serialized.
HRESULT CcfxRpcContext::ReadableObject(uint32_t user, int32_t objectKey, const cfxID& objectID, IcfxObject** out) {
  *out = nullptr;
  if (cfxInLockdown()) return E_OUTOFMEMORY;
  XUser caller;
  HRESULT result = GetUser(user, caller);
  if (FAILED(result)) return result;
  result = ResolveObject(objectKey, objectID, out);
  if (FAILED(result)) return result;
  // Turns a success without an object into CFX_E_NOOBJECT, so callers may use the pointer after
  // checking the result alone.
  return *out == nullptr ? CFX_E_NOOBJECT : S_OK;
}

HRESULT CcfxRpcContext::GetReference(uint32_t user, int32_t objectKey, cfxID objectID, cfxAttributeID attribute,
                                     unsigned char** buffer, uint32_t* size) {
  if (FAILED(ZeroOutputs(buffer, size))) return E_POINTER;
  const CcfxRpcBodyCache::Reading reading(Bodies());
  IcfxObject* resolved = nullptr;
  HRESULT result = ReadableObject(user, objectKey, objectID, &resolved);
  if (FAILED(result)) return result;
  const CZKComPtr<IcfxObject> object(resolved);
  IcfxObject* target = nullptr;
  result = object->GetReference(attribute, &target);
  if (FAILED(result)) return result;
  // An attribute that refers to nothing is a success: the caller gets S_OK with a null buffer and
  // size 0.
  if (target == nullptr) return S_OK;
  const CZKComPtr<IcfxObject> held(target);
  return SerializeObjectsToBuffer(1, &target, buffer, size);
}

HRESULT CcfxRpcContext::GetReferences(uint32_t user, int32_t objectKey, cfxID objectID, cfxID classID,
                                      cfxAttributeID attribute, uint32_t* count, unsigned char** buffer,
                                      uint32_t* size) {
  // count is tested first, and the other two outputs are zeroed within the same condition; a null
  // among the three gives E_POINTER.
  if (count == nullptr || FAILED(ZeroOutputs(buffer, size))) return E_POINTER;
  *count = 0;
  const CcfxRpcBodyCache::Reading reading(Bodies());
  IcfxObject* resolved = nullptr;
  HRESULT result = ReadableObject(user, objectKey, objectID, &resolved);
  if (FAILED(result)) return result;
  const CZKComPtr<IcfxObject> object(resolved);
  try {
    IcfxFastObject* fast = nullptr;
    // A null class ID means no filter. fast then stays null, and the lambda below takes this as
    // the sign to read from the object itself.
    if (!IsNull(classID)) {
      result = object->QueryInterface(IID_IcfxFastObject, reinterpret_cast<void**>(&fast));
      if (FAILED(result)) return result;
    }
    const CZKComPtr<IcfxFastObject> filtered(fast);
    auto read = [&](uint32_t capacity, IcfxObject** into, uint32_t* got) {
      return fast != nullptr ? fast->GetReferenceArray(attribute, capacity, classID, into, got)
                             : object->GetReferenceArray(attribute, capacity, into, got);
    };
    // Two passes: a call with capacity 0 asks for the number, the next one fetches into an array
    // of that size. With no references the call ends here, with zeroed outputs and the first
    // call's result.
    uint32_t n = 0;
    result = read(0, nullptr, &n);
    if (FAILED(result) || n == 0) return result;
    ObjectArray targets;
    targets.objects.assign(n, nullptr);
    uint32_t got = 0;
    result = read(n, targets.objects.data(), &got);
    if (FAILED(result)) return result;
    // The second read may report a number other than the first. With n = 5 and got = 7, five slots
    // exist and five are serialized; with got = 3, three are.
    if (got > n) got = n;
    result = SerializeObjectsToBuffer(got, targets.objects.data(), buffer, size);
    // Set after the buffer is ready, so a failed serialization leaves the count at 0.
    if (SUCCEEDED(result)) *count = got;
    return result;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// A missing lock object, a missing status interface and a failed read all count as not flagged, so
// trouble in reading the status does not block a query.
bool CcfxRpcContext::ExpertFlagged() {
  if (transactionLock_ == nullptr) return false;
  IcfxServerStatus* status = nullptr;
  if (FAILED(transactionLock_->QueryInterface(IID_IcfxServerStatus, reinterpret_cast<void**>(&status))) ||
      status == nullptr)
    return false;
  uint32_t flagged = 0;
  const HRESULT read = status->GetExpertStatus(&flagged);
  status->Release();
  return SUCCEEDED(read) && flagged != 0;
}

// Runs the query and returns the whole result in one buffer. The checks and the query's decoding
// come before the transaction lock, so a bad request returns without having taken it.
HRESULT CcfxRpcContext::EnumObjects(uint32_t user, uint32_t querySize, const unsigned char* query, uint32_t* count,
                                    unsigned char** buffer, uint32_t* bufferSize) {
  if (count == nullptr || FAILED(ZeroOutputs(buffer, bufferSize))) return E_POINTER;
  *count = 0;
  if (cfxInLockdown()) return E_OUTOFMEMORY;
  // A flagged status refuses the query before the user is looked up or the query bytes are read.
  if (ExpertFlagged()) return CFX_E_ERRORINFO;
  XUser caller;
  HRESULT result = GetUser(user, caller);
  if (FAILED(result)) return result;
  IcfxQuery* read = nullptr;
  result = cfxReadRpcQuery(configuration_, true, querySize, query, &read);
  if (FAILED(result)) return result;
  const CZKComPtr<IcfxQuery> held(read);
  IcfxFastStorage* fast = nullptr;
  result = configuration_->QueryInterface(IID_IcfxFastStorage, reinterpret_cast<void**>(&fast));
  if (FAILED(result)) return result;
  const CZKComPtr<IcfxFastStorage> storage(fast);
  if (transactionLock_ != nullptr) transactionLock_->GetTransactionLock(caller.id);
  {
    // After the transaction lock, as a change takes them.
    const CcfxRpcBodyCache::Reading reading(Bodies());
    IcfxEnumObject* objects = nullptr;
    result = fast->EnumObjects(read, &objects);
    // From taking the lock to releasing it, failures are carried in result and not returned at
    // once; an early return here would leave the transaction lock held.
    if (SUCCEEDED(result) && objects == nullptr) result = E_FAIL;
    if (SUCCEEDED(result)) {
      result = SerializeEnumToBuffer(objects, count, buffer, bufferSize);
      objects->Release();
    }
  }
  // Runs after the inner block has closed, so the Reading ends before the lock is given back: the
  // reverse of the order in which they were taken.
  if (transactionLock_ != nullptr) transactionLock_->ReleaseTransactionLock(caller.id);
  return result;
}

// Makes an enumerator that the client steps through later. With idsOnly it gives IDs, of objects
// or classes as objectQuery says; otherwise it gives object bodies from the fast storage.
HRESULT CcfxRpcContext::Enum(BOOL objectQuery, BOOL idsOnly, uint32_t querySize, const unsigned char* query,
                             std::shared_ptr<CcfxRpcEnum>& out) {
  out.reset();
  if (cfxInLockdown()) return E_OUTOFMEMORY;
  try {
    IcfxQuery* read = nullptr;
    HRESULT result = cfxReadRpcQuery(configuration_, objectQuery != 0, querySize, query, &read);
    if (FAILED(result)) return result;
    const CZKComPtr<IcfxQuery> held(read);
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigEnum);
    const CcfxRpcBodyCache::Reading reading(Bodies());
    if (idsOnly) {
      IcfxEnumID* ids = nullptr;
      result = objectQuery ? configuration_->EnumObjects(read, &ids) : configuration_->EnumClasses(read, &ids);
      if (FAILED(result)) return result;
      if (ids == nullptr) return E_FAIL;
      const CZKComPtr<IcfxEnumID> inner(ids);
      // The constructor adds a reference of its own, so the enumerator outlives the local holder.
      // It gets the body cache but not the context, since stepping through IDs serializes nothing.
      out = std::make_shared<CcfxRpcEnum>(ids, Bodies());
      return result;
    }
    IcfxFastStorage* fast = nullptr;
    result = configuration_->QueryInterface(IID_IcfxFastStorage, reinterpret_cast<void**>(&fast));
    if (FAILED(result)) return result;
    const CZKComPtr<IcfxFastStorage> storage(fast);
    IcfxEnumObject* objects = nullptr;
    result = fast->EnumObjects(read, &objects);
    if (FAILED(result)) return result;
    if (objects == nullptr) return E_FAIL;
    const CZKComPtr<IcfxEnumObject> inner(objects);
    // NextObjects calls back into the context to serialize, so this form holds a shared pointer
    // and keeps the context alive for as long as the enumerator exists. This requires the context
    // itself to be owned by a shared_ptr.
    out = std::make_shared<CcfxRpcEnum>(objects, shared_from_this());
    return result;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigEnum);
  }
}

HRESULT CcfxRpcContext::GetDictionaries(cfxDictionaryDependency** out, uint32_t* count) {
  if (out == nullptr || count == nullptr) return E_POINTER;
  *out = nullptr;
  *count = 0;
  if (cfxInLockdown()) return E_OUTOFMEMORY;
  IcfxDictionaryDependencies* dependencies = nullptr;
  HRESULT result =
      configuration_->QueryInterface(IID_IcfxDictionaryDependencies, reinterpret_cast<void**>(&dependencies));
  if (FAILED(result)) return result;
  const CZKComPtr<IcfxDictionaryDependencies> held(dependencies);
  IcfxEnumDictionaryDependency* walk = nullptr;
  result = dependencies->EnumDependencies(&walk);
  if (FAILED(result)) return result;
  // DrainToBlock calls the walk without a null check, so a success that brings no walk has to stop
  // here.
  if (walk == nullptr) return E_FAIL;
  const CZKComPtr<IcfxEnumDictionaryDependency> records(walk);
  return DrainToBlock(walk, kSigDictionaries, out, count);
}

// Same course as GetDictionaries, with the class IDs of one dictionary as the items. A dictionary
// without classes gives S_OK, a null block and count 0.
HRESULT CcfxRpcContext::GetDictionaryClasses(cfxID dictionary, cfxID** out, uint32_t* count) {
  if (out == nullptr || count == nullptr) return E_POINTER;
  *out = nullptr;
  *count = 0;
  if (cfxInLockdown()) return E_OUTOFMEMORY;
  IcfxDictionaryMapping* mapping = nullptr;
  HRESULT result = configuration_->QueryInterface(IID_IcfxDictionaryMapping, reinterpret_cast<void**>(&mapping));
  if (FAILED(result)) return result;
  const CZKComPtr<IcfxDictionaryMapping> held(mapping);
  IcfxEnumID* walk = nullptr;
  result = mapping->GetClasses(dictionary, &walk);
  if (FAILED(result)) return result;
  if (walk == nullptr) return E_FAIL;
  const CZKComPtr<IcfxEnumID> ids(walk);
  return DrainToBlock(walk, kSigClasses, out, count);
}
