#include "internal/base/platform.h"

namespace ovrin::base {

const Target& BuildTarget() {
  static const Target t {
#if defined(__APPLE__)
    "darwin",
#elif defined(__linux__)
    "linux",
#else
#error "unsupported operating system"
#endif
#if defined(__x86_64__)
        "amd64", "x86_64",
#elif defined(__aarch64__) || defined(__arm64__)
        "arm64", "aarch64",
#else
#error "unsupported processor"
#endif
  };
  return t;
}

std::string Platform() {
  const Target& t = BuildTarget();
  return std::string(t.os) + "/" + t.arch;
}

}  // namespace ovrin::base
