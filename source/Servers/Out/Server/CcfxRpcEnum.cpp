/*
 * Steps through the result of a query on behalf of a client, in one of two forms fixed at
 * construction: over IDs or over objects. Next serves the first form and NextObjects the second;
 * each returns E_UNEXPECTED on the other. NextObjects fetches a batch, has the context serialize
 * the objects into one stream and hands that stream's buffer out. Calls that move the underlying
 * enumerator do so under a Reading of the body cache.
 */
#include "source/Servers/Out/Server/CcfxRpcEnum.h"

#include <algorithm>
#include <new>
#include <vector>

#include "source/Common/CcfxOutputStream.h"
#include "source/Common/IcfxObject.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/Out/Server/CcfxRpcBodyCache.h"
#include "source/Servers/Out/Server/CcfxRpcContext.h"
#include "source/Servers/Out/Server/cfxRpcLimits.h"

namespace {

constexpr char kSigNext[] = "HRESULT CcfxRpcEnum::Next(u32, u32*, unsigned char**, u32*)";
constexpr char kSigClone[] = "HRESULT CcfxRpcEnum::Clone(CcfxRpcEnum**)";

// The room a batch's stream starts with: at least 32 KiB, at most 16 MiB
// whatever the estimate says.
uint32_t BatchRoom(uint32_t objects, uint32_t bytesPerObject) {
  constexpr uint64_t kLeast = 0x8000;
  constexpr uint64_t kMost = 16u << 20;
  // Adds an eighth as slack, in 64 bits so that a large product does not wrap at 32. For 100
  // objects of 1000 bytes this gives 112500, used as it is; for 10 such objects it gives 11250,
  // raised to 32768.
  const uint64_t estimate = uint64_t{objects} * bytesPerObject * 9 / 8;
  return static_cast<uint32_t>(std::clamp(estimate, kLeast, kMost));
}

// Releases every fetched object that is still held.
struct FetchedObjects {
  // NextObjects sets a slot to null once it has released that object, so the destructor does not
  // release it twice.
  std::vector<IcfxObject*> objects;
  ~FetchedObjects() {
    for (IcfxObject* object : objects)
      if (object != nullptr) object->Release();
  }
};

}  // namespace

CcfxRpcEnum::CcfxRpcEnum(IcfxEnumID* ids, CcfxRpcBodyCache& bodies) : bodies_(bodies), ids_(ids) {
  if (ids_ != nullptr) ids_->AddRef();
}

// bodies_ has to be initialized before context is moved from, as a moved-from shared_ptr is null.
// Members initialize in the order of their declaration, not of this list.
CcfxRpcEnum::CcfxRpcEnum(IcfxEnumObject* objects, std::shared_ptr<CcfxRpcContext> context)
    : bodies_(context->Bodies()), objects_(objects), context_(std::move(context)) {
  if (objects_ != nullptr) objects_->AddRef();
}

CcfxRpcEnum::~CcfxRpcEnum() {
  if (ids_ != nullptr) ids_->Release();
  if (objects_ != nullptr) objects_->Release();
}

HRESULT CcfxRpcEnum::Next(uint32_t count, cfxID* ids, uint32_t* fetched) {
  if (fetched == nullptr) return E_POINTER;
  *fetched = 0;
  if (ids_ == nullptr) return E_UNEXPECTED;
  if (count > kCfxMaxNextCount) return E_INVALIDARG;
  // A null array is accepted when nothing is asked for.
  if (ids == nullptr && count != 0) return E_POINTER;
  const CcfxRpcBodyCache::Reading reading(bodies_);
  return ids_->Next(count, ids, fetched);
}

HRESULT CcfxRpcEnum::NextObjects(uint32_t count, uint32_t* fetched, unsigned char** buffer, uint32_t* size) {
  if (fetched == nullptr || buffer == nullptr || size == nullptr) return E_POINTER;
  *fetched = 0;
  *buffer = nullptr;
  *size = 0;
  if (objects_ == nullptr || context_ == nullptr) return E_UNEXPECTED;
  if (count > kCfxMaxNextCount) return E_INVALIDARG;
  try {
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigNext);
    const CcfxRpcBodyCache::Reading reading(bodies_);
    FetchedObjects held;
    held.objects.assign(count, nullptr);
    uint32_t got = 0;
    const HRESULT result = objects_->Next(count, held.objects.data(), &got);
    // The end of the walk: the enumerator's own code goes back, with the outputs still zero.
    if (FAILED(result) || got == 0) return result;
    // The loop below indexes held.objects up to got, so a larger number would run past the array.
    if (got > count) return E_UNEXPECTED;
    // One stream for the whole batch: each record's length is patched in once
    // its object is written.
    CcfxOutputStream stream;
    std::vector<cfxID> sentNow;
    // No partial batch: the bodies of a batch that fails were never sent.
    struct GiveBack {
      CcfxRpcContext& context;
      std::vector<cfxID>& ids;
      bool done = false;
      // Runs on the early returns and on bad_alloc alike, so the IDs gathered so far are taken
      // back unless done was set.
      ~GiveBack() {
        if (!done) context.ForgetObjects(ids);
      }
    } giveBack{*context_, sentNow};
    if (FAILED(stream.Reserve(BatchRoom(got, bytesPerObject_)))) return E_OUTOFMEMORY;
    for (uint32_t i = 0; i < got; ++i) {
      if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigNext);
      // Remembers where the length goes. For a record at 100 with a body of 60 bytes the stream
      // ends at 164, and 164 - 100 - 4 = 60 is patched in, not counting the length field itself.
      const uint32_t at = stream.Size();
      HRESULT written = stream.WriteU32(0);
      // Every fetched object in full, whether or not the client was sent it before:
      // readers of the batch take each record as a body.
      if (SUCCEEDED(written))
        written = context_->SerializeObjectToStream(held.objects[i], stream, false, &sentNow, nullptr, false);
      if (FAILED(written)) return written;
      // The stream writes little-endian; the batch's lengths are big-endian.
      stream.PatchU32(at, __builtin_bswap32(stream.Size() - at - 4));
      // Released as soon as it is written, so a large batch does not keep its objects in memory to
      // the end.
      held.objects[i]->Release();
      held.objects[i] = nullptr;
    }
    // The average, length fields included, sizes the next batch's stream: 6000 bytes for 3 objects
    // give 2000, so 100 more reserve 225000. got is not zero here.
    bytesPerObject_ = stream.Size() / got;
    if (stream.Size() != 0) {
      if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigNext);
      *buffer = stream.TakeBuffer(size);
    }
    giveBack.done = true;
    *fetched = got;
    return result;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigNext);
  }
}

HRESULT CcfxRpcEnum::Skip(uint32_t count) {
  const CcfxRpcBodyCache::Reading reading(bodies_);
  if (ids_ != nullptr) return ids_->Skip(count);
  if (objects_ != nullptr) return objects_->Skip(count);
  return E_UNEXPECTED;
}

HRESULT CcfxRpcEnum::Reset() {
  const CcfxRpcBodyCache::Reading reading(bodies_);
  if (ids_ != nullptr) return ids_->Reset();
  if (objects_ != nullptr) return objects_->Reset();
  return E_UNEXPECTED;
}

// The new enumerator takes its own references in the constructor, so either one may be destroyed
// first.
HRESULT CcfxRpcEnum::Clone(std::unique_ptr<CcfxRpcEnum>& out) {
  out.reset();
  if (ids_ == nullptr && objects_ == nullptr) return E_FAIL;
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigClone);
  CcfxRpcEnum* made = ids_ != nullptr ? new (std::nothrow) CcfxRpcEnum(ids_, bodies_)
                                      : new (std::nothrow) CcfxRpcEnum(objects_, context_);
  if (made == nullptr) return cfxOutOfMemory(kSigClone);
  out.reset(made);
  return S_OK;
}
