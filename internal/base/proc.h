// Child processes: start a program with arguments, working folder and
// environment, in a new process group, with its standard streams as pipes,
// captured, kept as a bounded tail, fed from a text or not connected; wait for
// it (with a time limit), signal its whole group. No descriptor of the runner
// leaks into a child: the child closes everything above standard error.
//
//   auto out = proc::Run(ctx, {.path = "git", .args = {"status"}, .dir = repo,
//                              .stdoutMode = proc::Out::Capture, .stderrMode = proc::Out::Capture});
//   if (!out) ...; if (!out->exit.Ok()) ...
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/sync.h"

namespace ovrin::base::proc {

enum class In { Null, Pipe, Text };
enum class Out { Null, Pipe, Capture, Tail };

struct Spec {
  std::string path;                             // executable; looked up on PATH when it has no "/"
  std::vector<std::string> args;                // arguments after the program name
  std::string dir;                              // working folder; empty: the current one
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; nothing: this process's
  In stdinMode = In::Null;
  std::string stdinText;  // for In::Text (written by a thread of the process, then closed)
  Out stdoutMode = Out::Null;
  Out stderrMode = Out::Null;
  size_t captureLimit = SIZE_MAX;  // Capture keeps at most this many first bytes (and reads on)
  size_t tailLimit = 4000;         // Tail keeps the last this many bytes
  bool newGroup = true;            // a process group of its own, led by the child
  // A session of its own too (the child leads it, and its group): no
  // controlling terminal, so that it can neither read from nor stop on the
  // terminal the runner was started from.
  bool newSession = false;
  // Run: how long a child asked to end (SIGTERM, on cancellation or at the
  // time limit) has before it is killed. git removes its locks on SIGTERM and
  // leaves them behind when killed outright.
  Duration grace = std::chrono::seconds(3);
};

// How a process ended.
struct Exit {
  int code = 0;    // exit status, when it exited
  int signal = 0;  // the signal that ended it, or 0
  bool Ok() const { return code == 0 && signal == 0; }
  // "exit status 2", "signal: killed" (empty when Ok).
  std::string Text() const;
};

class Process {
 public:
  // Starts the program. Errors: the program cannot be found or started, a
  // pipe cannot be made.
  static Result<std::unique_ptr<Process>> Start(Spec spec);

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills the group when the child still runs, waits for it and joins the
  // process's threads.
  ~Process();

  pid_t Pid() const { return pid_; }
  // Write end of standard input (In::Pipe), or -1. Owned by the process.
  int StdinFd() const { return stdin_fd_; }
  // Read end of standard output (Out::Pipe), or -1. Owned by the process.
  int StdoutFd() const { return stdout_fd_; }
  void CloseStdin();
  void CloseStdout();

  // Closed when the child has exited.
  Signal Exited() const { return exited_; }
  // Waits for the exit; nothing when timeout passes first.
  std::optional<Exit> Wait(Duration timeout);
  Exit Wait();

  // Sends sig to the child's process group (to the child alone without a group).
  void SignalGroup(int sig);
  // Ends the child gently: SIGTERM to its group, SIGKILL once grace has
  // passed without its exit (and then to whatever of its group is left), and
  // returns how it ended.
  Exit Stop(Duration grace);
  // Ends the child and whatever of its group outlives it, gently: SIGTERM to
  // the group when a live member is left, then SIGKILL once grace has passed
  // without the group emptying. For the end of a run whose child may have
  // left children behind: a git among them removes its locks on SIGTERM.
  void EndGroup(Duration grace);
  // Sends sig to the group when ctx ends.
  Registration SignalOnDone(const Context& ctx, int sig = SIGKILL);

  // Waits at most timeout for the capture and tail readers to reach the end of
  // their streams (output held open by grandchildren is cut off then). True
  // when they finished.
  bool Drain(Duration timeout);
  // Captured standard output and standard error (Capture or Tail); complete
  // after Drain.
  std::string Stdout() const;
  std::string Stderr() const;
  // True when Capture dropped bytes beyond captureLimit.
  bool StdoutCut() const;

  struct Capture;

 private:
  Process() = default;
  // The waiter thread: reaps the child and records how it ended.
  void reap();
  // A reader thread keeping what fd gives (all of it up to limit, or with
  // tail its last limit bytes); it closes fd at the end.
  std::shared_ptr<Capture> capture(int fd, bool tail, size_t limit);
  // A writer thread writing text to fd, then closing it.
  void feed(int fd, std::string text);
  pid_t pid_ = -1;
  bool group_ = true;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  Signal exited_;
  Signal stop_readers_;
  Mutex mu_;
  std::optional<Exit> exit_ OVRIN_GUARDED_BY(mu_);
  std::shared_ptr<Capture> out_, err_;
  Threads threads_;
};

struct Output {
  Exit exit;
  std::string out;
  std::string err;
  bool outCut = false;
};

// Runs the program to its end. When ctx ends or timeout passes, the group is
// ended with Stop(spec.grace) and the context's error (or DeadlineExceeded)
// is returned; a start failure is returned as is. After the child exits its output streams are
// read for at most drain more.
Result<Output> Run(const Context& ctx, Spec spec, Duration timeout = kForever,
                   Duration drain = std::chrono::seconds(5));

// The absolute path of name on PATH (as Go's exec.LookPath): error
// `exec: "name": executable file not found in $PATH`.
Result<std::string> LookPath(const std::string& name);

// The absolute path of this program's own executable (symbolic links in it
// resolved), or an error when it cannot be found.
Result<std::string> ExecutablePath();

// This process's environment, in order.
std::vector<std::string> Environ();
// The value of a variable ("" when unset).
std::string Getenv(const std::string& name);

// Reads at most n bytes from fd, waiting until data, end of file or stop.
// Returns the byte count, 0 at end of file, -1 when stopped or on an error.
ssize_t ReadFd(int fd, char* buf, size_t n, const Signal& stop);
// Writes all of data (retrying short writes); false on an error.
bool WriteAll(int fd, std::string_view data);

}  // namespace ovrin::base::proc
