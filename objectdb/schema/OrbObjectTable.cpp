#include "objectdb/schema/OrbObjectTable.h"

#include "objectdb/schema/OrbPersist.h"

namespace {
constexpr std::size_t kMinSlots = 64;
}  // namespace

std::size_t COrbObjectTable::home(int32_t id) const {
  // IDs come in runs: a multiplicative hash spreads neighbours over the table.
  return std::size_t(uint32_t(id) * 2654435761u) & (fSlots.size() - 1);
}

void COrbObjectTable::grow(std::size_t slots) {
  std::vector<Slot> old(slots);
  old.swap(fSlots);
  for (const Slot& slot : old) {
    if (slot.id == 0) continue;
    std::size_t at = home(slot.id);
    while (fSlots[at].id != 0) at = (at + 1) & (fSlots.size() - 1);
    fSlots[at] = slot;
  }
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
  while (fSlots[at].id != 0 && fSlots[at].id != id) at = (at + 1) & (fSlots.size() - 1);
  if (fSlots[at].id == id) {
    fSlots[at].object->setObjectTable(nullptr);
  } else {
    ++fCount;
  }
  fSlots[at] = {id, object};
  object->setObjectTable(this);
}

COrbPersistBase* COrbObjectTable::find(int32_t id) const {
  if (fSlots.empty() || id == 0) return nullptr;
  for (std::size_t at = home(id);; at = (at + 1) & (fSlots.size() - 1)) {
    if (fSlots[at].id == id) return fSlots[at].object;
    if (fSlots[at].id == 0) return nullptr;
  }
}

void COrbObjectTable::erase(std::size_t at) {
  const std::size_t mask = fSlots.size() - 1;
  fSlots[at] = Slot();
  --fCount;
  // Entries of the run behind the hole that may not stand behind it move into it.
  for (std::size_t next = (at + 1) & mask; fSlots[next].id != 0; next = (next + 1) & mask) {
    const std::size_t want = home(fSlots[next].id);
    if (((next - want) & mask) >= ((next - at) & mask)) {
      fSlots[at] = fSlots[next];
      fSlots[next] = Slot();
      at = next;
    }
  }
  if (fSlots.size() > kMinSlots && std::size_t(fCount) * 8 < fSlots.size()) grow(fSlots.size() / 2);
}

void COrbObjectTable::leave(COrbPersistBase* object) {
  if (object->getObjectTable() != this) return;
  object->setObjectTable(nullptr);
  const int32_t id = object->getID();
  for (std::size_t at = home(id); fSlots[at].id != 0; at = (at + 1) & (fSlots.size() - 1)) {
    if (fSlots[at].object == object) {
      erase(at);
      return;
    }
  }
  // Entered under an ID it no longer has: found by its address.
  for (std::size_t at = 0; at < fSlots.size(); ++at) {
    if (fSlots[at].id != 0 && fSlots[at].object == object) {
      erase(at);
      return;
    }
  }
}

void COrbObjectTable::clear() {
  for (Slot& slot : fSlots)
    if (slot.id != 0) slot.object->setObjectTable(nullptr);
  fSlots.clear();
  fCount = 0;
}
