#include "internal/base/platform.h"

namespace ovrin::base {

namespace {

#if defined(__APPLE__)
constexpr const char* kOS = "darwin";
#elif defined(__linux__)
constexpr const char* kOS = "linux";
#else
#error "unsupported operating system"
#endif

#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__) || defined(__arm64__)
constexpr const char* kArch = "arm64";
#else
#error "unsupported processor"
#endif

}  // namespace

std::string Platform() { return std::string(kOS) + "/" + kArch; }

}  // namespace ovrin::base
