#pragma once
// The interface a caller implements to hear that a configuration takes a new
// storage. The configuration only calls it through pointers it was given, so it
// asks for no identity.
#include "source/Common/IcfxForward.h"

class IcfxConfiguration;
class IcfxStorage;

class IcfxConfigurationObserver : public IUnknown {
 public:
  // Before the storage is attached; a failure vetoes the attach.
  virtual HRESULT OnStorageChanging(IcfxConfiguration* configuration, IcfxStorage* storage) = 0;
  // After it was attached; the result is not looked at.
  virtual HRESULT OnStorageChanged(IcfxConfiguration* configuration) = 0;
};
