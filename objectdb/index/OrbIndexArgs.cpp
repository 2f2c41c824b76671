/*
 * Defines the shared index arguments; the object class starts as kOrbPersistClassID.
 */
#include "objectdb/index/OrbIndexArgs.h"

COrbOrder COrbIndexArgs::FSysOrder;
int32_t COrbIndexArgs::FObjClassID = kOrbPersistClassID;
