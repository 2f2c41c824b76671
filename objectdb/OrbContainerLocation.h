#pragma once
// COrbContainerLocation: a location that can be opened as a database, with the
// rules for checking the database found there against the ID it should have.
#include <cstdint>
#include <functional>
#include <memory>

#include "objectdb/OrbLocation.h"

class COrbContainerLocation : public COrbLocation {
 public:
  COrbContainerLocation(uint32_t type, char closeAction)
      : COrbLocation(type), fCloseAction(closeAction) {}
  COrbContainerLocation(const COrbContainerLocation&) = default;

  int32_t getClassID() const override;
  // Takes the type, both flags, the close action and the target database ID.
  void update(const COrbLocation& other) override;
  virtual std::unique_ptr<COrbContainerLocation> clone() const = 0;

  // Makes an empty container at the location (an existing one is replaced).
  virtual void create(uint32_t creator) const = 0;
  virtual bool exists() const = 0;
  virtual void removeContainer() const = 0;

  // Whether the database found at the location may be used, given a way to read
  // its ID. With "Prompt on Mismatch?" the user is asked to choose another
  // container, at most kMaxPrompts times: a container that still has the wrong ID
  // is refused, so a chooser that cannot change anything never loops.
  bool acceptDatabase(const std::function<int32_t()>& databaseID);
  static constexpr int32_t kMaxPrompts = 3;

  bool getMatchDatabaseID() const { return fMatchDatabaseID; }
  void setMatchDatabaseID(bool match) { fMatchDatabaseID = match; }
  bool getPromptOnMismatch() const { return fPromptOnMismatch; }
  void setPromptOnMismatch(bool prompt) { fPromptOnMismatch = prompt; }
  uint32_t getPermissions() const { return fPermissions; }
  char getCloseAction() const { return fCloseAction; }
  void setCloseAction(char action) { fCloseAction = action; }
  int32_t getTargetDatabaseID() const { return fTargetDatabaseID; }
  void setTargetDatabaseID(int32_t id) { fTargetDatabaseID = id; }

 private:
  bool fMatchDatabaseID = true;
  bool fPromptOnMismatch = false;
  uint32_t fPermissions = 0xC0000000;  // held in memory only
  char fCloseAction;
  int32_t fTargetDatabaseID = 0;
};
