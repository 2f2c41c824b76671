#pragma once
// COrbIndexOwnerList: the owner classes of shared indices that a walk has already
// started, each with a use count. It holds at most 32 owners; appending a 33rd is
// refused with kOrbErrLimit rather than written past the array.
#include <cstdint>

class COrbIndexOwnerList {
 public:
  static constexpr int32_t kCapacity = 32;

  uint8_t getCount() const { return fCount; }
  bool isOnTheList(int32_t classID) const { return find(classID) >= 0; }
  // Appends an owner with use count 1.
  void append(int32_t classID);
  // Not on the list: true (walk the class), nothing changes. On it with add: its
  // count rises, false (skip). Without add: its count falls; true when it fell to
  // 0, which takes the owner off the list.
  bool updateTheList(int32_t classID, bool add);
  void clear() { fCount = 0; }

 private:
  int32_t find(int32_t classID) const;

  struct Owner {
    int32_t classID;
    int16_t useCount;
  };
  uint8_t fCount = 0;
  Owner fOwners[kCapacity] = {};
};
