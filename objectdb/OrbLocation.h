#pragma once
// COrbLocation: where a database lives. The container and file locations extend it;
// a location's type is the type code of the container it describes. Storing a
// location in a database, and finding its local equivalent there, belong to the
// persistent-object layer.
#include <cstdint>

#include "objectdb/OrbUnicode.h"
#include "objectdb/schema/OrbString.h"

class COrbLocation {
 public:
  explicit COrbLocation(uint32_t type) : fType(type) {}
  virtual ~COrbLocation() = default;
  COrbLocation(const COrbLocation&) = default;
  COrbLocation& operator=(const COrbLocation&) = delete;

  virtual int32_t getClassID() const;
  // Takes the type of another location.
  virtual void update(const COrbLocation& other) { fType = other.fType; }

  // Lets a user pick another container; the message says why.
  virtual void chooseLocation(COrbString* message) = 0;
  virtual void chooseLocation(COrbUnicode* message) = 0;
  virtual void getName(COrbString& name) const = 0;
  virtual void getName(COrbUnicode& name) const = 0;
  virtual void getPathName(COrbString& path) const = 0;
  virtual void setPathName(const COrbString& path) = 0;
  virtual void getPathName(COrbUnicode& path) const = 0;
  virtual void setPathName(const COrbUnicode& path) = 0;
  virtual bool operator==(const COrbLocation& other) const = 0;

  uint32_t getType() const { return fType; }
  void setType(uint32_t type) { fType = type; }

  // Follows the location's name when a database at it has the wrong ID.
  static const wchar_t* const FChooseMessage;

 private:
  uint32_t fType;
};
