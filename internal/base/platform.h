// The platform this runner was built for, and the few system calls that
// differ between macOS and Linux. Module code calls these functions, never
// the system-specific calls behind them: each is implemented once in
// platform_linux.cpp and platform_darwin.cpp (poll_linux.cpp and
// poll_darwin.cpp for the wake descriptor), and the test base_platform_seams
// keeps those calls there.
//
//   machine.Platform = base::Platform();              // "linux/amd64"
//   int fds[2];
//   if (!base::platform::Pipe(fds)) ...               // close-on-exec pipe
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"

struct stat;

namespace ovrin::base {

// The build target's names, from one table.
struct Target {
  const char* os;       // "darwin", "linux"
  const char* arch;     // the service's name of the processor: "amd64", "arm64"
  const char* machine;  // the processor as the system names it: "x86_64", "aarch64"
};
const Target& BuildTarget();

// The build target as os/arch, as the service knows it: "darwin/amd64",
// "darwin/arm64", "linux/amd64" or "linux/arm64".
std::string Platform();

namespace platform {

// Makes a pipe whose two ends are close-on-exec. False with errno set.
bool Pipe(int fds[2]);

// Makes a stream socket (AF_UNIX or AF_INET) that is close-on-exec and, when
// asked, non-blocking; writing to it after the peer left never raises
// SIGPIPE when done with Send. -1 with errno set.
int Socket(int domain, bool nonblocking = false);
// Accepts a connection on a listening socket as a close-on-exec descriptor,
// or -1 with errno set.
int Accept(int listener);
// send(2) that never raises SIGPIPE; as send otherwise.
ssize_t Send(int fd, const void* data, size_t n);
// Makes a connected socket that was opened elsewhere behave as one from
// Socket: close-on-exec, non-blocking when asked, and writing to it never
// raises SIGPIPE. False with errno set.
bool Adopt(int fd, bool nonblocking);

// The absolute path of this program's executable, as the system reports it
// (links not yet resolved), or an error.
Result<std::string> ExecutableFile();

// Makes the child of a spawn close every descriptor from `lowest` up that is
// not one of its standard streams. May add to flags (the spawn attributes').
void CloseFromInChild(posix_spawn_file_actions_t* actions, short* flags, int lowest);

// Makes the child of a spawn the leader of a session of its own (setsid),
// without a controlling terminal, by adding to the spawn attributes' flags.
void NewSessionInChild(short* flags);

// True while a process of the group is alive: members that exited and that
// nobody reaped yet (orphans whose new parent does not reap) do not count.
bool GroupLive(pid_t group);

// A file's modification time from its status.
std::chrono::system_clock::time_point ModTime(const struct stat& st);

// A descriptor that becomes readable once raised and stays so until reset:
// how a blocking poll is woken from another thread. readFd and writeFd may
// be the same descriptor.
struct WakeFd {
  int readFd = -1;
  int writeFd = -1;
};
// False with errno set when it cannot be made.
bool OpenWake(WakeFd& w);
void RaiseWake(const WakeFd& w);
void ResetWake(const WakeFd& w);
void CloseWake(WakeFd& w);

}  // namespace platform

}  // namespace ovrin::base
