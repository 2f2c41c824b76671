#pragma once
// CcfxOrbEnumDependency: an enumerator over a copied list of data-dictionary
// dependency records.
//
// Next with count 0 reports the total number of records, whatever the
// position; Skip past the end leaves the position at the end and answers
// S_FALSE (landing exactly on it is S_OK); Clone is not supported (E_FAIL).
// No lock: the records never change after Initialize; one enumerator belongs
// to one thread.
#include <cstdint>

#include "source/Common/IcfxDictionary.h"
#include "zk/qal/AtomicInteger.h"
#include "zk/qal/Vector.h"

class CcfxOrbEnumDependency final : public IcfxEnumDictionaryDependency {
 public:
  // Count 0: the maker asks for IcfxEnumDictionaryDependency, which gives the
  // caller the one reference.
  CcfxOrbEnumDependency() noexcept = default;
  CcfxOrbEnumDependency(const CcfxOrbEnumDependency&) = delete;
  CcfxOrbEnumDependency& operator=(const CcfxOrbEnumDependency&) = delete;

  // Copies records and puts the cursor at the first. Throws the base library's
  // exceptions when the copy cannot be made.
  void Initialize(const zk::qal::Vector<cfxDictionaryDependency>& records);

  HRESULT QueryInterface(REFIID iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  HRESULT Next(uint32_t count, cfxDictionaryDependency* records, uint32_t* fetched) override;
  HRESULT Skip(uint32_t count) override;
  HRESULT Reset() override;
  HRESULT Clone(IcfxEnumDictionaryDependency** out) override;

 private:
  ~CcfxOrbEnumDependency() = default;

  zk::qal::AtomicInteger references_{0};
  zk::qal::Vector<cfxDictionaryDependency> records_;
  uint32_t cursor_ = 0;
};
