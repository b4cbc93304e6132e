/*
 * Starts a program on a new pseudo-terminal and changes the terminal's size later. forkpty makes
 * the session and the standard streams, and ExecChild runs the program in the child.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <util.h>  // forkpty: the same call, declared elsewhere
#else
#include <pty.h>
#endif

#include <cerrno>

#include "tools/termhost/pty.h"

namespace ovrin::termhost {

Pty OpenPty(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<std::string>& env,
            uint16_t cols, uint16_t rows) {
  if (argv.empty()) {
    errno = EINVAL;
    return {};
  }
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  int fd = -1;
  // The size is set before the program starts, so its first query already sees cols and rows.
  pid_t pid = ::forkpty(&fd, nullptr, nullptr, &ws);
  if (pid < 0) return {};
  if (pid == 0) ExecChild(argv, cwd, env);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return {pid, fd};
}

void ResizePty(int fd, uint16_t cols, uint16_t rows) {
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  ::ioctl(fd, TIOCSWINSZ, &ws);
}

}  // namespace ovrin::termhost
