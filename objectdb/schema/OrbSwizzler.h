#pragma once
// COrbSwizzler: a counted reference. While set it holds one use of its object; the
// typed TOrbSwizzler has the same layout and only casts. Objects are handed back to
// callers through a swizzler argument, never as bare owning pointers.
#include "objectdb/schema/OrbRefCnt.h"

class COrbSwizzler {
 public:
  COrbSwizzler() = default;
  explicit COrbSwizzler(COrbRefCntBase* object) { assign(object); }
  COrbSwizzler(const COrbSwizzler& other) { assign(other.fObject); }
  COrbSwizzler& operator=(const COrbSwizzler& other) {
    assign(other.fObject);
    return *this;
  }
  // Hands the use on: the count does not move (each change of it is an atomic
  // operation, a cost on every object made).
  COrbSwizzler(COrbSwizzler&& other) noexcept : fObject(other.fObject) { other.fObject = nullptr; }
  COrbSwizzler& operator=(COrbSwizzler&& other) noexcept {
    if (this == &other) return *this;
    COrbRefCntBase* old = fObject;
    fObject = other.fObject;
    other.fObject = nullptr;
    if (old != nullptr) old->release();
    return *this;
  }
  ~COrbSwizzler() { assign(nullptr); }

  // The new object gains its use before the old one loses its own, so assigning
  // the object already held is safe.
  void assign(COrbRefCntBase* object) {
    if (object != nullptr) object->hold();
    COrbRefCntBase* old = fObject;
    fObject = object;
    if (old != nullptr) old->release();
  }
  void clear() { assign(nullptr); }

  COrbRefCntBase* getObject() const { return fObject; }
  bool isSet() const { return fObject != nullptr; }
  bool operator!() const { return fObject == nullptr; }

 private:
  COrbRefCntBase* fObject = nullptr;
};

template <class T>
class TOrbSwizzler : public COrbSwizzler {
 public:
  TOrbSwizzler() = default;
  explicit TOrbSwizzler(T* object) : COrbSwizzler(object) {}
  void assign(T* object) { COrbSwizzler::assign(object); }
  T* getObject() const { return static_cast<T*>(COrbSwizzler::getObject()); }
  T* operator->() const { return getObject(); }
  operator T*() const { return getObject(); }
};
