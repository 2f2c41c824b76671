#pragma once
// The data dictionaries a storage uses and the classes each one defines.
#include <cstdint>

#include "source/Common/cfxTypes.h"

class IcfxEnumID;
class IcfxEnumDictionaryDependency;

inline constexpr IID IID_IcfxDictionaryDependencies = {0xe918363a, 0xadcc, 0x4114, {0xa7, 0xd9, 0xe7, 0x11, 0xa8, 0x95, 0xa5, 0x64}};
inline constexpr IID IID_IcfxDictionaryMapping = {0x541433db, 0xaac1, 0x4fe1, {0xb4, 0x06, 0x05, 0xb5, 0x19, 0xad, 0xfd, 0xf0}};
inline constexpr IID IID_IcfxEnumDictionaryDependency = {0x6014e8fe, 0x8590, 0x4ec8, {0x89, 0x4e, 0xc7, 0xbd, 0xa7, 0x79, 0x7f, 0xb6}};

// One dictionary a storage depends on, with two version words as its storage
// filled them. 24 bytes on every build.
struct cfxDictionaryDependency {
  cfxID dictionary;
  uint32_t version;
  uint32_t secondVersion;
};
static_assert(sizeof(cfxDictionaryDependency) == 24);

// No implementation supports DependencyQuery or Operation5: they answer E_FAIL.
class IcfxDictionaryDependencies : public IUnknown {
 public:
  virtual HRESULT EnumDependencies(IcfxEnumDictionaryDependency** out) = 0;
  virtual HRESULT DependencyQuery(uint32_t value) = 0;
  virtual HRESULT Operation5(cfxID value) = 0;
};

class IcfxDictionaryMapping : public IUnknown {
 public:
  virtual HRESULT GetDictionary(cfxID classID, cfxID* dictionary) = 0;
  virtual HRESULT GetClasses(cfxID dictionary, IcfxEnumID** out) = 0;
};

// Next with count 0 writes the number of elements to fetched (E_INVALIDARG for
// a null fetched) and copies nothing; otherwise as the other enumerators.
class IcfxEnumDictionaryDependency : public IUnknown {
 public:
  virtual HRESULT Next(uint32_t count, cfxDictionaryDependency* records, uint32_t* fetched) = 0;
  virtual HRESULT Skip(uint32_t count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IcfxEnumDictionaryDependency** out) = 0;
};
