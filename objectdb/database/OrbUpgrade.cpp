// Bringing older files to the format this program writes: conversion of the two
// trees whose node layout depends on the format, and the upgrade that copies every
// object of a file below the current version into a new file and swaps the files.
//
// The swap never leaves the path without a database file: the old file first gets
// its second name "<path>.old" as a hard link, then "<path>.tmp6" is renamed over
// the path. A crash before the rename leaves the old file in place and the next open
// upgrades it again (the stray "<path>.tmp6" is made anew); a crash after it leaves
// the new file.
#include <string>

#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/commit/OrbFocus.h"
#include "objectdb/commit/OrbFreeList.h"
#include "objectdb/file/OrbFileIO.h"
#include "objectdb/file/OrbPlatformFile.h"
#include "objectdb/index/OrbIterator.h"
#include "objectdb/schema/OrbClass.h"
#include "objectdb/schema/OrbClassIDs.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbMember.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "source/Utilities/cfxTestHook.h"

namespace {

constexpr int32_t kOrbOldPersistClassID = 1;       // the root class in files before 0x600
constexpr uint32_t kOrbClassIDMemberTag = 0x5AC20000;  // a member holding a class ID

// The layout of free-list nodes depends on these fields.
bool FreeListLayoutDiffers(const COrbFormat& in, const COrbFormat& out) {
  return in.getVersions() != out.getVersions() || in.getIDSize() != out.getIDSize() ||
         in.getTagSize() != out.getTagSize() || in.getMarkSize() != out.getMarkSize() ||
         in.getStringEntrySize() != out.getStringEntrySize();
}

// Class entries also depend on their own size and the number of indices they hold.
bool ClassLayoutDiffers(const COrbFormat& in, const COrbFormat& out) {
  return FreeListLayoutDiffers(in, out) || in.getClassEntrySize() != out.getClassEntrySize() ||
         in.getMaxIndexCount() != out.getMaxIndexCount();
}

// Copies the bytes of from into a new file to (for file systems without hard links).
void CopyFile(const std::string& from, const std::string& to) {
  // Neither end is reached through a link another user may have planted.
  OrbFileHandle in, out;
  if (const int32_t error = OrbFileOpen(from.c_str(), OrbFileAccess::kRead, kOrbOpenNoFollow, in); error != 0)
    OrbFailure(error, "File rename failed!");
  if (const int32_t error = OrbFileCreateEmpty(to.c_str(), out); error != 0) {
    OrbFileClose(in);
    OrbFailure(error, "File rename failed!");
  }
  char buffer[65536];
  int32_t error = 0;
  for (uint64_t offset = 0;;) {
    uint32_t got = 0;
    error = OrbFileRead(in, buffer, sizeof buffer, offset, got);
    if (error != 0 || got == 0) break;
    error = OrbFileWrite(out, buffer, got, offset);
    if (error != 0) break;
    offset += got;
  }
  if (error == 0) error = OrbFileSync(out);
  OrbFileClose(in);
  if (const int32_t closed = OrbFileClose(out); closed != 0 && error == 0) error = closed;
  if (error != 0) OrbFailure(error, "File rename failed!");
}

// Gives the old file its kept name while it still holds the path, then puts the new
// file in its place.
void SwapFiles(const std::string& path, const std::string& newPath, const std::string& oldPath) {
  cfxTestHook("PreUpgradeSwap");
  if (const int32_t error = OrbFileDelete(oldPath.c_str()); error != 0 && !OrbFileMissing(error))
    OrbFailure(error, "File rename failed!");
  bool noLinks = false;
  if (const int32_t error = OrbFileLink(path.c_str(), oldPath.c_str(), noLinks); error != 0) {
    if (!noLinks) OrbFailure(error, "File rename failed!");
    CopyFile(path, oldPath);
  }
  OrbSyncDirectoryOf(path.c_str(), "File rename failed!");
  cfxTestHook("MidUpgradeSwap");
  if (const int32_t error = OrbFileReplace(newPath.c_str(), path.c_str()); error != 0)
    OrbFailure(error, "File rename failed!");
  OrbSyncDirectoryOf(path.c_str(), "File rename failed!");
  cfxTestHook("PostUpgradeSwap");
}

}  // namespace

void COrbDatabaseBase::convert() {
  if (!isOpen() || isReadOnly()) return;
  TOrbFocus<uint16_t> mode(&fMode, fMode);
  fMode = kOrbModeConvert;
  // The trees are rewritten in place: journalled whatever the caller chose, so that
  // a crash or a failure leaves the file as it was and the next open converts again.
  TOrbFocus<bool> journalling(&fJournalling, fJournalling);
  fJournalling = true;
  getInputFormat();
  const std::shared_ptr<COrbFormat> in = fStream->getReadFormat();
  COrbFormat* out = getOutputFormat();
  if (!in || out == nullptr) OrbFailOSErr(kOrbErrBadData);
  bool announced = false;
  auto announce = [this, &announced] {
    if (!announced) notify(kOrbNotifyConvertStart, nullptr);
    announced = true;
  };
  try {
    bool changed = false;
    if (FreeListLayoutDiffers(*in, *out)) {
      announce();
      if (getFreeRoot() != nullptr) changed = fFreeHead.convert(in.get(), out, kOrbFreeListClassID, this, 0);
    }
    if (in->compareClasses(out) != 2 || ClassLayoutDiffers(*in, *out)) {
      announce();
      changed = convertClassTree(in.get(), out) || changed;
    }
    if (changed) {
      fHeaderDirty = true;
      commit(0, true, nullptr);
    }
    const COrbContainerStream* output = outputStream();
    fStream->setReadFormat(output->getWriteFormat() ? output->getWriteFormat() : fStream->getWriteFormat());
    fVersion = out->getVersion();
  } catch (...) {
    if (announced) notify(kOrbNotifyConvertEnd, nullptr);
    throw;
  }
  if (announced) notify(kOrbNotifyConvertEnd, nullptr);
}

int32_t COrbDatabaseBase::upgrade(uint32_t access) {
  if (isReadOnly()) {
    close(false);
    return kOrbErrBadData;
  }
  TOrbSwizzler<COrbDatabaseBase> self(this);
  const std::string path = fStream->getFileSpec()->c_str();
  const std::string newPath = path + ".tmp6";
  const std::string oldPath = path + ".old";

  TOrbSwizzler<COrbDatabaseBase> target(new COrbDatabaseBase);
  target->setFileSpec(COrbString(newPath.c_str()));
  target->create();
  if (const int32_t code = target->open(kOrbPermReadWrite, true); code != 0) OrbFailure(code, nullptr);
  target->setMode(kOrbModeBulk);
  registerOldClassIDs();

  bool failed = false;
  {
    TOrbFocus<bool> journalling(&fJournalling, fJournalling);
    TOrbFocus<bool> targetJournalling(&target->fJournalling, target->fJournalling);
    fJournalling = false;
    target->fJournalling = false;
    notify(kOrbNotifyCloneStart, nullptr);
    try {
      cfxTestHook("PreUpgradeClone");
      TOrbSwizzler<COrbIteratorBase> walk;
      clone(target, walk, UINT32_MAX);
      cfxTestHook("PostUpgradeClone");
    } catch (int32_t) {
      failed = true;
      try {
        target->close(false);
        target->remove();
      } catch (int32_t) {
      }
    }
    notify(kOrbNotifyCloneEnd, nullptr);
  }
  if (failed) {
    // Left open, a later open would answer success on a file still in the old format.
    fStream->close();
    return kOrbErrBadData;
  }

  target->fVersion = kOrbCurrentFormatVersion;
  target->fHeaderDirty = true;
  target->commit(0, true, nullptr);
  target->close(false);
  target.clear();
  fStream->flush(false);

  // What the caller set on this database object outlives the re-opening.
  const OrbDatabaseNotify callback = fNotify;
  const uint32_t cookie = fNotifyCookie;
  const bool journalling = fJournalling;
  const uint8_t closeAction = fCloseAction;
  close(false);
  setNotify(callback, cookie);
  fJournalling = journalling;
  setCloseAction(closeAction);

  SwapFiles(path, newPath, oldPath);
  fStream->setReadFormat(nullptr);
  TOrbFocus<bool> standard(&fStandardOutputFormat, fStandardOutputFormat);
  fStandardOutputFormat = false;
  return open(access, true);
}

void COrbDatabaseBase::registerOldClassIDs() {
  int32_t oldID = 0;
  int32_t newID = 0;
  for (int16_t pair = 0; COrbClassIDMetaMap::OldAndNew(pair, oldID, newID); ++pair) {
    if (!isValidID(oldID)) continue;
    TOrbSwizzler<COrbMetaClass> copy(getMetaClass(oldID)->clone());
    copy->setID(newID);
    registerMeta(copy);
  }
}

bool COrbDatabaseBase::convertClassTree(COrbFormat* from, COrbFormat* to) {
  TOrbSwizzler<COrbCollection> root;
  getClassRoot(root, false);
  return root && fClassHead.convert(from, to, kOrbClassClassID, this, kOrbClassRootOffset);
}

void COrbDatabaseBase::clone(COrbDatabaseBase* target, TOrbSwizzler<COrbIteratorBase>& walk, uint32_t count) {
  TOrbSwizzler<COrbDatabaseBase> hold(target);
  TOrbFocus<uint16_t> mode(&target->fMode, target->fMode);
  target->fMode = kOrbModeBulk;
  target->fNextID = fNextID;
  target->fHeaderDirty = true;
  const bool old = fVersion < kOrbCurrentFormatVersion;
  if (!walk) {
    // Files before the current version name the root class by its old ID; an old
    // ID that no table knows is read under today's.
    const int32_t root = old && isValidID(kOrbOldPersistClassID) ? kOrbOldPersistClassID : kOrbPersistClassID;
    createIterator(walk, root, true, nullptr, nullptr, true, -1);
  }
  TOrbSwizzler<COrbPersistBase> object;
  walk->currentObject(object);
  for (uint32_t done = 0; object && done < count; ++done) {
    if (object->getDatabase() == this) {
      // The copy keeps the object's ID, so that references by ID still lead to it;
      // the target hands out IDs from where this database stopped.
      COrbSwizzler made;
      object->getAnother(made, nullptr);
      auto* copy = static_cast<COrbPersistBase*>(made.getObject());
      if (copy == nullptr) OrbFailOSErr(kOrbErrNoMetaClass);
      if (old) {
        COrbPersistBase* holder = nullptr;
        if (COrbMember* member = copy->getMemberInfoByTag(kOrbClassIDMemberTag, holder))
          member->update(holder, target, object);
      }
      copy->setID(object->getID());
      // Values first: the copy then enters each index once, under its own keys.
      copy->update(object);
      target->addObject(copy, false, nullptr);
    } else {
      // An object kept in another database stays there; the copy only links to it.
      target->addXDBLink(object.getObject(), false);
    }
    walk->nextObject(object);
  }
  if (object) return;
  walk.clear();
  target->commit(0, true, nullptr);
}
