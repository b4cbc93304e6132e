// The platform this runner was built for, as the service knows it: the
// operating system and processor of the build target, "darwin/amd64",
// "darwin/arm64", "linux/amd64" or "linux/arm64".
//
//   machine.Platform = base::Platform();
#pragma once

#include <string>

namespace ovrin::base {

// The build target as os/arch.
std::string Platform();

}  // namespace ovrin::base
