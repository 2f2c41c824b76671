#pragma once
// The frame every traced operation of the in-process client runs in: API records
// under trace category 0x10 and the boundary that keeps exceptions in.
//
// A record is written only when the category is on at that moment: the flags are
// read once for the entry record and again for the exit record, so a category
// switched on during the work gives the exit record alone. Arguments are given as
// addresses and read when the record is written; an exit argument named "*x" is the
// caller's output location, read after the work.
//
// No exception leaves an operation: std::bad_alloc is an allocation failure
// (reported, which puts the process in lockdown, E_OUTOFMEMORY) and any other
// exception is E_UNEXPECTED. Neither writes an exit record.
#include <cstdint>
#include <initializer_list>
#include <new>

#include "source/Common/IcfxObject.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Common/cfxTypes.h"
#include "support/Lockdown.h"
#include "support/Tracer.h"

class CcfxInProcessClientCfg;

namespace cfxclient {

// Argument makers, one per printed kind: u, i, p, f, g and w.
inline cfTraceArg U(const char* name, const uint32_t* value) { return {name, value, cfTracePrintUInt}; }
inline cfTraceArg I(const char* name, const int32_t* value) { return {name, value, cfTracePrintInt}; }
inline cfTraceArg P(const char* name, const void* value) { return {name, value, cfTracePrintPointer}; }
inline cfTraceArg F(const char* name, const double* value) { return {name, value, cfTracePrintDouble}; }
inline cfTraceArg G(const char* name, const GUID* value) { return {name, value, cfTracePrintGuid}; }
inline cfTraceArg W(const char* name, const void* value) { return {name, value, cfTracePrintWideString}; }
// The first element of a caller's array (printed as kind p), or "(NULL)" when the
// array is null or empty, so that nothing past its end is read.
inline cfTraceArg First(const char* name, const void* array, uint32_t count) {
  return P(name, count != 0 ? array : nullptr);
}

inline bool ApiTracing() { return (cfTraceGetFlags() & kCfTraceApi) != 0; }

// Writes one record: '>' entry or '<' exit, without arguments when there are none.
void WriteRecord(char level, const char* signature, std::initializer_list<cfTraceArg> args);

// The records of one call: the entry record when it is made, the exit record with
// the result first when Leave is called.
class ApiCall {
 public:
  ApiCall(const char* signature, std::initializer_list<cfTraceArg> entry) : signature_(signature) {
    if (ApiTracing()) WriteRecord('>', signature, entry);
  }
  // Returns `result` after writing the exit record "<resultName>=<result> ...".
  HRESULT Leave(HRESULT result, const char* resultName, std::initializer_list<cfTraceArg> exit = {}) const;

 private:
  const char* signature_;
};

// Runs `work`, turning every exception into a result (see above).
template <class Work>
HRESULT Guarded(const char* signature, Work&& work) noexcept {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(signature);
  } catch (...) {
    return E_UNEXPECTED;
  }
}

// Whether the facade's work has ended (CcfxInProcessClientCfg::Ended).
bool FacadeEnded(const CcfxInProcessClientCfg* facade);

// The frame of every operation of a wrapper over `facade`: CFX_E_NOSERVER once the
// facade's work has ended, else Guarded. Each wrapper class has a private Guarded
// member that calls this, so that its operations, written Guarded(signature,
// work), all reach it.
template <class Work>
HRESULT Alive(const CcfxInProcessClientCfg* facade, const char* signature, Work&& work) noexcept {
  if (FacadeEnded(facade)) return CFX_E_NOSERVER;
  return Guarded(signature, static_cast<Work&&>(work));
}

// The same behind the lockdown test of the facade: E_OUTOFMEMORY at once, nothing
// traced, while this process is in lockdown.
template <class Work>
HRESULT Checked(const char* signature, Work&& work) noexcept {
  if (cfxInLockdown()) return E_OUTOFMEMORY;
  return Guarded(signature, static_cast<Work&&>(work));
}

// A new T made with the non-throwing allocator unless the call site's test point
// acts; null (reported under `signature`) otherwise.
template <class T, class... Args>
T* Make(bool pointActed, const char* signature, Args&&... args) {
  T* made = pointActed ? nullptr : new (std::nothrow) T(static_cast<Args&&>(args)...);
  if (made == nullptr) cfxOutOfMemory(signature);
  return made;
}

// Wraps `count` objects of the layer below into `out` in order with
// `wrap`(object, &out[i]), releasing each one given; null entries stay null. All or
// none: after the first failure the rest are only released, every wrapper already
// made is released, every entry of `out` is null and the failure is the result.
template <class Wrap>
HRESULT WrapEach(uint32_t count, IcfxObject** inner, IcfxObject** out, Wrap wrap) {
  HRESULT failure = S_OK;
  for (uint32_t i = 0; i < count; ++i) {
    out[i] = nullptr;
    if (inner[i] == nullptr) continue;
    if (SUCCEEDED(failure)) {
      const HRESULT wrapped = wrap(inner[i], &out[i]);
      if (FAILED(wrapped)) failure = wrapped;
    }
    inner[i]->Release();
    inner[i] = nullptr;
  }
  if (FAILED(failure)) {
    for (uint32_t i = 0; i < count; ++i) {
      if (out[i] != nullptr) out[i]->Release();
      out[i] = nullptr;
    }
  }
  return failure;
}

// Reduces a caller's BOOL to 0 or 1.
inline BOOL Flag(BOOL value) { return value != 0 ? 1 : 0; }

}  // namespace cfxclient
