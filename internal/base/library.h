// Loads the program's own modules (shared libraries it ships beside itself)
// by path and finds their C entry points. A module stays loaded for the rest
// of the process: threads and handlers it made may outlive its entry point.
//
//   auto app = base::Library::Open(dir + "/libovrin-runner-app.so");
//   if (!app) ... app.error().Text() names the file and the loader's reason
//   auto main = app->Find<int(int, char**)>("ovrin_app_main");
#pragma once

#include <string>

#include "internal/base/error.h"

namespace ovrin::base {

class Library {
 public:
  // Loads the file, binding every symbol at once, so that a missing library
  // or symbol is an error here rather than a crash later. Error: the path and
  // the loader's reason.
  static Result<Library> Open(const std::string& path);

  // The function of that name, or nullptr when the module has none.
  template <typename F>
  F* Find(const char* name) const {
    return reinterpret_cast<F*>(find(name));
  }

  const std::string& Path() const { return path_; }

 private:
  Library(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  void* find(const char* name) const;

  void* handle_;
  std::string path_;
};

}  // namespace ovrin::base
