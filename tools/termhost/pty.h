// Pseudo-terminals for the terminal host: the one platform-specific piece.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ovrin::termhost {

struct Pty {
  pid_t pid = -1;  // the program, leader of a session and process group of its own
  int fd = -1;     // the controlling side, non-blocking and close-on-exec
};

// Runs argv in cwd on a new pseudo-terminal of cols x rows with env added to
// this process's environment. pid -1 on failure (errno set).
Pty OpenPty(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<std::string>& env,
            uint16_t cols, uint16_t rows);
// Sets the terminal's size (the program gets SIGWINCH).
void ResizePty(int fd, uint16_t cols, uint16_t rows);

}  // namespace ovrin::termhost
