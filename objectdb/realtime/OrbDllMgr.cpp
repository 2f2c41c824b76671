/*
 * Obtains the engine's environment at construction; destruction deletes it only if the lookup at
 * position 1 finds no database.
 */
#include "objectdb/realtime/OrbDllMgr.h"

#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/database/OrbEnvironment.h"

COrbDllMgr* gOrbDllMgr = nullptr;

COrbDllMgrBase::~COrbDllMgrBase() {
  if (COrbDatabaseBase::FindDBByPosition(1) == nullptr) delete COrbEnvironment::FEnvironment;
}

COrbDllMgr::COrbDllMgr() { COrbEnvironment::GetEnvironment(); }
