#pragma once
// COrbNodeImage: what a dropped index leaf read from its record (flags, version,
// count and entries), kept by its inner node so that reading the leaf again is a
// copy instead of a decode of the record from the block cache.
//
// Only leaves whose entries are plain values (an ID and a fixed-width value) keep
// images. An image is taken from a clean, idle leaf as the recycler drops it, and is
// used at most once, for the child at the same slot with the same mark, and only
// while the change count (OrbChangeCount.h) has not moved; a change of entries in
// or below the inner node drops it, as it drops the node's key copies.
//
// Memory: images are plain heap blocks outside the object cache's count; together
// they never hold more than kOrbNodeImageBudget bytes (a leaf of 32-bit values
// takes 8 bytes per entry), beyond which no image is taken.
//
// A lookup that only reads may also search an image in place (its entries' key
// copies, in order) under the same rules, leaving it where it is.
#include <cstdint>
#include <cstring>
#include <memory>

struct COrbKeyCopy;

constexpr int32_t kOrbNodeImageBudget = 2 << 20;

class COrbNodeImage {
 public:
  // An image of count entries of entrySize bytes each; null when the budget is spent.
  static std::unique_ptr<COrbNodeImage> Make(int32_t classID, int32_t count, uint32_t entrySize);
  ~COrbNodeImage();
  COrbNodeImage(const COrbNodeImage&) = delete;
  COrbNodeImage& operator=(const COrbNodeImage&) = delete;

  // Bytes all images hold now.
  static int64_t GetBytesHeld() { return FBytesHeld; }
  // Lookups answered from an image in place since the program started.
  static int64_t GetLookupsInPlace() { return FLookupsInPlace; }
  static void CountLookupInPlace() { ++FLookupsInPlace; }

  int32_t classID = 0;
  uint32_t mark = 0;
  uint32_t version = 0;
  uint32_t changeCount = 0;
  uint16_t flags = 0;
  int16_t count = 0;
  uint32_t entrySize = 0;
  // The key copy of entry index, as the leaf's copyKey would give it; null when
  // the leaf class gives none.
  void (*copyKey)(const COrbNodeImage& image, int32_t index, COrbKeyCopy& copy) = nullptr;
  unsigned char* entries() { return fEntries.get(); }
  const unsigned char* entries() const { return fEntries.get(); }

 private:
  COrbNodeImage(int32_t size) : fEntries(new unsigned char[size_t(size)]), fSize(size) {}
  std::unique_ptr<unsigned char[]> fEntries;
  int32_t fSize;
  static int64_t FBytesHeld;
  static int64_t FLookupsInPlace;
};
