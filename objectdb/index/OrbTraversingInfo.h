#pragma once
// COrbTraversingInfo: the path of classes of a resumable deep walk of the class
// tree. Entries are numbered from 1 (the class where the walk began); the class
// being walked is entry count - position, the entries below it are its ancestors.
// It holds at most 32 classes: a deeper class tree is refused with kOrbErrLimit,
// never written past the end.
#include <cstdint>

class COrbTraversingInfo {
 public:
  static constexpr int32_t kMaxDepth = 32;

  COrbTraversingInfo() = default;
  COrbTraversingInfo(const COrbTraversingInfo& other) { *this = other; }
  // Copies count, position and the used entries.
  COrbTraversingInfo& operator=(const COrbTraversingInfo& other);

  // The stack becomes the class alone, or empty for class 0.
  void reset(int32_t classID);
  // The class being walked (entry count - position), 0 when there is none.
  int32_t current() const;
  // Whether a class is being walked and it is entry 1.
  bool atFirst() const { return fCount == 0 || fCount - fPosition <= 1; }
  // Moves to the class above the one being walked; false at entry 1.
  bool up();
  // Moves up until the class being walked is classID; false (position unchanged)
  // when no entry from the current one down to entry 1 holds it.
  bool upTo(int32_t classID);
  // Drops the entries beyond the class being walked (position 0).
  void truncate();
  // Appends a class as the new last entry; kOrbErrLimit at kMaxDepth entries.
  void push(int32_t classID);

  uint8_t getCount() const { return fCount; }
  uint8_t getPosition() const { return fPosition; }
  void setPosition(uint8_t position) { fPosition = position; }
  // Entry n, numbered from 1.
  int32_t entry(int32_t n) const { return fStack[n - 1]; }

 private:
  uint8_t fCount = 0;
  uint8_t fPosition = 0;
  int32_t fStack[kMaxDepth] = {};
};
