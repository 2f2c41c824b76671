#pragma once
// The script of the test expert library, shared by the library and the tests:
// per component GUID, what the entry point answers, which interfaces the
// expert offers and what each operation does (answer a code, throw, block until
// the test opens the gate, or run the test's change), and the calls it saw.
// Each loaded copy of the library has its own control; a test reaches it by
// name through the library's handle.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "source/Common/IcfxExpert.h"

namespace expertscript {

// Interfaces a resource expert may offer beyond the first.
enum : uint32_t {
  kSecond = 1,
  kThird = 2,
  kFourth = 4,
  kDowngrade = 8,
  kOffline = 16,
  kFilter = 32,
  kFilter2 = 64,
  kEvery = 127,
};

enum class Action { kAnswer, kThrow, kBlock, kChange };

struct Step {
  Action action = Action::kAnswer;
  HRESULT result = S_OK;
};

struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

struct Component {
  HRESULT entry = S_OK;       // what the entry point answers
  bool givesExpert = true;    // whether it hands an expert out
  uint32_t interfaces = 0;    // resource experts: the mask above
  std::map<std::string, Step> steps;
  std::vector<std::string> calls;                    // operation names in order
  std::vector<std::vector<cfxAttributeID>> lists;    // attribute lists of Check and Commit
  std::vector<uint32_t> numbers;                     // pass, versions: what the call carried
};

inline Component Scripted(HRESULT entry, bool givesExpert = true, uint32_t interfaces = 0) {
  Component c;
  c.entry = entry;
  c.givesExpert = givesExpert;
  c.interfaces = interfaces;
  return c;
}

class Control {
 public:
  // Forgets every script and call, and closes the gate.
  void Reset() {
    const std::lock_guard hold(lock_);
    components_.clear();
    open_ = false;
    change_ = nullptr;
    changes_.clear();
  }
  // Scripts a component (replacing what it had).
  void Script(const GUID& id, const Component& component) {
    const std::lock_guard hold(lock_);
    components_[id] = component;
  }
  void SetStep(const GUID& id, const std::string& operation, Step step) {
    const std::lock_guard hold(lock_);
    components_[id].steps[operation] = step;
  }
  Component Seen(const GUID& id) {
    const std::lock_guard hold(lock_);
    return components_[id];
  }
  int Count(const GUID& id, const std::string& operation) {
    const std::lock_guard hold(lock_);
    const auto& calls = components_[id].calls;
    return static_cast<int>(std::count(calls.begin(), calls.end(), operation));
  }
  void ClearCalls(const GUID& id) {
    const std::lock_guard hold(lock_);
    components_[id].calls.clear();
    components_[id].lists.clear();
    components_[id].numbers.clear();
  }

  // The gate blocked steps wait at: closed until Open; each wait has a deadline.
  void Close() {
    const std::lock_guard hold(lock_);
    open_ = false;
  }
  void Open() {
    {
      const std::lock_guard hold(lock_);
      open_ = true;
    }
    gate_.notify_all();
  }
  int Blocked() const { return blocked_.load(); }

  // The change a kChange step runs, with the object or configuration it got.
  void SetChange(std::function<HRESULT(IUnknown*)> change) {
    const std::lock_guard hold(lock_);
    change_ = std::move(change);
  }
  // The change of one component's kChange steps, in place of the common one.
  void SetChange(const GUID& id, std::function<HRESULT(IUnknown*)> change) {
    const std::lock_guard hold(lock_);
    changes_[id] = std::move(change);
  }

  // For the library: the entry point's script (without the calls seen so far).
  Component Entry(const GUID& id) {
    const std::lock_guard hold(lock_);
    const Component& c = components_[id];
    return Scripted(c.entry, c.givesExpert, c.interfaces);
  }
  // Whether calls are kept (a benchmark keeps none).
  void SetRecording(bool on) { recording_.store(on); }
  // For the library: records the call and does what the step says.
  HRESULT Call(const GUID& id, const char* operation, IUnknown* subject = nullptr,
               const std::vector<cfxAttributeID>* list = nullptr, std::vector<uint32_t> numbers = {}) {
    Step step;
    std::function<HRESULT(IUnknown*)> change;
    if (!recording_.load()) return S_OK;
    {
      const std::lock_guard hold(lock_);
      Component& c = components_[id];
      c.calls.push_back(operation);
      if (list != nullptr) c.lists.push_back(*list);
      c.numbers.insert(c.numbers.end(), numbers.begin(), numbers.end());
      const auto found = c.steps.find(operation);
      if (found != c.steps.end()) step = found->second;
      const auto own = changes_.find(id);
      change = own != changes_.end() ? own->second : change_;
    }
    switch (step.action) {
      case Action::kThrow: throw std::runtime_error(operation);
      case Action::kBlock: {
        std::unique_lock hold(lock_);
        ++blocked_;
        gate_.wait_for(hold, std::chrono::seconds(120), [&] { return open_; });
        --blocked_;
        break;
      }
      case Action::kChange:
        if (change) return change(subject);
        break;
      case Action::kAnswer: break;
    }
    return step.result;
  }

  std::atomic<int> alive{0};

 private:
  std::mutex lock_;
  std::condition_variable gate_;
  bool open_ = false;
  std::atomic<int> blocked_{0};
  std::atomic<bool> recording_{true};
  std::map<GUID, Component, GuidLess> components_;
  std::function<HRESULT(IUnknown*)> change_;
  std::map<GUID, std::function<HRESULT(IUnknown*)>, GuidLess> changes_;
};

// The name under which the library exports its control.
inline constexpr char kControlEntry[] = "cfxtestExpertControl";
using ControlFunction = Control* (*)();

}  // namespace expertscript
