// FunctionRef: a callable passed down a call without owning it. Base layer.
//
// std::function copies a lambda that captures more than two pointers to the
// heap; a sink handed to the decode of every VIN of a batch would pay for
// that once per VIN. This only refers to the caller's callable, which must
// outlive the call it is passed to (a lambda written in the argument list
// does).
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace tessarik {

template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
             std::is_invocable_r_v<R, F&, Args...>)
  FunctionRef(F&& f)  // NOLINT: implicit, like std::function
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

}  // namespace tessarik
