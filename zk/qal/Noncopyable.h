#pragma once
// zk::qal::Noncopyable: base of classes whose objects own something that must
// not be duplicated (a platform resource, a singleton's state).

namespace zk::qal {

class Noncopyable {
 protected:
  Noncopyable() = default;
  ~Noncopyable() = default;

 public:
  Noncopyable(const Noncopyable&) = delete;
  Noncopyable& operator=(const Noncopyable&) = delete;
};

}  // namespace zk::qal
