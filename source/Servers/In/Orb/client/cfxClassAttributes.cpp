/*
 * Caches one attribute set per class object behind a mutex; each entry owns one reference on its
 * class, which the destructor gives back.
 */
#include "source/Servers/In/Orb/client/cfxClassAttributes.h"

#include <utility>

CcfxClientClassAttributes::~CcfxClientClassAttributes() {
  for (auto& entry : sets_) entry.first->Release();
}

const CcfxClientClassAttributes::Set* CcfxClientClassAttributes::Find(IcfxClass* of) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = sets_.find(of);
  return found != sets_.end() ? found->second.get() : nullptr;
}

const CcfxClientClassAttributes::Set* CcfxClientClassAttributes::Keep(IcfxClass* of, Set set) {
  auto made = std::make_unique<const Set>(std::move(set));
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto [at, added] = sets_.try_emplace(of, std::move(made));
  // A thread that finds the class already kept takes no second reference: its own set is freed on
  // return and it gets the earlier one.
  if (added) of->AddRef();
  return at->second.get();
}
