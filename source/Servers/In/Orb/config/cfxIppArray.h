#pragma once
// The temporary arrays of object pointers the expert view and its objects pass to
// the layer below.
#include <cstdint>
#include <memory>
#include <new>

#include "source/Common/IcfxObject.h"
#include "source/Common/cfxTestPoint.h"

// A zeroed array of `count` object pointers, one at least so that the layer below
// always has an array to write. Null, reported under `signature`, when the call
// site's test point acted or the memory is not there.
inline std::unique_ptr<IcfxObject*[]> cfxIppObjectArray(bool pointActed, uint32_t count, const char* signature) {
  std::unique_ptr<IcfxObject*[]> made;
  if (!pointActed) made.reset(new (std::nothrow) IcfxObject*[count > 0 ? count : 1]());
  if (!made) cfxOutOfMemory(signature);
  return made;
}

// A reference-array read through a view wrapper. `read`(capacity, buffer, fetched)
// is the layer below's read; capacity 0 is its size query, answered unchanged.
// Otherwise the temporary array is sized by what the layer below reports it holds
// (never by the caller's larger capacity), what it yields is wrapped into `out` in
// order (all or nothing, as CcfxIppConfiguration::WrapAll), and *fetched is what it
// reported. `pointActed` asks the call site's test point.
template <class View, class Read, class Point>
HRESULT cfxIppReadReferenceArray(View* view, uint32_t capacity, IcfxObject** out, uint32_t* fetched,
                                 const char* signature, Point pointActed, Read read) {
  if (capacity == 0) return read(0, nullptr, fetched);
  if (out == nullptr || fetched == nullptr) return E_POINTER;
  *fetched = 0;
  uint32_t held = 0;
  const HRESULT sized = read(0, nullptr, &held);
  if (FAILED(sized)) return sized;
  const uint32_t wanted = held < capacity ? (held > 0 ? held : 1) : capacity;
  const auto inner = cfxIppObjectArray(pointActed(), wanted, signature);
  if (!inner) return E_OUTOFMEMORY;
  uint32_t got = 0;
  const HRESULT result = read(wanted, inner.get(), &got);
  if (got > wanted) got = wanted;
  if (FAILED(result)) {
    for (uint32_t i = 0; i < got; ++i)
      if (inner[i] != nullptr) inner[i]->Release();
    return result;
  }
  const HRESULT wrapped = view->WrapAll(got, inner.get(), out);
  if (FAILED(wrapped)) return wrapped;
  *fetched = got;
  return result;
}
