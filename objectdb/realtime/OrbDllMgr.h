#pragma once
// COrbDllMgr: the lifetime of the engine inside cfxdb.dll. The library's entry point
// makes one when a process attaches (which makes the engine's environment) and
// destroys it when the process detaches; the environment then goes too, unless a
// database is still open, whose close still needs it.
class COrbDllMgrBase {
 public:
  COrbDllMgrBase() = default;
  // Copies carry nothing: there is one environment per process, whatever holds it.
  COrbDllMgrBase(const COrbDllMgrBase&) {}
  COrbDllMgrBase& operator=(const COrbDllMgrBase&) { return *this; }
  // Deletes the environment when no database is open.
  virtual ~COrbDllMgrBase();
};

class COrbDllMgr : public COrbDllMgrBase {
 public:
  // Makes the environment when there is none.
  COrbDllMgr();
  COrbDllMgr(const COrbDllMgr& other) : COrbDllMgrBase(other) {}
  COrbDllMgr& operator=(const COrbDllMgr&) { return *this; }
};

// The manager of the loaded library (null before attach, after detach, or when it
// could not be made).
extern COrbDllMgr* gOrbDllMgr;
