#include "objectdb/schema/OrbObjectTable.h"

#include "objectdb/schema/OrbPersist.h"
#include "objectdb/schema/OrbRecyclable.h"

namespace {
constexpr std::size_t kMinSlots = 64;
// The table does not halve below this: when the loaded objects' leaves themselves
// are dropped, a recycling pass may empty it, and the loads that follow fill it
// again at once. 16 KiB on the 32-bit target.
constexpr std::size_t kShrinkFloor = 2048;
}  // namespace

std::size_t COrbObjectTable::home(int32_t id) const {
  // IDs come in runs: a multiplicative hash spreads neighbours over the table.
  return std::size_t(uint32_t(id) * 2654435761u) & (fSlots.size() - 1);
}

std::size_t COrbObjectTable::next(std::size_t at) const { return (at + 1) & (fSlots.size() - 1); }

void COrbObjectTable::grow(std::size_t slots) {
  std::vector<Slot> old(slots, Slot{0, nullptr});
  old.swap(fSlots);
  for (const Slot& slot : old) {
    if (slot.object == nullptr) continue;
    std::size_t at = home(slot.id);
    while (fSlots[at].object != nullptr) at = next(at);
    fSlots[at] = slot;
  }
  account();
}

void COrbObjectTable::account() {
  const auto bytes = int32_t(fSlots.size() * sizeof(Slot));
  COrbRecyclable::IncrementCacheUsed(bytes - fCounted);
  fCounted = bytes;
}

void COrbObjectTable::enter(COrbPersistBase* object) {
  const int32_t id = object->getID();
  if (id == 0) return;
  if (object->getObjectTable() != nullptr) {
    if (object->getObjectTable() == this && find(id) == object) return;
    object->getObjectTable()->leave(object);
  }
  if (std::size_t(fCount + 1) * 2 > fSlots.size()) grow(fSlots.empty() ? kMinSlots : fSlots.size() * 2);
  std::size_t at = home(id);
  while (fSlots[at].object != nullptr && fSlots[at].id != id) at = next(at);
  if (fSlots[at].object != nullptr) {
    fSlots[at].object->setObjectTable(nullptr);
  } else {
    ++fCount;
  }
  fSlots[at] = Slot{id, object};
  object->setObjectTable(this);
}

COrbPersistBase* COrbObjectTable::find(int32_t id) const {
  if (fSlots.empty() || id == 0) return nullptr;
  for (std::size_t at = home(id); fSlots[at].object != nullptr; at = next(at)) {
    // One slot per ID: an object renamed since it was entered answers for neither.
    if (fSlots[at].id == id) return fSlots[at].object->getID() == id ? fSlots[at].object : nullptr;
  }
  return nullptr;
}

void COrbObjectTable::prefetchHome(int32_t id) const {
  if (!fSlots.empty()) __builtin_prefetch(&fSlots[home(id)]);
}

COrbPersistBase* COrbObjectTable::atHome(int32_t id) const {
  return fSlots.empty() ? nullptr : fSlots[home(id)].object;
}

void COrbObjectTable::erase(std::size_t at) {
  const std::size_t mask = fSlots.size() - 1;
  fSlots[at].object = nullptr;
  --fCount;
  // Entries of the run behind the hole that may not stand behind it move into it.
  for (std::size_t later = next(at); fSlots[later].object != nullptr; later = next(later)) {
    const std::size_t want = home(fSlots[later].id);
    if (((later - want) & mask) >= ((later - at) & mask)) {
      fSlots[at] = fSlots[later];
      fSlots[later].object = nullptr;
      at = later;
    }
  }
  // The table halves only below a sixteenth full: a recycling pass lets go of a
  // quantum's worth of objects at once, which may be half of those entered, and the
  // loads that follow would double it again at once (a rehash per pass).
  if (fSlots.size() > kShrinkFloor && std::size_t(fCount) * 16 < fSlots.size()) grow(fSlots.size() / 2);
}

void COrbObjectTable::leave(COrbPersistBase* object) {
  if (object->getObjectTable() != this) return;
  object->setObjectTable(nullptr);
  for (std::size_t at = home(object->getID()); fSlots[at].object != nullptr; at = next(at)) {
    if (fSlots[at].object == object) {
      erase(at);
      return;
    }
  }
  // Entered under an ID it no longer has: found by its address.
  for (std::size_t at = 0; at < fSlots.size(); ++at) {
    if (fSlots[at].object == object) {
      erase(at);
      return;
    }
  }
}

std::vector<COrbPersistBase*> COrbObjectTable::getObjects() const {
  std::vector<COrbPersistBase*> objects;
  objects.reserve(std::size_t(fCount));
  for (const Slot& slot : fSlots)
    if (slot.object != nullptr) objects.push_back(slot.object);
  return objects;
}

void COrbObjectTable::clear() {
  for (const Slot& slot : fSlots)
    if (slot.object != nullptr) slot.object->setObjectTable(nullptr);
  std::vector<Slot>().swap(fSlots);
  fCount = 0;
  account();
}
