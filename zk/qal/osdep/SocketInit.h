#pragma once
// zk::qal::osdep::SocketInit marks where a platform would start and stop its
// socket layer: code that needs sockets owns one. On this platform the socket
// layer needs no start-up, so it does nothing.
#include "zk/qal/Noncopyable.h"

namespace zk::qal::osdep {

class SocketInit : public Noncopyable {
 public:
  SocketInit() = default;
  virtual ~SocketInit() = default;
};

}  // namespace zk::qal::osdep
