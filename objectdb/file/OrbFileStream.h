#pragma once
// COrbFileStream: the container stream on a file named by its file location, over
// the platform's file functions (OrbPlatformFile.h); a database file is opened
// through the installed text environment (OrbTextEnv.h), a journal directly, never
// through a link. Raw transfers are positioned reads and writes of exactly the
// bytes asked for (a writer reads from a map of the file, OrbFileView.h, where it
// can, and its blocks show the map in place);
// every failure is thrown as the system's code (EIO for a
// transfer that ends early without one) with the message of the failing step.
#include <cstdint>

#include "objectdb/file/OrbContainerStream.h"
#include "objectdb/file/OrbFileIO.h"
#include "objectdb/file/OrbFileLocation.h"
#include "objectdb/file/OrbFileView.h"
#include "objectdb/file/OrbPlatformFile.h"

class COrbFileStream : public COrbContainerStream {
 public:
  COrbFileStream() = default;
  // Closes the stream; a failure to close is dropped here: call close() to see it.
  ~COrbFileStream() override;

  int32_t getClassID() const override;
  // With a location these are the codes of its target database, found without
  // opening it: creator 0x00C00000 and type 0 when there is none. Without a
  // location, the stream's own codes.
  uint32_t getCreator() const override;
  uint32_t getType() const override;
  // Sets the target database's creator, when there is one.
  void setCreator(uint32_t creator) override;
  // Sets the location's type (a new location when there is none) and the target
  // database's.
  void setType(uint32_t type) override;
  // Opens the location's file without creating it, in the mode of the permission
  // (kOrbPermRead, kOrbPermReadAlt, kOrbPermWrite, kOrbPermReadWrite), and takes
  // the file's size as both lengths. An open for writing holds an exclusive
  // advisory lock for the file until the stream closes (OrbFileLockForWriting):
  // while one is held, any other open for writing, in this process or another,
  // fails at once with kOrbErrInUse; reading opens take no lock and are never
  // refused. A process that forks shares the lock with its child until both have
  // closed it. A journal stream takes no lock (its database's covers it) and is
  // never opened through a link (ELOOP).
  void open(uint32_t permission) override;
  bool isOpen() const override { return fHandle != kOrbNoFile; }
  // Writes and drops every cached block, then closes the file.
  void close() override;
  // Makes an empty file; a journal stream only where nothing stands (EEXIST),
  // never through a link.
  void create() override;
  // Writes every cached block; with sync, also fdatasync when anything was written
  // or the length changed since the stream opened or last synced.
  void flush(bool sync) override;
  // A length beyond the environment's maximum fails with kOrbErrLimit; really also
  // truncates or extends the file (no call when it has that length already). The
  // file system gives an extension its blocks at once where it can, so that a full
  // disk fails the resize rather than a later write.
  void setLength(uint32_t length, bool really) override;

  void reserveLength(uint32_t length) override;
  uint32_t getZerosFrom() const override { return fZerosFrom; }
  // While this process holds the writer's lock: no other may then shorten the file
  // under the map.
  const unsigned char* showBlock(uint32_t offset) override;
  uint32_t getCurrentLength() const override;
  const COrbString* getFileSpec() override;
  void getName(COrbString& name) const override;
  void getPathName(COrbString& path) const override;
  void getName(COrbUnicode& name) const override;
  void getPathName(COrbUnicode& path) const override;
  void setFileSpec(const COrbString* fileSpec) override;
  void setPathName(const COrbString& path) override;
  void setPathName(const COrbUnicode& path) override;
  bool existsOnDisk() const override;
  void remove() override;
  void reallyReadChunk(void* buffer, uint32_t offset, int32_t length) override;
  void reallyWriteChunk(const void* source, uint32_t offset, int32_t length) override;

  OrbFileHandle getHandle() const { return fHandle; }

 private:
  // The file location, made with the stream's type when there is none yet.
  COrbFileLocation* fileLocation();
  const COrbFileLocation* fileLocation() const;
  uint32_t measure() const;
  // Truncates or extends the file on disk to length.
  void resize(uint32_t length);
  // Passes the call to the file-I/O observer, which may fail it.
  void observe(OrbFileOp op, uint32_t offset, uint32_t length, const char* message);
  COrbDatabaseBase* targetDatabase() const;

  OrbFileHandle fHandle = kOrbNoFile;
  OrbFileHandle fLockHandle = kOrbNoFile;  // the writer's lock, while open for writing
  bool fUnsynced = false;  // written or resized since the last sync
  // Past it the file holds only zeros: its length at the open, cut by truncations,
  // raised past each write (growth leaves it where it is).
  uint32_t fZerosFrom = UINT32_MAX;
  // Serves reads while this process holds the writer's lock (showBlock).
  COrbFileView fView;
};
