#include "objectdb/OrbLocation.h"

#include "objectdb/schema/OrbClassIDs.h"

const wchar_t* const COrbLocation::FChooseMessage =
    L" has an incorrect database ID. Please choose another.";

int32_t COrbLocation::getClassID() const { return kOrbLocationClassID; }
