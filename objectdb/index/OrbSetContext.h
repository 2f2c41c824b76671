#pragma once
// The implicit arguments of every operation on a set's tree: the set's order as the
// current sort order and its member class as the current object class, set for the
// operation and restored on every path.
#include "objectdb/index/OrbIndexArgs.h"
#include "objectdb/index/OrbSet.h"

class COrbSetContext {
 public:
  explicit COrbSetContext(const EOrbSet& set) : fArgs(set.getOrder(), set.getObjClassID()) {}
  COrbSetContext(const COrbSetContext&) = delete;
  COrbSetContext& operator=(const COrbSetContext&) = delete;

 private:
  COrbIndexArgsScope fArgs;
};
