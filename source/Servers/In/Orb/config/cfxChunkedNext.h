#pragma once
// The object enumerators that hand out wrapped objects (the expert view's and the
// in-process facade's) fetch through cfxChunkedNext, so that a caller's count sizes
// nothing but the caller's own array: a count no allocation could serve is an
// ordinary request that stops where the objects end.
#include <algorithm>
#include <cstdint>

#include "source/Common/IcfxObject.h"

// The most objects one fetch asks the layer below for.
inline constexpr uint32_t kCfxNextChunk = 256;

// Fills `objects` with up to `count` objects, fetched straight into the caller's
// array by `fetch`(want, slots, &got) (the layer below's Next, want ≤ kCfxNextChunk)
// and wrapped in place by `wrap`(slots, got) before the next fetch. `wrap` either
// replaces every inner object of its slots by the caller's object (null stays null)
// and succeeds, or releases them all, leaves its slots null and fails.
//
// All or none: on a failure of either, every object already handed over is
// released, the slots written are null, *fetched is 0 and that failure is the
// result. Otherwise *fetched is what was handed over and the result S_OK when it is
// `count`, S_FALSE when the objects ran out first. Work and memory follow the
// objects handed over, never `count`. `fetched` may be null.
template <class Fetch, class Wrap>
HRESULT cfxChunkedNext(uint32_t count, IcfxObject** objects, uint32_t* fetched, Fetch fetch, Wrap wrap) {
  if (fetched != nullptr) *fetched = 0;
  uint32_t done = 0;
  HRESULT failure = S_OK;
  while (done < count) {
    const uint32_t want = std::min(count - done, kCfxNextChunk);
    uint32_t got = 0;
    const HRESULT step = fetch(want, objects + done, &got);
    got = std::min(got, want);
    if (FAILED(step)) {
      for (uint32_t i = done; i < done + got; ++i)
        if (objects[i] != nullptr) objects[i]->Release();
      failure = step;
      break;
    }
    const HRESULT wrapped = wrap(objects + done, got);
    if (FAILED(wrapped)) {
      failure = wrapped;
      break;
    }
    done += got;
    if (step != S_OK || got < want) break;
  }
  if (FAILED(failure)) {
    for (uint32_t i = 0; i < done; ++i) {
      if (objects[i] != nullptr) objects[i]->Release();
      objects[i] = nullptr;
    }
    return failure;
  }
  if (fetched != nullptr) *fetched = done;
  return done == count ? S_OK : S_FALSE;
}
