#pragma once
// CcfxCfgComponent: the owning holder of one registrar component record. While
// it owns the record it frees the record's strings when it goes, by the rule of
// cfxutilsFreeComponent2 (the record itself is a value). Moving hands the
// ownership over: of two holders of one record at most one owns it, so the
// strings are freed exactly once.
#include "source/Common/cfxComponent2.h"

class CcfxCfgComponent {
 public:
  // A zero-filled record, owned.
  CcfxCfgComponent() : record_{} {}
  // Adopts the record's strings.
  explicit CcfxCfgComponent(const cfxComponent2& record) : record_(record) {}
  CcfxCfgComponent(CcfxCfgComponent&& other) noexcept : record_(other.record_), owns_(other.owns_) {
    other.owns_ = false;
  }
  CcfxCfgComponent& operator=(CcfxCfgComponent&& other) noexcept {
    CcfxCfgComponent taken(static_cast<CcfxCfgComponent&&>(other));
    swap(taken);
    return *this;
  }
  CcfxCfgComponent(const CcfxCfgComponent&) = delete;
  CcfxCfgComponent& operator=(const CcfxCfgComponent&) = delete;
  virtual ~CcfxCfgComponent();

  void swap(CcfxCfgComponent& other) noexcept;

  const cfxComponent2& record() const { return record_; }
  cfxComponent2& record() { return record_; }
  bool owns() const { return owns_; }

 private:
  cfxComponent2 record_;
  bool owns_ = true;
};
