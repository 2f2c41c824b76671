#pragma once
// COrbEnvironment: the process-wide object of the engine. It is the default format
// manager, runs the engine's own deferred chores, and holds the creator code, the
// application name, the size of the block cache, the notify callback, the default
// case sensitivity of keys and the maximum file length. One is made when the
// library loads; a later one takes over the state of the one before it.
#include <cstdint>

#include "objectdb/database/OrbFormatMgr.h"
#include "objectdb/file/OrbIOBlock.h"
#include "objectdb/commit/OrbLaborer.h"
#include "objectdb/schema/OrbString.h"

class COrbDatabase;
class COrbTextEnv;

using OrbNotifyFunc = int32_t (*)(uint32_t code, const COrbDatabase* database, void* data,
                                  uint32_t cookie);

class COrbEnvironment : public COrbFormatMgr, public COrbLaborer {
 public:
  // The flag and the thread factory are accepted and not used.
  COrbEnvironment(uint32_t creator, int32_t priority, bool flag, void* threadFactory);
  ~COrbEnvironment() override;

  virtual uint32_t getCreator() const { return fCreator; }
  virtual int32_t getIOBlockCount() { return fIOBlockCount; }
  virtual uint32_t getNotifyCookie() { return fNotifyCookie; }
  virtual OrbNotifyFunc getNotifyFunc() { return fNotifyFunc; }
  virtual bool hasNotifyFunc() { return fNotifyFunc != nullptr; }
  // Calls the notify function with the cookie; 0 when there is none.
  virtual int32_t notify(uint32_t code, const COrbDatabase* database, void* data);

  void setNotifyFunc(OrbNotifyFunc function, uint32_t cookie) {
    fNotifyFunc = function;
    fNotifyCookie = cookie;
  }
  // Grows or shrinks the block cache (least recently used blocks first, their dirty
  // data written); the count follows what the cache actually did. At least one
  // block always remains.
  void setIOBlockCount(int32_t count);
  int32_t getPriority() const { return fEnvironmentPriority; }
  COrbEnvironment* getPredecessor() const { return fPredecessor; }
  const COrbString& getApplicationName() const { return fApplicationName; }
  void setApplicationName(const char* name) { fApplicationName = COrbString(name); }
  int32_t getCaseSensitivity() const { return fCaseSensitivity; }
  void setCaseSensitivity(int32_t sensitivity) { fCaseSensitivity = sensitivity; }
  float getMaxFileLength() const { return fMaxFileLength; }
  void setMaxFileLength(float length) { fMaxFileLength = length; }

  // The default case sensitivity of the process (3 when there is no environment).
  static int32_t GetCaseSensitivity();

  // The environment, made first when there is none.
  static COrbEnvironment* GetEnvironment();
  // The table of file-system operations the engine's files go through.
  static COrbTextEnv* GetTextEnv() { return FTextEnv; }
  // Installs a table; null puts back the one the engine started with.
  static void SetTextEnv(COrbTextEnv* table);

  static COrbEnvironment* FEnvironment;
  static COrbTextEnv* FTextEnv;
  // Makes the destruction of the current environment tear down the block cache too.
  static bool FCompleteCleanup;

  bool isEnvironment() const override { return true; }

 private:
  int32_t fEnvironmentPriority;
  COrbEnvironment* fPredecessor = nullptr;  // owned
  uint32_t fCreator;
  COrbString fApplicationName{"OrbApp"};
  int32_t fIOBlockCount = kOrbIODefaultBlockCount;
  OrbNotifyFunc fNotifyFunc = nullptr;
  uint32_t fNotifyCookie = 0;
  int32_t fCaseSensitivity = 3;
  float fMaxFileLength = 4294967296.0f;
};
