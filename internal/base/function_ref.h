// FunctionRef: a non-owning reference to a callable, for parameters that are
// called during the call and not kept. Unlike std::function it never
// allocates and costs one indirect call, which matters where a callback runs
// per JSON member or per attempt.
//
//   void Each(std::string_view text, FunctionRef<bool(std::string_view)> f);
//   Each(text, [&](std::string_view part) { return part != "stop"; });
//
// The referenced callable must outlive the FunctionRef: pass it as a
// parameter, never store it.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace ovrin::base {

template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>)
      FunctionRef(F&& f)
  noexcept  // NOLINT(google-explicit-constructor): used like a function parameter
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))), call_([](void* obj, Args... args) -> R {
          auto& fn = *static_cast<std::add_pointer_t<F>>(obj);
          if constexpr (std::is_void_v<R>) {
            fn(std::forward<Args>(args)...);
          } else {
            return fn(std::forward<Args>(args)...);
          }
        }) {}

  R operator()(Args... args) const { return call_(obj_, std::forward<Args>(args)...); }

 private:
  void* obj_;
  R (*call_)(void*, Args...);
};

}  // namespace ovrin::base
