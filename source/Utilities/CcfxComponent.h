#pragma once
// CcfxComponent: owning holder of one component record. The record's owned
// strings (cfxutilsFreeComponent2's rule: name and fileName; for a data
// dictionary also the second file name, prefix and further text; for a
// resource expert also the plug-and-play text) are cfxAlloc blocks that the
// holder frees when it goes. Library-internal.
#include <cstdint>

#include "source/Common/cfxComponent2.h"
#include "support/HResult.h"

// The record a default-made holder keeps: size 80, version 0xFFFFFFFF,
// everything else zero or null.
cfxComponent2 cfxEmptyComponent();

// Copies `from` into `to` with every owned string duplicated (the word at 36
// is not carried). S_OK; E_OUTOFMEMORY with `to` holding no string (nothing
// leaks, `to`'s previous strings are not freed: it is an output).
HRESULT cfxCopyComponent(const cfxComponent2& from, cfxComponent2& to);

class CcfxComponent {
 public:
  CcfxComponent() : record_(cfxEmptyComponent()) {}
  // Adopts the record's strings.
  explicit CcfxComponent(const cfxComponent2& adopted) : record_(adopted) {}
  ~CcfxComponent();
  CcfxComponent(const CcfxComponent&) = delete;
  CcfxComponent& operator=(const CcfxComponent&) = delete;

  const cfxComponent2& record() const { return record_; }
  cfxComponent2& record() { return record_; }

 private:
  cfxComponent2 record_;
};
