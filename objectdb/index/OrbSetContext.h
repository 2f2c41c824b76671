#pragma once
// The implicit arguments of every operation on a set's tree: the set's order as the
// current sort order, its member class as the current object class and the database
// that holds its members as the target database, set for the operation and
// restored on every path.
#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/index/OrbIndexArgs.h"
#include "objectdb/index/OrbSet.h"

class COrbSetContext {
 public:
  explicit COrbSetContext(EOrbSet& set)
      : fArgs(set.getOrder(), set.getObjClassID()),
        fTarget(dynamic_cast<COrbDatabaseBase*>(set.getTargetDatabase())) {}
  COrbSetContext(const COrbSetContext&) = delete;
  COrbSetContext& operator=(const COrbSetContext&) = delete;

 private:
  COrbIndexArgsScope fArgs;
  COrbTargetScope fTarget;
};
