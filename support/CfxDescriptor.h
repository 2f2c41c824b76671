#pragma once
// Owns one file descriptor and closes it when it goes; -1 owns nothing.
#include <unistd.h>

#include <utility>

class CfxDescriptor {
 public:
  explicit CfxDescriptor(int fd) : fd_(fd) {}
  ~CfxDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  CfxDescriptor(const CfxDescriptor&) = delete;
  CfxDescriptor& operator=(const CfxDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now: the close of a written file reports what the disk did.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};
