#include "internal/base/proc.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "internal/base/mutex.h"
#include "internal/base/platform.h"
#include "internal/base/poll.h"
#include "internal/base/text.h"

extern char** environ;

namespace ovrin::base::proc {

namespace {

// Writing to a pipe whose reader is gone raises SIGPIPE, which by default ends the whole process.
// Once it is ignored, the write fails with EPIPE instead and the caller sees an ordinary error.
void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    // The -1 makes a repeated call do nothing, as when the destructor follows CloseStdin. Without
    // it the second close could hit an unrelated file that was given the same number.
    fd = -1;
  }
}

// Waits until fd is ready for events or stop closes; false when stopped.
bool waitFd(int fd, short events, const Signal& stop) { return Poll(fd, events, stop).has_value(); }

}  // namespace

std::string Exit::Text() const {
  // The signal is looked at first because a killed child has no exit status and its code stays 0.
  // SIGKILL's name "Killed" becomes "signal: killed".
  if (signal != 0) {
    std::string name = ::strsignal(signal);
    if (!name.empty()) name[0] = char(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  if (code != 0) return fmt::format("exit status {}", code);
  return "";
}

ssize_t ReadFd(int fd, char* buf, size_t n, const Signal& stop) {
  for (;;) {
    // The wait happens in Poll and not in read, so that closing stop can end it.
    if (!waitFd(fd, POLLIN, stop)) return -1;
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return r;
    // A read that was interrupted or found nothing after all goes back to waiting, where stop is
    // seen again.
    if (errno == EINTR || errno == EAGAIN) continue;
    return -1;
  }
}

// There is no stop signal here: on a blocking descriptor a full pipe holds the caller inside write
// until the reader takes something. On a non-blocking one EAGAIN counts as an error, and part of
// data may already have been written.
bool WriteAll(int fd, std::string_view data) {
  ignoreSigpipe();
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(size_t(w));
  }
  return true;
}

Result<std::string> ExecutablePath() { return platform::ExecutableFile(); }

std::vector<std::string> Environ() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

std::string Getenv(const std::string& name) {
  const char* v = ::getenv(name.c_str());
  return v ? v : "";
}

Result<std::string> LookPath(const std::string& name) {
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
  };
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return name;
    return Fail(fmt::format("exec: {}: no such executable file", Quote(name)));
  }
  for (const auto& dir : Split(Getenv("PATH"), ':')) {
    std::string d = dir.empty() ? "." : dir;
    std::string p = d + "/" + name;
    if (executable(p)) {
      if (p[0] != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd)) p = std::string(cwd) + "/" + p;
      }
      return p;
    }
  }
  return Fail(fmt::format("exec: {}: executable file not found in $PATH", Quote(name)));
}

struct Process::Capture {
  Mutex mu;
  std::string data OVRIN_GUARDED_BY(mu);
  size_t limit = SIZE_MAX;  // limit and tail are set before the reader starts
  bool tail = false;
  bool cut OVRIN_GUARDED_BY(mu) = false;
  Signal done;

  void add(const char* p, size_t n) OVRIN_EXCLUDES(mu) {
    MutexLock l(mu);
    if (tail) {
      data.append(p, n);
      if (data.size() > limit) data.erase(0, data.size() - limit);
      return;
    }
    size_t room = limit > data.size() ? limit - data.size() : 0;
    if (n > room) {
      cut = true;
      n = room;
    }
    data.append(p, n);
  }
  std::string get() OVRIN_EXCLUDES(mu) {
    MutexLock l(mu);
    return data;
  }
};

namespace {

// The pipes of a child's standard streams, as the spec asks for them; what
// is still open when the set goes is closed.
struct childPipes {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  childPipes() = default;
  childPipes(const childPipes&) = delete;
  childPipes& operator=(const childPipes&) = delete;
  ~childPipes() {
    for (int* p : {in, out, err}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  }
  Result<void> open(const Spec& spec) {
    if ((spec.stdinMode != In::Null && !platform::Pipe(in)) || (spec.stdoutMode != Out::Null && !platform::Pipe(out)) ||
        (spec.stderrMode != Out::Null && !platform::Pipe(err))) {
      return Fail(std::string("pipe: ") + std::strerror(errno));
    }
    return Ok();
  }
  // The child's ends, once it has them.
  void closeChildEnds() {
    closeFd(in[0]);
    closeFd(out[1]);
    closeFd(err[1]);
  }
};

// Gives the child a standard stream: /dev/null, or its end of a pipe.
void childStream(posix_spawn_file_actions_t* fa, int fd, bool null, int pipeEnd, int openFlags) {
  if (null) {
    posix_spawn_file_actions_addopen(fa, fd, "/dev/null", openFlags, 0);
  } else {
    posix_spawn_file_actions_adddup2(fa, pipeEnd, fd);
  }
}

// Starts the child at path with the spec's streams, folder, group and
// environment, its signals at their defaults and unblocked and no other
// descriptor open. Its pid, or the error as Go's exec reports it.
Result<pid_t> spawnChild(const Spec& spec, const std::string& path, const childPipes& pipes) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  childStream(&fa, 0, spec.stdinMode == In::Null, pipes.in[0], O_RDONLY);
  childStream(&fa, 1, spec.stdoutMode == Out::Null, pipes.out[1], O_WRONLY);
  childStream(&fa, 2, spec.stderrMode == Out::Null, pipes.err[1], O_WRONLY);
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.dir.c_str());
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  platform::CloseFromInChild(&fa, &flags, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (spec.newSession) {
    // The session's leader leads its own group as well (and may not be
    // moved into one).
    platform::NewSessionInChild(&flags);
  } else if (spec.newGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<std::string> envList = spec.env ? *spec.env : Environ();
  std::vector<std::string> argList = {spec.path};
  argList.insert(argList.end(), spec.args.begin(), spec.args.end());
  auto cStrings = [](std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  };
  auto envp = cStrings(envList), argv = cStrings(argList);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc == 0) return pid;
  if (rc == ENOENT && !spec.dir.empty()) {
    struct stat st {};
    if (::stat(spec.dir.c_str(), &st) != 0) return Fail(fmt::format("chdir {}: no such file or directory", spec.dir));
  }
  std::string why = std::strerror(rc);
  if (!why.empty()) why[0] = char(std::tolower(static_cast<unsigned char>(why[0])));
  return Fail(fmt::format("fork/exec {}: {}", path, why));
}

}  // namespace

Result<std::unique_ptr<Process>> Process::Start(Spec spec) {
  ignoreSigpipe();
  // Standard error is not offered as a pipe: Out::Pipe discards it like
  // Out::Null rather than leave the child a pipe nobody reads (or, closed, one
  // that kills it with SIGPIPE).
  if (spec.stderrMode == Out::Pipe) spec.stderrMode = Out::Null;
  std::string path = spec.path;
  if (path.find('/') == std::string::npos) {
    auto found = LookPath(path);
    if (!found) return Fail(found.error());
    path = *found;
  }
  childPipes pipes;
  if (auto opened = pipes.open(spec); !opened) return Fail(opened.error());
  auto pid = spawnChild(spec, path, pipes);
  if (!pid) return Fail(pid.error());
  pipes.closeChildEnds();

  std::unique_ptr<Process> p(new Process());
  p->pid_ = *pid;
  p->group_ = spec.newGroup || spec.newSession;
  p->threads_.Go([self = p.get()] { self->reap(); });
  if (spec.stdinMode == In::Pipe) p->stdin_fd_ = std::exchange(pipes.in[1], -1);
  if (spec.stdinMode == In::Text) p->feed(std::exchange(pipes.in[1], -1), std::move(spec.stdinText));
  if (spec.stdoutMode == Out::Pipe) p->stdout_fd_ = std::exchange(pipes.out[0], -1);
  auto limit = [&](Out mode) { return mode == Out::Tail ? spec.tailLimit : spec.captureLimit; };
  if (spec.stdoutMode == Out::Capture || spec.stdoutMode == Out::Tail) {
    p->out_ = p->capture(std::exchange(pipes.out[0], -1), spec.stdoutMode == Out::Tail, limit(spec.stdoutMode));
  }
  if (spec.stderrMode == Out::Capture || spec.stderrMode == Out::Tail) {
    p->err_ = p->capture(std::exchange(pipes.err[0], -1), spec.stderrMode == Out::Tail, limit(spec.stderrMode));
  }
  return p;
}

void Process::reap() {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  Exit e;
  if (r == pid_) {
    if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  } else {
    e.code = -1;
  }
  {
    MutexLock l(mu_);
    exit_ = e;
  }
  exited_.Close();
}

std::shared_ptr<Process::Capture> Process::capture(int fd, bool tail, size_t limit) {
  auto c = std::make_shared<Capture>();
  c->tail = tail;
  c->limit = limit;
  threads_.Go([c, fd, stop = stop_readers_] {
    std::string buf(65536, '\0');
    for (;;) {
      ssize_t n = ReadFd(fd, buf.data(), buf.size(), stop);
      if (n <= 0) break;
      c->add(buf.data(), size_t(n));
    }
    ::close(fd);
    c->done.Close();
  });
  return c;
}

void Process::feed(int fd, std::string text) {
  threads_.Go([fd, text = std::move(text), stop = stop_readers_] {
    std::string_view left = text;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    while (!left.empty() && waitFd(fd, POLLOUT, stop)) {
      ssize_t w = ::write(fd, left.data(), left.size());
      if (w < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      left.remove_prefix(size_t(w));
    }
    ::close(fd);
  });
}

Process::~Process() {
  // Only a child that still runs has its group killed here. Members left by a child that already
  // exited get no signal, so a caller who wants them gone uses EndGroup first.
  if (!exited_.IsClosed()) SignalGroup(SIGKILL);
  exited_.Wait();
  // Other processes may still hold the output pipes open, so the readers might never reach end of
  // file; without this the join below could hang.
  stop_readers_.Close();
  closeFd(stdin_fd_);
  closeFd(stdout_fd_);
  threads_.Wait();
}

void Process::CloseStdin() { closeFd(stdin_fd_); }
void Process::CloseStdout() { closeFd(stdout_fd_); }

std::optional<Exit> Process::Wait(Duration timeout) {
  if (!exited_.Wait(timeout)) return std::nullopt;
  MutexLock l(mu_);
  return exit_;
}

Exit Process::Wait() { return *Wait(kForever); }

void Process::SignalGroup(int sig) {
  // The guard matters for kill: a pid_ of -1 would be negated to process 1, and 0 would mean the
  // caller's own group.
  if (pid_ <= 0) return;
  // A group is signalled even after its leader has exited, as others may remain in it. A lone
  // child is not, because once reaped its pid may belong to another process.
  if (group_) {
    ::kill(-pid_, sig);
  } else if (!exited_.IsClosed()) {
    ::kill(pid_, sig);
  }
}

Exit Process::Stop(Duration grace) {
  if (!exited_.IsClosed()) {
    SignalGroup(SIGTERM);
    exited_.Wait(grace);
  }
  SignalGroup(SIGKILL);  // the child, when it did not go, and what it left of its group
  return Wait();
}

void Process::EndGroup(Duration grace) {
  if (pid_ <= 0) return;
  if (!group_) {
    Stop(grace);
    return;
  }
  auto left = [this] { return platform::GroupLive(pid_); };
  if (!left()) {
    SignalGroup(SIGKILL);  // nothing live is left; this catches what the look may have missed
    return;
  }
  const auto until = Clock::now() + grace;
  SignalGroup(SIGTERM);
  exited_.Wait(grace);
  // The others cannot be waited for: look again every few milliseconds.
  Signal never;
  while (left() && Clock::now() < until)
    never.Wait(std::min<Duration>(std::chrono::milliseconds(10), until - Clock::now()));
  SignalGroup(SIGKILL);
}

// The callback keeps a bare this, so it must not be able to run once the Process is destroyed.
Registration Process::SignalOnDone(const Context& ctx, int sig) {
  return ctx.OnDone([this, sig] { SignalGroup(sig); });
}

bool Process::Drain(Duration timeout) {
  auto deadline = Clock::now() + (timeout == kForever ? std::chrono::hours(24 * 365) : timeout);
  bool ok = true;
  for (auto* c : {out_.get(), err_.get()}) {
    // Both streams share one deadline: with 5 seconds, if standard output takes 3, standard error
    // has 2 left.
    if (c && !c->done.Wait(std::max(Duration::zero(), Duration(deadline - Clock::now())))) ok = false;
  }
  if (!ok) stop_readers_.Close();
  for (auto* c : {out_.get(), err_.get()}) {
    // After the stop each reader still has to finish its last add; waiting here means the captured
    // text no longer changes once Drain returns.
    if (c) c->done.Wait();
  }
  return ok;
}

std::string Process::Stdout() const { return out_ ? out_->get() : ""; }
std::string Process::Stderr() const { return err_ ? err_->get() : ""; }
bool Process::StdoutCut() const {
  if (!out_) return false;
  MutexLock l(out_->mu);
  return out_->cut;
}

Result<Output> Run(const Context& ctx, Spec spec, Duration timeout, Duration drain) {
  const Duration grace = spec.grace;
  auto started = Process::Start(std::move(spec));
  if (!started) return Fail(started.error());
  auto& p = **started;
  auto [limited, cancel] = WithTimeout(ctx, timeout);
  if (WaitFirst({On(p.Exited()), On(limited)}) != 0) {
    p.Stop(grace);
    p.Drain(Duration::zero());
    return Fail(limited.Err().value_or(Canceled()));
  }
  cancel();
  Output o;
  o.exit = p.Wait();
  p.Drain(drain);
  o.out = p.Stdout();
  o.err = p.Stderr();
  o.outCut = p.StdoutCut();
  return o;
}

}  // namespace ovrin::base::proc
