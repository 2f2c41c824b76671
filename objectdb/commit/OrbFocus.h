#pragma once
// A scoped value: remembers which variable to write back to and what to write when
// the scope ends. It can be re-pointed at another variable while the scope runs.

template <class T>
class TOrbFocus {
 public:
  TOrbFocus(T* target, const T& saved) : fTarget(target), fSaved(saved) {}
  ~TOrbFocus() {
    if (fTarget != nullptr) *fTarget = fSaved;
  }
  TOrbFocus(const TOrbFocus&) = delete;
  TOrbFocus& operator=(const TOrbFocus&) = delete;

  void setFocus(T* target) { fTarget = target; }
  void setFocus(T* target, const T& saved) {
    fTarget = target;
    fSaved = saved;
  }

 private:
  T* fTarget;
  T fSaved;
};
