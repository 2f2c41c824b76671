#pragma once
// CcfxRpcEnum: the service's half of a remote enumeration. It wraps one
// enumerator of the configuration: of IDs, or of objects that the context that
// made it serialises into one enumeration batch per Next:
//
//   per fetched object, in fetch order: u32 length L (big-endian), then the
//   object's whole body (L bytes), also when the client was sent it before
//
// with no header or filler; the count travels beside the batch.
//
// It holds one reference to the inner enumerator and keeps its context alive:
// a clone shares both (and so the position). The manager keeps every enumerator
// handed out, clones included, and drops a context's enumerators with it. One
// call at a time per enumerator (the handle's owner); no lock of its own.
#include <cstdint>
#include <memory>

#include "source/Common/IcfxEnum.h"

class CcfxRpcBodyCache;
class CcfxRpcContext;

class CcfxRpcEnum {
 public:
  // Each takes a reference to the inner enumerator; every step that reads the
  // storage holds the gate of `bodies` shared (READS.md).
  CcfxRpcEnum(IcfxEnumID* ids, CcfxRpcBodyCache& bodies);
  CcfxRpcEnum(IcfxEnumObject* objects, std::shared_ptr<CcfxRpcContext> context);
  ~CcfxRpcEnum();
  CcfxRpcEnum(const CcfxRpcEnum&) = delete;
  CcfxRpcEnum& operator=(const CcfxRpcEnum&) = delete;

  bool IdForm() const noexcept { return ids_ != nullptr; }

  // Up to count IDs (E_INVALIDARG above kCfxMaxNextCount; E_UNEXPECTED on the
  // object form); the inner enumerator's result.
  HRESULT Next(uint32_t count, cfxID* ids, uint32_t* fetched);
  // Up to count objects as one batch in a malloc block (null and 0 when none
  // was fetched); E_INVALIDARG above kCfxMaxNextCount, E_UNEXPECTED on the ID
  // form. A failure leaves no partial batch.
  HRESULT NextObjects(uint32_t count, uint32_t* fetched, unsigned char** buffer, uint32_t* size);
  HRESULT Skip(uint32_t count);
  HRESULT Reset();
  // A new enumerator over the same inner enumerator and context.
  HRESULT Clone(std::unique_ptr<CcfxRpcEnum>& out);

 private:
  CcfxRpcBodyCache& bodies_;
  IcfxEnumID* ids_ = nullptr;
  IcfxEnumObject* objects_ = nullptr;
  std::shared_ptr<CcfxRpcContext> context_;
  // The last batch's bytes per object: the next batch's stream starts with
  // room for as many, so that a large batch is not grown (each growth a copy
  // into memory never touched before) record by record.
  uint32_t bytesPerObject_ = 0;
};
