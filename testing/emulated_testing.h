// The tests of a build for another processor run under qemu-user on this
// machine (scripts/cross, which sets OVRIN_EMULATED). The few that need what
// the emulator does not give skip there, each saying why:
//
//   if (test::Emulated()) GTEST_SKIP() << test::kEmulatedSpawn;
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace ovrin::test {

// True when the tests run under the emulator.
inline bool Emulated() {
  const char* e = std::getenv("OVRIN_EMULATED");
  return e != nullptr && *e != '\0' && *e != '0';
}

// The emulator's settings in this process's environment (see
// cmake/arm64-linux.cmake), for a test that gives a program an environment of
// its own: the programs that one starts then run under the same settings.
// Empty when not emulated.
inline std::vector<std::string> EmulatorEnv() {
  std::vector<std::string> env;
  for (const char* name : {"OVRIN_EMULATED", "QEMU_LD_PREFIX", "G_SLICE"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

// qemu-user runs the child of posix_spawn as a fork, not as a vfork that
// shares its memory: a program that cannot be executed is not reported as
// the start's error but as a child that ends with status 127.
inline constexpr const char* kEmulatedSpawn =
    "under qemu-user a failed exec is not reported by posix_spawn (its child is a fork)";

}  // namespace ovrin::test
