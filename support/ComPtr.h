#pragma once
// CZKComPtr<T>: owns one reference to an interface and releases it when it goes.
#include <cstdlib>

template <class T>
class CZKComPtr {
 public:
  explicit CZKComPtr(T* pointer = nullptr) : pointer_(pointer) {}
  ~CZKComPtr() {
    if (pointer_ != nullptr) pointer_->Release();
  }
  CZKComPtr(const CZKComPtr&) = delete;
  CZKComPtr& operator=(const CZKComPtr&) = delete;

  // Dereferencing an empty holder is a programming error: it ends the process.
  T* operator->() const {
    if (pointer_ == nullptr) std::abort();
    return pointer_;
  }
  T* get() const { return pointer_; }

 private:
  T* pointer_;
};
