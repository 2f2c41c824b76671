#pragma once
// COrbContainerLocation: a location that can be opened as a database, with the
// rules for checking the database found there against the ID it should have.
//
// Record: the location's, then "Match Database ID?" (Boolean), "Prompt on
// Mismatch?" (Boolean), "Close Action" (Char) and "Target Database ID" (ID, 4
// bytes); "Permissions" is held in memory only.
//
// The target database is referenced, not stored. The reference holds a use of the
// database, except when this location is the one the database's own stream keeps
// (its home database): that database owns the stream, so a use would keep the
// database alive for ever; there the reference is a plain pointer, cleared when the
// stream goes.
#include <cstdint>
#include <memory>

#include "objectdb/file/OrbLocation.h"
#include "objectdb/schema/OrbClassIDs.h"

class COrbContainerStream;
class COrbDatabase;
class COrbDatabaseBase;

class COrbContainerLocation : public COrbLocation {
 public:
  static constexpr const char* kClassName = "COrbContainerLocation";
  static constexpr int32_t kClassID = kOrbContainerLocationClassID;

  COrbContainerLocation(uint32_t type, char closeAction)
      : COrbLocation(type), fCloseAction(closeAction) {}
  // A copy has the other's stored values but no target database reference.
  COrbContainerLocation(const COrbContainerLocation& other);
  // Drops the target database reference.
  ~COrbContainerLocation() override;

  int32_t getClassID() const override;
  COrbRecordMember* getMembers() const override { return FMembers; }
  // Takes the ID, the type, both flags, the close action, the target database ID
  // and the target database reference.
  void update(const COrbLocation& other) override;

  // Makes an empty container at the location (an existing one is replaced).
  virtual void create(uint32_t creator) const = 0;
  virtual bool exists() const = 0;
  // A new stream on the container, for the database.
  virtual std::unique_ptr<COrbContainerStream> getStream(COrbDatabase* database) const = 0;
  virtual void removeContainer() const = 0;

  // Sets the reference and, for a database, the target database ID from its ID.
  void setTargetDatabase(COrbDatabaseBase* database);
  // The referenced database; else an open database at this location, which becomes
  // referenced; else, with create, a new database object reached through this
  // location (when the engine can make one, see FNewDatabase). The target database
  // ID is taken from the database answered. Null when there is none.
  COrbDatabaseBase* getTargetDatabase(bool create);
  // The target database, created on disk when missing and opened (read and write)
  // when not open. With "Match Database ID?" a database with another ID than the
  // target database ID is refused (null, reference dropped); with "Prompt on
  // Mismatch?" the user is first asked to choose another container, at most
  // kMaxPrompts times, so a chooser that cannot change anything never loops.
  COrbDatabaseBase* openTargetDatabase();
  static constexpr int32_t kMaxPrompts = 3;

  // The database whose stream keeps this location, or null (see above).
  void setHomeDatabase(const COrbDatabase* database);

  // Makes a new database object into out. The concrete database class is set here
  // by the layer that defines it; while none is set, no database is made.
  static void (*FNewDatabase)(TOrbSwizzler<COrbDatabaseBase>& out);

  bool getMatchDatabaseID() const { return fMatchDatabaseID; }
  void setMatchDatabaseID(bool match);
  bool getPromptOnMismatch() const { return fPromptOnMismatch; }
  void setPromptOnMismatch(bool prompt);
  uint32_t getPermissions() const { return fPermissions; }
  char getCloseAction() const { return fCloseAction; }
  void setCloseAction(char action);
  int32_t getTargetDatabaseID() const { return fTargetDatabaseID; }
  void setTargetDatabaseID(int32_t id);

  static COrbRecordMember* FMembers;
  // The location's members followed by the container location's.
  static COrbMember* CreateOwnMembers();

 private:
  // Compares the target database ID with the database's, prompting as configured.
  bool acceptDatabase(COrbDatabaseBase* database);

  bool fMatchDatabaseID = true;
  bool fPromptOnMismatch = false;
  uint32_t fPermissions = 0xC0000000;  // held in memory only
  char fCloseAction;
  int32_t fTargetDatabaseID = 0;
  COrbDatabaseBase* fTarget = nullptr;
  TOrbSwizzler<COrbDatabaseBase> fTargetUse;  // set unless fTarget is the home database
  const COrbDatabase* fHome = nullptr;
};
