#pragma once
// COrbPoolBase: a pool of fixed-size blocks for one class of short-lived objects
// (search keys, made and dropped on every lookup). It keeps at most `maximum` freed
// blocks in a ring and hands the oldest out first; every block carries a link
// header (8 bytes on the 32-bit target) in front of the caller's bytes. After
// destruction the pool keeps nothing, so blocks freed while the process exits go
// straight back to the heap.
//
// Not thread-safe: the engine runs on one thread at a time.
//
// Test seam: a gate, asked only when a block must come from the heap (never when a
// kept block is handed out), can refuse it; the pool then fails as an empty heap
// makes it fail. Process-wide and unguarded like the file-I/O seam: set it while no
// other thread uses a database.
#include <cstdint>

class COrbPoolBase {
 public:
  explicit COrbPoolBase(int32_t maximum);
  ~COrbPoolBase();
  COrbPoolBase(const COrbPoolBase&) = delete;
  COrbPoolBase& operator=(const COrbPoolBase&) = delete;

  // A kept block, or a new one of size bytes (error 12 when the heap has none).
  void* alloc(uint32_t size);
  void free(void* pointer, uint32_t size);
  void clear();

  // Answers whether a new block of size bytes may come from the heap.
  using BlockGate = bool (*)(uint32_t size);
  // Installs the gate (null: none, the normal case); answers the one it replaces.
  static BlockGate SetBlockGate(BlockGate gate);

  int32_t getCount() const { return fCount; }
  int32_t getMaximum() const { return fMaximum; }

 private:
  struct Header {
    Header* next;
    Header* previous;
  };
  static_assert(sizeof(Header) <= 16);
  static constexpr uint32_t kHeaderSize = 8 * ((sizeof(Header) + 7) / 8);

  static BlockGate FBlockGate;

  int32_t fMaximum;
  int32_t fCount = 0;
  Header* fHead = nullptr;  // oldest kept block
};
