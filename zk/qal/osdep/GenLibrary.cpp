/*
 * Ties a loaded library to a reference count: Create hands out the first reference, and the
 * Release that reaches zero deletes the holder.
 */
#include "zk/qal/osdep/GenLibrary.h"

CcfxGenLibrary* CcfxGenLibrary::Create(const zk::qal::String& name) {
  return new CcfxGenLibrary(name);
}

CcfxGenLibrary::CcfxGenLibrary(const zk::qal::String& name)
    : library_(std::make_unique<zk::qal::osdep::SharedLibrary>(name, true)), name_(name) {}

int32_t CcfxGenLibrary::Release() noexcept {
  const int32_t left = references_.decrement();
  if (left == 0) delete this;
  // Returned from a local, since the object may be gone.
  return left;
}

void* CcfxGenLibrary::GetSymbol(const zk::qal::String& name) {
  return library_ ? library_->getSymbol(name, 1) : nullptr;
}
