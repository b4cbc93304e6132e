// Errors as values. Every module returns Result<T> (or Result<void>) and never
// throws across its border. An Error carries its text, an optional wrapped
// cause, and for service answers the HTTP status. Distinguished errors (the
// runner's not-connected error, the stop cause) are values compared by identity:
//
//   const Error& NotConnected() { static const Error e("..."); return e; }
//   ...
//   if (Is(err, NotConnected())) forget();
//
//   Result<Config> c = Load();
//   if (!c) return Fail(Wrap(c.error(), path + " is not readable: "));
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace ovrin::base {

// [[nodiscard]]: a call that returns an error is never ignored by accident;
// where ignoring it is right, say so with a (void) cast and a reason.
class [[nodiscard]] Error {
 public:
  // An error with the given text, secrets masked (errtext::Scrub).
  explicit Error(std::string text);
  // As above, wrapping cause (kept for Is and StatusOf).
  Error(std::string text, Error cause);
  // A service error: its text is message, Status() is the HTTP status.
  static Error WithStatus(int status, std::string message);

  const std::string& Text() const { return impl_->text; }
  // The wrapped cause, or nullptr.
  const Error* Cause() const { return impl_->cause ? &*impl_->cause : nullptr; }
  // This error's own HTTP status (0 when none); StatusOf walks the chain.
  int Status() const { return impl_->status; }

  // Same identity: the very same error value (copies share identity).
  bool SameAs(const Error& other) const { return impl_ == other.impl_; }

 private:
  struct Impl {
    std::string text;
    std::shared_ptr<const Error> cause;
    int status = 0;
  };
  std::shared_ptr<const Impl> impl_;
};

// True when err or any error it wraps is target (by identity).
bool Is(const Error& err, const Error& target);

// The first non-zero HTTP status in err's cause chain, or 0.
int StatusOf(const Error& err);

// prefix + cause's text, wrapping cause: Wrap(e, "git: ").
Error Wrap(Error cause, std::string_view prefix);

// A value or an error. The compiler refuses a discarded Result, like a
// discarded Error.
template <class T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using tl::expected<T, Error>::expected;
  Result() = default;
  Result(tl::expected<T, Error> e) : tl::expected<T, Error>(std::move(e)) {}  // NOLINT: a Result is one
};

inline tl::unexpected<Error> Fail(Error err) { return tl::unexpected<Error>(std::move(err)); }
inline tl::unexpected<Error> Fail(std::string text) { return tl::unexpected<Error>(Error(std::move(text))); }

// The success value of Result<void>.
inline Result<void> Ok() { return {}; }

// The error of a Result, or nullptr when it succeeded.
template <class T>
const Error* ErrorOf(const Result<T>& r) {
  return r ? nullptr : &r.error();
}

}  // namespace ovrin::base
