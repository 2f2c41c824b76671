#pragma once
// The two enumerators a storage's import hands out, made from plain values.
#include <gtest/gtest.h>

#include <vector>

#include "source/Common/CcfxEnumObjectSequence.h"
#include "source/Servers/In/Orb/objects/CcfxOrbEnumDependency.h"

namespace cfxtest {

// An enumerator over dictionary records: {dictionary, first version, second version}.
inline IcfxEnumDictionaryDependency* Dictionaries(const std::vector<cfxDictionaryDependency>& records) {
  zk::qal::Vector<cfxDictionaryDependency> copied;
  for (const cfxDictionaryDependency& record : records) copied.push_back(record);
  auto* made = new CcfxOrbEnumDependency();
  made->Initialize(copied);
  IcfxEnumDictionaryDependency* out = nullptr;
  EXPECT_EQ(made->QueryInterface(IID_IcfxEnumDictionaryDependency, reinterpret_cast<void**>(&out)), S_OK);
  return out;
}

// An enumerator over the objects (each held by it).
inline IcfxEnumObject* Objects(const std::vector<IcfxObject*>& objects) {
  zk::qal::Vector<IcfxObject*> copied;
  for (IcfxObject* object : objects) copied.push_back(object);
  auto* made = new CcfxEnumObjectSequence<zk::qal::Vector<IcfxObject*>>(copied);
  IcfxEnumObject* out = nullptr;
  EXPECT_EQ(made->QueryInterface(IID_IcfxEnumObject, reinterpret_cast<void**>(&out)), S_OK);
  return out;
}

}  // namespace cfxtest
