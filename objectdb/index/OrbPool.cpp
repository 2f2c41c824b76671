/*
 * Keeps freed blocks in a circular doubly linked list for reuse: alloc() unlinks the head and goes
 * to the heap only when the ring is empty, and free() links a block in at the tail until fMaximum
 * are kept. The ring and fCount change together, so fCount is the ring's length until destruction.
 */
#include "objectdb/index/OrbPool.h"

#include <cstdlib>

#include "objectdb/schema/OrbError.h"

COrbPoolBase::BlockGate COrbPoolBase::FBlockGate = nullptr;

COrbPoolBase::BlockGate COrbPoolBase::SetBlockGate(BlockGate gate) {
  const BlockGate previous = FBlockGate;
  FBlockGate = gate;
  return previous;
}

COrbPoolBase::COrbPoolBase(int32_t maximum) : fMaximum(maximum) {}

COrbPoolBase::~COrbPoolBase() {
  clear();
  // With the count at the maximum, a later free() takes its full-pool branch and never links into
  // the emptied ring.
  fCount = fMaximum;
}

void* COrbPoolBase::alloc(uint32_t size) {
  Header* block = fHead;
  if (block != nullptr) {
    // A block linked to itself is the last one, so the ring becomes empty.
    if (block->next == block) {
      fHead = nullptr;
    } else {
      block->previous->next = block->next;
      block->next->previous = block->previous;
      fHead = block->next;
    }
    --fCount;
  } else {
    void* fresh = FBlockGate == nullptr || FBlockGate(size) ? std::malloc(size + kHeaderSize) : nullptr;
    block = static_cast<Header*>(OrbFailNil(fresh));
  }
  block->next = block;
  block->previous = block;
  return reinterpret_cast<unsigned char*>(block) + kHeaderSize;
}

void COrbPoolBase::free(void* pointer, uint32_t) {
  if (pointer == nullptr) return;
  Header* block = reinterpret_cast<Header*>(static_cast<unsigned char*>(pointer) - kHeaderSize);
  if (fCount >= fMaximum) {
    std::free(block);
    return;
  }
  if (fHead == nullptr) {
    block->next = block;
    block->previous = block;
    fHead = block;
  } else {
    Header* tail = fHead->previous;
    block->next = fHead;
    block->previous = tail;
    tail->next = block;
    fHead->previous = block;
  }
  ++fCount;
}

void COrbPoolBase::clear() {
  while (fHead != nullptr) {
    Header* block = fHead;
    fHead = block->next == block ? nullptr : block->next;
    block->previous->next = block->next;
    block->next->previous = block->previous;
    std::free(block);
  }
  fCount = 0;
}
