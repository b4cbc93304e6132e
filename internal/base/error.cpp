#include "internal/base/error.h"

#include "internal/base/errtext.h"

namespace ovrin::base {

// Every error text may end up in a log line, on the panel or in an outcome:
// secrets are masked once, here.
Error::Error(std::string text) : impl_(std::make_shared<Impl>(Impl{errtext::Scrub(text), nullptr, 0})) {}

Error::Error(std::string text, Error cause)
    : impl_(std::make_shared<Impl>(Impl{errtext::Scrub(text), std::make_shared<const Error>(std::move(cause)), 0})) {}

Error Error::WithStatus(int status, std::string message) {
  Error e(std::move(message));
  e.impl_ = std::make_shared<Impl>(Impl{e.impl_->text, nullptr, status});
  return e;
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

int StatusOf(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Status() != 0) return e->Status();
  }
  return 0;
}

Error Wrap(Error cause, std::string_view prefix) {
  std::string text(prefix);
  text += cause.Text();
  return Error(std::move(text), std::move(cause));
}

}  // namespace ovrin::base
