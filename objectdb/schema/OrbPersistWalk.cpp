// The walk of one persistent object: its members' stored children, then itself.
#include "objectdb/schema/OrbPersist.h"
#include "objectdb/schema/OrbRecordMember.h"

uint32_t COrbPersistBase::doUntil(COrbSwizzler& ref, OrbDoUntilFunction function, void* data, bool load,
                                  int32_t value) {
  TOrbSwizzler<COrbPersistBase> hold(this);
  const uint32_t answer = getMembers()->doUntil(ref, this, function, data, load, value);
  if (answer != 0 || ref.isSet() || function == nullptr) return answer;
  return function(ref, this, data, load ? 1 : 0, value);
}
