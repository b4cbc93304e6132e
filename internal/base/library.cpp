#include "internal/base/library.h"

#include <dlfcn.h>

namespace ovrin::base {

Result<Library> Library::Open(const std::string& path) {
  // Local: the module's symbols serve only the modules that link it.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // The loader names the module itself when it cannot read it, and only
    // the missing piece when one of its libraries or symbols is missing.
    const char* error = ::dlerror();
    std::string why = error ? error : "cannot be loaded";
    return Fail(why.compare(0, path.size(), path) == 0 ? why : path + ": " + why);
  }
  return Library(handle, path);
}

void* Library::find(const char* name) const { return ::dlsym(handle_, name); }

}  // namespace ovrin::base
