#pragma once
// One call on another interface of an object, the interface released afterwards.
#include "support/ComBase.h"

// Calls `call` on the interface `iid` of `source`: its result, or the query's
// failure; E_FAIL without a source.
template <class Interface, class Call>
HRESULT cfxThrough(IUnknown* source, REFIID iid, Call call) {
  if (source == nullptr) return E_FAIL;
  Interface* asked = nullptr;
  const HRESULT got = source->QueryInterface(iid, reinterpret_cast<void**>(&asked));
  if (FAILED(got)) return got;
  const HRESULT result = call(asked);
  asked->Release();
  return result;
}
