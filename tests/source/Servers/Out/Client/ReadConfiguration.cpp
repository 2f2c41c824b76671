/*
 * Fills a configuration in two committed rounds: the first creates `count` objects with their
 * values and references, the second removes those that IsRemoved picks, so references to removed
 * objects stay behind. Values are set as each object is created, references only when all objects
 * exist, since an object refers to ones created after it. The first result other than S_OK ends
 * the work and goes back to the caller.
 */
#include "tests/source/Servers/Out/Client/ReadConfiguration.h"

#include <cstdio>

namespace readtest {

namespace {

// It returns from the enclosing function, so use it only where nothing is left to release. Any
// result but S_OK counts as a failure, other success codes included.
#define FILL_STEP(call)                                                                                     \
  do {                                                                                                      \
    const HRESULT step_ = (call);                                                                           \
    if (step_ != S_OK) {                                                                                    \
      std::fprintf(stderr, "fill: %s answered 0x%08x\n", #call, static_cast<unsigned>(step_));             \
      return step_;                                                                                         \
    }                                                                                                       \
  } while (0)

HRESULT SetValues(IcfxObject* object, uint32_t i) {
  FILL_STEP(object->SetI32(kI32, ValueI32(i)));
  FILL_STEP(object->SetU32(kU32, ValueU32(i)));
  FILL_STEP(object->SetF64(kF64, ValueF64(i)));
  FILL_STEP(object->SetString(kString, ValueString(i).c_str()));
  FILL_STEP(object->SetGuid(kGuid, ValueGuid(i)));
  std::vector<int32_t> i32s = ValueI32Array(i);
  FILL_STEP(object->SetI32Array(kI32Array, static_cast<uint32_t>(i32s.size()), i32s.data()));
  std::vector<uint32_t> u32s = ValueU32Array(i);
  FILL_STEP(object->SetU32Array(kU32Array, static_cast<uint32_t>(u32s.size()), u32s.data()));
  std::vector<double> f64s = ValueF64Array(i);
  FILL_STEP(object->SetF64Array(kF64Array, static_cast<uint32_t>(f64s.size()), f64s.data()));
  std::vector<std::wstring> strings = ValueStringArray(i);
  // The pointers lead into `strings`, which must stay unchanged until the call is over.
  std::vector<wchar_t*> texts;
  for (std::wstring& s : strings) texts.push_back(s.data());
  FILL_STEP(object->SetStringArray(kStringArray, static_cast<uint32_t>(texts.size()), texts.data()));
  std::vector<GUID> guids = ValueGuidArray(i);
  FILL_STEP(object->SetGuidArray(kGuidArray, static_cast<uint32_t>(guids.size()), guids.data()));
  if (HasBlob(i)) {
    IcfxBlob* blob = nullptr;
    FILL_STEP(object->GetBlob(kBlob, &blob));
    std::vector<unsigned char> bytes = ValueBlob(i);
    // The result is kept until the blob is released; FILL_STEP here would return past the Release.
    const HRESULT set = blob->SetBytes(static_cast<uint32_t>(bytes.size()), bytes.data());
    blob->Release();
    FILL_STEP(set);
  }
  return S_OK;
}

HRESULT SetReferences(const std::vector<IcfxObject*>& objects, uint32_t i) {
  const uint32_t count = static_cast<uint32_t>(objects.size());
  // Indices wrap: with a count of 10, object 9 refers to object 0 and its array names objects 0 to
  // 4.
  FILL_STEP(objects[i]->SetReference(kReference, objects[ReferenceTarget(i, count)]));
  IcfxObject* targets[kReferenceArrayLength];
  for (uint32_t k = 0; k < kReferenceArrayLength; ++k) targets[k] = objects[ArrayTarget(i, k, count)];
  FILL_STEP(objects[i]->SetReferenceArray(kReferenceArray, kReferenceArrayLength, targets));
  return S_OK;
}

}  // namespace

HRESULT Fill(IcfxConfiguration* configuration, uint32_t count, std::vector<cfxID>& ids) {
  std::vector<IcfxObject*> objects(count, nullptr);
  HRESULT result = S_OK;
  for (uint32_t i = 0; i < count && result == S_OK; ++i) {
    result = configuration->CreateInstance(ClassOf(i), 1, &objects[i]);
    if (result == S_OK) result = SetValues(objects[i], i);
  }
  for (uint32_t i = 0; i < count && result == S_OK; ++i) result = SetReferences(objects, i);
  if (result == S_OK) result = configuration->Commit(0, nullptr);
  // Sized to `count` even after a failure; objects that were not created keep a zero ID.
  ids.assign(count, cfxID{});
  std::vector<cfxID> removed;
  // Runs after a failure too, to release what was created. The IDs to remove are copied first, as
  // the objects are gone from here on.
  for (uint32_t i = 0; i < count; ++i) {
    if (objects[i] == nullptr) continue;
    objects[i]->GetID(&ids[i]);
    if (IsRemoved(i)) removed.push_back(ids[i]);
    objects[i]->Release();
  }
  if (result != S_OK) {
    std::fprintf(stderr, "fill: the objects' commit answered 0x%08x\n", static_cast<unsigned>(result));
    return result;
  }
  // With a count of 100 this removes objects 49 and 99, so the reference of object 48 names a
  // missing object.
  for (const cfxID& id : removed) FILL_STEP(configuration->RemoveObject(id, nullptr));
  FILL_STEP(configuration->Commit(0, nullptr));
  return S_OK;
}

#undef FILL_STEP

}  // namespace readtest
