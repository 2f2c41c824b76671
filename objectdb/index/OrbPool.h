#pragma once
// COrbPoolBase: a pool of fixed-size blocks for one class of short-lived objects
// (search keys, made and dropped on every lookup). It keeps at most `maximum` freed
// blocks in a ring and hands the oldest out first; every block carries a link
// header (8 bytes on the 32-bit target) in front of the caller's bytes. After
// destruction the pool keeps nothing, so blocks freed while the process exits go
// straight back to the heap.
//
// Not thread-safe: the engine runs on one thread at a time.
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

  int32_t getCount() const { return fCount; }
  int32_t getMaximum() const { return fMaximum; }

 private:
  struct Header {
    Header* next;
    Header* previous;
  };
  static_assert(sizeof(Header) <= 16);
  static constexpr uint32_t kHeaderSize = 8 * ((sizeof(Header) + 7) / 8);

  int32_t fMaximum;
  int32_t fCount = 0;
  Header* fHead = nullptr;  // oldest kept block
};
