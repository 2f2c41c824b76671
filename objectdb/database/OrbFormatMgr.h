#pragma once
// COrbFormatMgr: makes format records. The manager of highest priority is current
// (FFormatMgr); a manager made while one of equal or higher priority is current
// stays aside and records that one as its successor.
#include <cstdint>
#include <memory>

#include "objectdb/database/OrbFormat.h"

class COrbDatabase;
class COrbStream;

class COrbFormatMgr {
 public:
  COrbFormatMgr(int32_t priority, uint32_t userFormat);
  // A current manager that goes away leaves no manager current.
  virtual ~COrbFormatMgr();
  COrbFormatMgr(const COrbFormatMgr&) = delete;
  COrbFormatMgr& operator=(const COrbFormatMgr&) = delete;

  // A new format of that version and user format with the default layout (all flags
  // set, class entries of 16, 8 indices, marks, IDs and tags of 4 bytes).
  virtual std::unique_ptr<COrbFormat> getFormat(COrbStream* stream, bool write, uint32_t version,
                                                uint32_t userFormat);
  virtual uint32_t getUserFormat(const COrbDatabase* database) const;
  // The user format that databases opened from now on write in their header.
  void setUserFormat(uint32_t userFormat) { fUserFormat = userFormat; }

  int32_t getPriority() const { return fPriority; }
  COrbFormatMgr* getSuccessor() const { return fSuccessor; }
  virtual bool isEnvironment() const { return false; }

  static COrbFormatMgr* FFormatMgr;

 protected:
  struct Unregistered {};
  // A manager that does not take part in choosing the current one (the environment
  // decides that itself).
  COrbFormatMgr(int32_t priority, uint32_t userFormat, Unregistered)
      : fPriority(priority), fUserFormat(userFormat) {}

  int32_t fPriority;
  COrbFormatMgr* fSuccessor = nullptr;  // not owned: it is the current manager
  uint32_t fUserFormat;
};
