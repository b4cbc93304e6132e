// The terminals of the terminal host: a program on a pseudo-terminal, or,
// for tests that measure what lies beyond the terminal, on a socket pair.
// Either way one descriptor carries the program's input and its output.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ovrin::termhost {

struct Pty {
  pid_t pid = -1;  // the program, leader of a session and process group of its own
  int fd = -1;     // our side, non-blocking and close-on-exec
};

// Runs argv in cwd on a new pseudo-terminal of cols x rows with env added to
// this process's environment. pid -1 on failure (errno set).
Pty OpenPty(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<std::string>& env,
            uint16_t cols, uint16_t rows);
// Sets the terminal's size (the program gets SIGWINCH).
void ResizePty(int fd, uint16_t cols, uint16_t rows);

// As OpenPty, with the program's standard input, output and error one end
// of a stream socket pair instead: its output reaches us as fast as it
// writes, in reads as large as we ask for, and it has no size.
Pty OpenPipe(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<std::string>& env);

// In a child just forked: adds env, changes to cwd and runs argv; never
// returns (exit status 127 when the program cannot be run).
[[noreturn]] void ExecChild(const std::vector<std::string>& argv, const std::string& cwd,
                            const std::vector<std::string>& env);

}  // namespace ovrin::termhost
