/*
 * Passes the opening rules from one location to another and checks a found database's ID against
 * the target, prompting for another container if allowed.
 */
#include "objectdb/OrbContainerLocation.h"

#include <cwchar>

#include "objectdb/schema/OrbClassIDs.h"

int32_t COrbContainerLocation::getClassID() const { return kOrbContainerLocationClassID; }

void COrbContainerLocation::update(const COrbLocation& other) {
  COrbLocation::update(other);
  // A location of another kind gives only its base part; fPermissions is not taken over.
  if (const auto* o = dynamic_cast<const COrbContainerLocation*>(&other)) {
    fMatchDatabaseID = o->fMatchDatabaseID;
    fPromptOnMismatch = o->fPromptOnMismatch;
    fCloseAction = o->fCloseAction;
    fTargetDatabaseID = o->fTargetDatabaseID;
  }
}

bool COrbContainerLocation::acceptDatabase(const std::function<int32_t()>& databaseID) {
  if (!fMatchDatabaseID) return true;
  if (fPromptOnMismatch) {
    // The ID is read again after the last prompt, so that choice still counts: three wrong choices
    // make three prompts and four reads.
    for (int32_t prompt = 0; prompt < kMaxPrompts && fTargetDatabaseID != databaseID(); ++prompt) {
      COrbUnicode name;
      getName(name);
      COrbUnicode message(name.c_str());
      std::wcsncat(message.data(), FChooseMessage,
                   static_cast<size_t>(COrbUnicode::kMaxLength - message.length()));
      chooseLocation(&message);
    }
  }
  return fTargetDatabaseID == databaseID();
}
