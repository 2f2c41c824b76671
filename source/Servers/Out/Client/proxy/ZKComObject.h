#pragma once
// The reference-counted component-object frame of every class of the
// out-of-process client.
//
// A class T derives from CZKComObjectRootEx<model> and from its interfaces and
// supplies
//   static const ZKInterfaceMapEntry* InterfaceMap(T* object);
// a static read-only map (built once from a live object, so that the offsets
// come from real conversions) whose first entry also answers IUnknown, and
// optionally its own InternalAddRef / InternalRelease. CZKComObject<T> is the
// only thing ever allocated: it answers query-interface, add-reference and
// release identically through every sub-object of T.
//
// What stays true:
// - a new object has count 0; the caller takes the first reference;
// - the release that brings the count to 0 destroys the object once; while it
//   is torn down the count reads 1, so a reference taken and dropped by a
//   member cannot destroy it again;
// - a caller's contract violation (an add-reference at -1, a release below 1,
//   creating into a null place) is traced and changes nothing: never a double
//   free. A refused release answers a count that is never 0.
#include <cstdint>
#include <new>

#include "support/ComBase.h"
#include "support/InterfaceMap.h"
#include "support/ZKMutex.h"

// Traces one contract violation of a caller of the component-object frame.
void cfxComContractViolation(const char* what);

// The threading model of every class here: the object takes no lock of its own.
struct CZKComMultiThreadModelNoCS {
  struct CriticalSection {
    void Lock() {}
    void Unlock() {}
  };
};

// The map entry for interface I of `object`: the offset of its sub-object.
template <class I, class T>
ZKInterfaceMapEntry zkMapEntry(T* object, const IID* iid) {
  I* sub = object;
  return {iid, static_cast<uintptr_t>(reinterpret_cast<char*>(sub) - reinterpret_cast<char*>(object)),
          kZKMapOffset};
}
inline constexpr ZKInterfaceMapEntry kZKMapEndEntry = {nullptr, 0, kZKMapEnd};

template <class ThreadModel>
class CZKComObjectRootEx : public CZKComObjectRootBase {
 public:
  // The default counting operations; each returns the new count. A refused
  // step returns the count it found, traced.
  int32_t InternalAddRef() {
    int32_t count = 0;
    if (!zkInterlockedIncrementUnless(&refCount_, -1, &count))
      cfxComContractViolation("add-reference of a broken object (count -1)");
    return count;
  }
  int32_t InternalRelease() {
    int32_t count = 0;
    if (!zkInterlockedDecrementFrom(&refCount_, 1, &count)) {
      cfxComContractViolation("release of an object whose count is below 1");
      // Never 0: a refused release must not destroy anything.
      return count == 0 ? -1 : count;
    }
    return count;
  }

 protected:
  typename ThreadModel::CriticalSection critSec_;
};

template <class T>
class CZKComObject final : public T {
 public:
  // Allocates the object with count 0 into *out: S_OK, or E_OUTOFMEMORY with
  // *out null. A null out is a traced contract violation (E_POINTER).
  static HRESULT CreateInstance(CZKComObject** out) {
    if (out == nullptr) {
      cfxComContractViolation("creation into a null result place");
      return E_POINTER;
    }
    *out = new (std::nothrow) CZKComObject;
    return *out == nullptr ? E_OUTOFMEMORY : S_OK;
  }

  HRESULT QueryInterface(REFIID iid, void** out) override {
    T* self = this;
    return CZKComObjectRootBase::QueryInterfaceFromMap(self, T::InterfaceMap(self), iid, out);
  }
  uint32_t AddRef() override { return static_cast<uint32_t>(this->InternalAddRef()); }
  uint32_t Release() override {
    const int32_t count = this->InternalRelease();
    if (count == 0) delete this;
    return static_cast<uint32_t>(count);
  }

 private:
  CZKComObject() = default;
  // T's destructor runs after this one and sees the count at 1.
  ~CZKComObject() { this->refCount_ = 1; }
};
