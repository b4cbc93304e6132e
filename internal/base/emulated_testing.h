// The tests of a build for another processor run under qemu-user on this
// machine (scripts/cross, which sets OVRIN_EMULATED). The few that need what
// the emulator does not give skip there, each saying why:
//
//   if (base::testing::Emulated()) GTEST_SKIP() << base::testing::kEmulatedSpawn;
#pragma once

#include <cstdlib>

namespace ovrin::base::testing {

// True when the tests run under the emulator.
inline bool Emulated() {
  const char* e = std::getenv("OVRIN_EMULATED");
  return e != nullptr && *e != '\0' && *e != '0';
}

// qemu-user runs the child of posix_spawn as a fork, not as a vfork that
// shares its memory: a program that cannot be executed is not reported as
// the start's error but as a child that ends with status 127.
inline constexpr const char* kEmulatedSpawn =
    "under qemu-user a failed exec is not reported by posix_spawn (its child is a fork)";

}  // namespace ovrin::base::testing
