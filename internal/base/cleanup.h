// Runs a function when the scope ends, however it ends: the one scope guard
// for undoing a step on every way out (closing what was opened, removing a
// half-written file, putting a setting back).
//
//   int fd = ::open(path, O_RDONLY);
//   base::Cleanup closeIt([fd] { ::close(fd); });
//   ...
//   closeIt.Dismiss();   // keep it after all (it was handed on)
#pragma once

#include <utility>

namespace ovrin::base {

template <class F>
class [[nodiscard]] Cleanup {
 public:
  explicit Cleanup(F fn) : fn_(std::move(fn)) {}
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  ~Cleanup() {
    if (armed_) fn_();
  }
  // The function will not run.
  void Dismiss() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

}  // namespace ovrin::base
