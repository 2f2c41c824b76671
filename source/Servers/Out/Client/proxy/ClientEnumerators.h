#pragma once
// The client library's two enumerator instances: object IDs over an array,
// and a configuration's dictionary dependencies over its ordered map.
#include <map>
#include <vector>

#include "source/Common/IcfxDictionary.h"
#include "source/Common/IcfxEnum.h"
#include "source/Servers/Out/Client/proxy/ZKComEnum.h"
#include "source/Servers/Out/Client/proxy/ZKComEnumOnSTL.h"
#include "support/GuidCompare.h"

using CcfxEnumIDArray = CZKComEnum<IcfxEnumID, &IID_IcfxEnumID, cfxID, ZKCopy<cfxID>, CZKComMultiThreadModelNoCS>;

// Orders by the dictionary's ID alone, field by field as unsigned numbers; the
// two version words are not compared.
struct cfxDictionaryDependencyLess {
  bool operator()(const cfxDictionaryDependency& a, const cfxDictionaryDependency& b) const {
    return zk::qal::CompareGuids(a.dictionary, b.dictionary) < 0;
  }
};
// Each dictionary a configuration depends on, with the classes it defines there.
using cfxDictionaryDependencyMap = std::map<cfxDictionaryDependency, std::vector<GUID>, cfxDictionaryDependencyLess>;

// Copies the 24-byte key and nothing of the classes.
struct CopyDictionary {
  static void copy(cfxDictionaryDependency* to, const cfxDictionaryDependencyMap::value_type* from) {
    *to = from->first;
  }
};

using CcfxEnumDictionaryDependencies =
    CZKComEnumOnSTL<IcfxEnumDictionaryDependency, &IID_IcfxEnumDictionaryDependency, cfxDictionaryDependency,
                    CopyDictionary, cfxDictionaryDependencyMap, CZKComMultiThreadModelNoCS>;
