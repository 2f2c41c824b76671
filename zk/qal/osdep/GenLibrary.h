#pragma once
// CcfxGenLibrary: a reference-counted holder of one loaded library and the
// name it was asked for by, handed out by the expert management of the
// configuration server (its expert library class derives from this one).
// Created with one reference; the last Release destroys it and unloads the
// library.
#include <cstdint>
#include <memory>

#include "zk/qal/AtomicInteger.h"
#include "zk/qal/String.h"
#include "zk/qal/osdep/SharedLibrary.h"

class CcfxGenLibrary {
 public:
  // A new holder with one reference; the library is loaded at once (a failed
  // load shows only as null symbols).
  static CcfxGenLibrary* Create(const zk::qal::String& name);

  int32_t AddRef() noexcept { return references_.increment(); }
  int32_t Release() noexcept;

  // The symbol's address, or null when the symbol or the library is missing.
  virtual void* GetSymbol(const zk::qal::String& name);
  virtual zk::qal::String GetName() const { return name_; }

 protected:
  explicit CcfxGenLibrary(const zk::qal::String& name);
  // A holder of no library (an empty name): for a subclass that keeps the loaded
  // file elsewhere and answers GetSymbol itself.
  CcfxGenLibrary() = default;
  virtual ~CcfxGenLibrary() = default;

 private:
  zk::qal::AtomicInteger references_{1};
  std::unique_ptr<zk::qal::osdep::SharedLibrary> library_;
  zk::qal::String name_;
};
