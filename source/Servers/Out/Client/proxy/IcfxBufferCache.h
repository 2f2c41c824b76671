#pragma once
// The reply buffer cache's interfaces: copies of the service's replies kept by
// the client so that a repeated read needs no call. Buffers go in and come out
// as copies; a hit hands out a cfxAlloc block (freed with cfxFree).
#include <cstdint>

#include "source/Common/cfxQuery.h"
#include "source/Common/cfxTypes.h"
#include "support/ComBase.h"

inline constexpr IID IID_IcfxBufferCache = {0x0e15f3dc, 0xc9a7, 0x4f38, {0xb8, 0x3e, 0x24, 0x6c, 0xe9, 0xcb, 0xa3, 0x49}};
inline constexpr IID IID_IcfxBufferCache2 = {0x537fa18c, 0xdca4, 0x47b0, {0xa5, 0x18, 0xb0, 0xfd, 0x8f, 0x14, 0xec, 0x73}};
inline constexpr IID IID_IcfxBufferCache3 = {0xfeaeb233, 0x9eb9, 0x4cf8, {0x82, 0x05, 0xa7, 0xb5, 0xe2, 0x6c, 0x8f, 0x41}};

// Stores answer S_OK for a new entry and S_FALSE for a replaced one; reads S_OK
// for a hit and S_FALSE for a miss (out-parameters then untouched).
class IcfxBufferCache : public IUnknown {
 public:
  virtual HRESULT GetCacheSize(uint32_t* size) = 0;
  virtual HRESULT GetCacheLimit(uint32_t* limit) = 0;
  virtual HRESULT SetCacheLimit(uint32_t limit) = 0;
  virtual HRESULT SetCacheFlushFraction(double fraction) = 0;
  virtual HRESULT CacheClassBuffer(cfxID classID, uint32_t size, const unsigned char* bytes) = 0;
  virtual HRESULT CacheObjectBuffer(cfxID object, uint32_t size, const unsigned char* bytes) = 0;
  virtual HRESULT CacheReferenceBuffer(cfxID object, cfxAttributeID attribute, uint32_t size,
                                       const unsigned char* bytes) = 0;
  virtual HRESULT CacheReferenceArrayBuffer(cfxID object, cfxAttributeID attribute, uint32_t count, uint32_t size,
                                            const unsigned char* bytes) = 0;
  virtual HRESULT CacheQueryBuffer(const cfxQuery* query, uint32_t count, uint32_t size,
                                   const unsigned char* bytes) = 0;
  virtual HRESULT GetCachedClassBuffer(cfxID classID, uint32_t* size, unsigned char** bytes) = 0;
  virtual HRESULT GetCachedObjectBuffer(cfxID object, uint32_t* size, unsigned char** bytes) = 0;
  virtual HRESULT GetCachedReferenceBuffer(cfxID object, cfxAttributeID attribute, uint32_t* size,
                                           unsigned char** bytes) = 0;
  virtual HRESULT GetCachedReferenceArrayBuffer(cfxID object, cfxAttributeID attribute, uint32_t* count,
                                                uint32_t* size, unsigned char** bytes) = 0;
  virtual HRESULT GetCachedQueryBuffer(const cfxQuery* query, uint32_t* count, uint32_t* size,
                                       unsigned char** bytes) = 0;
  // Not provided: writes 0 and answers E_FAIL.
  virtual HRESULT GetCacheFlushPercentage(uint32_t* percentage) = 0;
  virtual HRESULT FlushCache() = 0;
};

class IcfxBufferCache2 : public IUnknown {
 public:
  // The object entries' IDs in key order, in an array of new[] (freed with
  // delete[]); none allocated when the count is 0.
  virtual HRESULT GetCachedObjectIDs(uint32_t* count, cfxID** ids) = 0;
};

class IcfxBufferCache3 : public IUnknown {
 public:
  // Evicts least recently used entries: first down to the limit, then, above
  // the minimum limit, down to (1 - flush fraction) of the size it began with.
  virtual HRESULT TrimCache() = 0;
  virtual HRESULT SetCacheMinimumLimit(uint32_t limit) = 0;
};
