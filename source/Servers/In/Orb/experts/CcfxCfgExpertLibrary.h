#pragma once
// CcfxCfgExpertLibrary: one loaded expert library and its two entry points.
// It holds a counted reference on the generic library that owns the loaded
// file, so the file stays mapped while this object lives; its own name and
// library are empty. An entry point the file lacks, or a file that failed to
// load, shows as a null entry and makes the matching create call fail.
//
// Counted through CcfxGenLibrary (atomic); one reference after construction.
#include "source/Common/IcfxExpert.h"
#include "zk/qal/osdep/GenLibrary.h"

class CcfxCfgExpertLibrary final : public CcfxGenLibrary {
 public:
  // Adds a reference to `library` and looks both entry points up in it.
  explicit CcfxCfgExpertLibrary(CcfxGenLibrary* library);

  void* GetSymbol(const zk::qal::String& name) override;

  // The entry's answer, except E_FAIL when the entry is missing or answered
  // success without an expert. Other success codes (S_FALSE) pass unchanged.
  HRESULT CreateObjectExpert(GUID component, void** expert);
  HRESULT CreateResourceExpert(GUID component, void** expert);

 private:
  ~CcfxCfgExpertLibrary() override;

  CcfxGenLibrary* library_;
  cfxCreateExpertFunction createObjectExpert_;
  cfxCreateExpertFunction createResourceExpert_;
};
