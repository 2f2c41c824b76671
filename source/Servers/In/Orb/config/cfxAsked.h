#pragma once
// A counted interface of an object, asked for on the spot and released at the end
// of the scope.
#include "support/ComBase.h"

template <class Interface>
struct cfxAsked {
  Interface* pointer = nullptr;
  HRESULT result;
  cfxAsked(IUnknown* object, REFIID iid) : result(object->QueryInterface(iid, reinterpret_cast<void**>(&pointer))) {}
  ~cfxAsked() {
    if (pointer != nullptr) pointer->Release();
  }
  cfxAsked(const cfxAsked&) = delete;
  cfxAsked& operator=(const cfxAsked&) = delete;
};
