/*
 * Chooses the current format manager as managers are constructed, and builds default formats on
 * request.
 */
#include "objectdb/database/OrbFormatMgr.h"

COrbFormatMgr* COrbFormatMgr::FFormatMgr = nullptr;

COrbFormatMgr::COrbFormatMgr(int32_t priority, uint32_t userFormat)
    : fPriority(priority), fUserFormat(userFormat) {
  if (FFormatMgr == nullptr) {
    FFormatMgr = this;
  } else if (FFormatMgr->fPriority < priority) {
    // The environment belongs to the process; only a plain manager is destroyed.
    COrbFormatMgr* replaced = FFormatMgr;
    // Replacing the pointer before the delete matters: the old manager's destructor clears
    // FFormatMgr only if it is still current. A plain manager that can be replaced must therefore
    // come from new.
    FFormatMgr = this;
    if (!replaced->isEnvironment()) delete replaced;
  } else {
    fSuccessor = FFormatMgr;
  }
}

COrbFormatMgr::~COrbFormatMgr() {
  if (FFormatMgr == this) FFormatMgr = nullptr;
}

std::unique_ptr<COrbFormat> COrbFormatMgr::getFormat(COrbStream*, bool, uint32_t version,
                                                     uint32_t userFormat) {
  return std::make_unique<COrbFormat>(userFormat, version, true, true, true, true, 16, 8, 4, 4, 4);
}

uint32_t COrbFormatMgr::getUserFormat(const COrbDatabase*) const { return fUserFormat; }
