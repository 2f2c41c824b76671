#include "objectdb/schema/OrbObjectTable.h"

#include "objectdb/schema/OrbPersist.h"
#include "objectdb/schema/OrbRecyclable.h"

namespace {
constexpr std::size_t kMinSlots = 64;
// The table does not halve below this: when the loaded objects' leaves themselves
// are dropped, a recycling pass may empty it, and the loads that follow fill it
// again at once.
constexpr std::size_t kShrinkFloor = 4096;
}  // namespace

std::size_t COrbObjectTable::home(int32_t id) const {
  // IDs come in runs: a multiplicative hash spreads neighbours over the table.
  return std::size_t(uint32_t(id) * 2654435761u) & (fSlots.size() - 1);
}

std::size_t COrbObjectTable::next(std::size_t at) const { return (at + 1) & (fSlots.size() - 1); }

void COrbObjectTable::grow(std::size_t slots) {
  std::vector<COrbPersistBase*> old(slots, nullptr);
  old.swap(fSlots);
  // Each object's ID is a wait for memory; asked a few slots ahead, the waits overlap.
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < old.size(); ++i) {
    if (i + kAhead < old.size() && old[i + kAhead] != nullptr) __builtin_prefetch(old[i + kAhead]);
    COrbPersistBase* object = old[i];
    if (object == nullptr) continue;
    std::size_t at = home(object->getID());
    while (fSlots[at] != nullptr) at = next(at);
    fSlots[at] = object;
  }
  account();
}

void COrbObjectTable::account() {
  const auto bytes = int32_t(fSlots.size() * sizeof(COrbPersistBase*));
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
  while (fSlots[at] != nullptr && fSlots[at]->getID() != id) at = next(at);
  COrbPersistBase* displaced = nullptr;
  if (fSlots[at] != nullptr) {
    fSlots[at]->setObjectTable(nullptr);
    if (isHeldApart(fSlots[at])) displaced = fSlots[at];
  } else {
    ++fCount;
  }
  fSlots[at] = object;
  object->setObjectTable(this);
  // Out of the slots, nothing would ever drop the table's use of one held apart.
  // Released last: a destruction may reach the table again.
  if (displaced != nullptr) {
    displaced->setParent(nullptr);
    --fApart;
    displaced->release();
  }
}

COrbPersistBase* COrbObjectTable::find(int32_t id) const {
  if (fSlots.empty() || id == 0) return nullptr;
  for (std::size_t at = home(id); fSlots[at] != nullptr; at = next(at))
    if (fSlots[at]->getID() == id) return fSlots[at];
  return nullptr;
}

void COrbObjectTable::prefetchHome(int32_t id) const {
  if (!fSlots.empty()) __builtin_prefetch(&fSlots[home(id)]);
}

COrbPersistBase* COrbObjectTable::atHome(int32_t id) const { return fSlots.empty() ? nullptr : fSlots[home(id)]; }

void COrbObjectTable::erase(std::size_t at) {
  const std::size_t mask = fSlots.size() - 1;
  fSlots[at] = nullptr;
  --fCount;
  // Entries of the run behind the hole that may not stand behind it move into it.
  for (std::size_t later = next(at); fSlots[later] != nullptr; later = next(later)) {
    const std::size_t want = home(fSlots[later]->getID());
    if (((later - want) & mask) >= ((later - at) & mask)) {
      fSlots[at] = fSlots[later];
      fSlots[later] = nullptr;
      at = later;
    }
  }
  // The table halves only below a sixteenth full, and a recycling pass does not take
  // it below what the objects entered at the pass's start need: a pass may let go of
  // nearly all of them, and the loads that follow would double it again at once (in
  // a walk larger than the cache, a third of its waits for memory were rehashes).
  if (fSlots.size() > kShrinkFloor && std::size_t(fCount) * 16 < fSlots.size() && fKeep * 8 <= fSlots.size())
    grow(fSlots.size() / 2);
}

COrbObjectTable::RecyclingPass::RecyclingPass(COrbObjectTable& table) : fTable(table), fSaved(table.fKeep) {
  if (!COrbRecyclable::IsResizing() && std::size_t(table.fCount) > fSaved) table.fKeep = std::size_t(table.fCount);
}

COrbObjectTable::RecyclingPass::~RecyclingPass() { fTable.fKeep = fSaved; }

void COrbObjectTable::leave(COrbPersistBase* object) {
  if (object->getObjectTable() != this) return;
  object->setObjectTable(nullptr);
  for (std::size_t at = home(object->getID()); fSlots[at] != nullptr; at = next(at)) {
    if (fSlots[at] == object) {
      erase(at);
      return;
    }
  }
  // Entered under an ID it no longer has: found by its address.
  for (std::size_t at = 0; at < fSlots.size(); ++at) {
    if (fSlots[at] == object) {
      erase(at);
      return;
    }
  }
}

std::vector<COrbPersistBase*> COrbObjectTable::getObjects() const {
  std::vector<COrbPersistBase*> objects;
  objects.reserve(std::size_t(fCount));
  for (COrbPersistBase* object : fSlots)
    if (object != nullptr) objects.push_back(object);
  return objects;
}

void COrbObjectTable::clear() {
  std::vector<COrbPersistBase*> apart;
  for (COrbPersistBase* object : fSlots) {
    if (object == nullptr) continue;
    object->setObjectTable(nullptr);
    if (isHeldApart(object)) apart.push_back(object);
  }
  std::vector<COrbPersistBase*>().swap(fSlots);
  fCount = 0;
  fApart = 0;
  account();
  // Released last: a destruction may reach the table again.
  for (COrbPersistBase* object : apart) {
    object->setParent(nullptr);
    object->release();
  }
}

void COrbObjectTable::holdApart(COrbPersistBase* object) {
  object->hold();
  object->setParent(&fHolder);
  ++fApart;
  enter(object);
}

bool COrbObjectTable::isHeldApart(const COrbPersistBase* object) const { return object->getParent() == &fHolder; }

void COrbObjectTable::cutLoose(COrbPersistBase* object) {
  if (!isHeldApart(object)) return;
  leave(object);
  object->setParent(nullptr);
  --fApart;
  object->release();
}

void COrbObjectTable::handOver(COrbPersistBase* object, COrbParent* leaf) {
  if (!isHeldApart(object)) return;
  object->setParent(leaf);
  --fApart;
  object->release();
}

void COrbObjectTable::cutLooseApart() {
  if (fApart == 0) return;
  std::vector<COrbPersistBase*> apart;
  for (COrbPersistBase* object : fSlots)
    if (object != nullptr && isHeldApart(object)) apart.push_back(object);
  for (COrbPersistBase* object : apart) cutLoose(object);
}
