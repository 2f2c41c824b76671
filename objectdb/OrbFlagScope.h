#pragma once
// OrbFlagScope: sets a flag for a scope and restores what it was on every way out,
// exceptions included (the engine fails by throwing).

class OrbFlagScope {
 public:
  OrbFlagScope(bool& flag, bool value) : fFlag(flag), fSaved(flag) { flag = value; }
  ~OrbFlagScope() { fFlag = fSaved; }
  OrbFlagScope(const OrbFlagScope&) = delete;
  OrbFlagScope& operator=(const OrbFlagScope&) = delete;

 private:
  bool& fFlag;
  bool fSaved;
};
