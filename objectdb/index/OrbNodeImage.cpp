/*
 * Creates leaf images under one byte budget shared by all of them: Make adds an image's entries
 * and header to FBytesHeld, and the destructor takes the same sum off.
 */
#include "objectdb/index/OrbNodeImage.h"

int64_t COrbNodeImage::FBytesHeld = 0;
int64_t COrbNodeImage::FLookupsInPlace = 0;

std::unique_ptr<COrbNodeImage> COrbNodeImage::Make(int32_t classID, int32_t count, uint32_t entrySize) {
  const int64_t size = int64_t(count) * entrySize;
  if (count <= 0 || FBytesHeld + size + int64_t(sizeof(COrbNodeImage)) > kOrbNodeImageBudget) return nullptr;
  std::unique_ptr<COrbNodeImage> image(new COrbNodeImage(int32_t(size)));
  // Counted only after the allocation, so a throwing new leaves the total unchanged.
  FBytesHeld += size + int64_t(sizeof(COrbNodeImage));
  image->classID = classID;
  image->count = int16_t(count);
  image->entrySize = entrySize;
  return image;
}

COrbNodeImage::~COrbNodeImage() { FBytesHeld -= fSize + int64_t(sizeof(COrbNodeImage)); }
