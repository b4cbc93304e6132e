/*
 * Keeps one process per configuration directory with a file lock, and lets later starts talk to
 * the holder over a Unix socket in one-word lines. EnterHome goes through ClaimHome to
 * Instance::Claim: the winner gets an Instance whose thread answers requests, while a losing
 * windowed start sends "show" through AskToShow and turns the reply into an exit status. The claim
 * and the log file then sit in one process-wide home until LeaveHome drops them. Inside Instance,
 * mu_ guards the callback and the quitting flag, answering_ spans the making of a reply, and stop_
 * ends the listener's waits.
 */
#include "menubar/instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/platform.h"
#include "internal/base/poll.h"
#include "internal/base/text.h"

namespace ovrin::menubar {

using namespace std::chrono_literals;

namespace {

// A request and an answer are one short line each.
constexpr size_t kMaxLine = 64;
// How long the running side waits for a request's line.
constexpr base::Duration kRequestWait = 2s;

bool address(const std::string& path, sockaddr_un& addr) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  // The >= keeps a byte for the terminating zero: with a sun_path of 108 bytes, a path of 107 fits
  // and one of 108 is refused.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Reads one line (without its line feed) before the deadline; nothing on
// time out, end or error.
std::optional<std::string> readLine(int fd, base::Clock::time_point deadline, const base::Signal& stop) {
  std::string got;
  for (;;) {
    if (auto nl = got.find('\n'); nl != std::string::npos) return got.substr(0, nl);
    // Checked before each read, so a peer that sends no line feed is dropped once more than 64
    // bytes are held; got never grows past 128. Bytes after the first line feed are discarded.
    if (got.size() > kMaxLine) return std::nullopt;
    auto ready = base::Poll(fd, POLLIN, stop, deadline);
    if (!ready) return std::nullopt;
    char buf[kMaxLine];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    got.append(buf, size_t(n));
  }
}

bool sendLine(int fd, const std::string& line, base::Clock::time_point deadline, const base::Signal& stop) {
  std::string_view left = line;
  while (!left.empty()) {
    ssize_t n = base::platform::Send(fd, left.data(), left.size());
    if (n > 0) {
      left.remove_prefix(size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    // Reached when the send would block. The deadline is absolute, so a peer that drains slowly
    // cannot stretch the total wait.
    if (!base::Poll(fd, POLLOUT, stop, deadline)) return false;
  }
  return true;
}

}  // namespace

base::Result<std::unique_ptr<Instance>> Instance::Claim(const std::string& dir) {
  auto lock = base::fs::FileLock::Open(dir + "/instance.lock");
  if (!lock) return base::Fail(lock.error());
  auto held = lock->TryLock();
  if (!held) return base::Fail(held.error());
  // A null pointer without an error means another process holds the lock; ClaimHome tells the two
  // apart.
  if (!*held) return std::unique_ptr<Instance>();
  // The lock is ours, so a socket left there is a dead one's.
  std::string path = dir + "/instance.sock";
  (void)::unlink(path.c_str());
  sockaddr_un addr;
  int fd = -1;
  if (address(path, addr)) {
    fd = base::platform::Socket(AF_UNIX, true);
    // The mode is set before listen, so no connection is accepted while the socket still has its
    // default permissions. A failure here does not fail the claim: the lock alone keeps later
    // starts out, and they get Silent.
    if (fd >= 0 && (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
                    ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0)) {
      base::Logf("a later start cannot reach this one: {}", base::fs::PathError("listen on", path, errno).Text());
      ::close(fd);
      fd = -1;
    }
  }
  return std::unique_ptr<Instance>(new Instance(std::move(*lock), fd >= 0 ? path : "", fd));
}

Instance::Instance(base::fs::FileLock lock, std::string socket, int listener)
    : lock_(std::move(lock)), socket_(std::move(socket)), listener_(listener) {
  // Started in the body, once the members that serve() uses are initialised. Without a listener
  // there is no thread.
  if (listener_ >= 0) thread_ = std::jthread([this] { serve(); });
}

Instance::~Instance() {
  // The order matters. Closing stop_ wakes the thread's polls, and the join comes before the close
  // so that it never polls a closed descriptor. The socket is unlinked while lock_ is still held,
  // since members are destroyed after this body; otherwise the next holder's new socket could be
  // removed.
  stop_.Close();
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
  if (!socket_.empty()) (void)::unlink(socket_.c_str());
}

void Instance::OnShow(std::function<bool()> show) {
  base::MutexLock l(mu_);
  show_ = std::move(show);
}

void Instance::Quitting() {
  {
    // mu_ is released before answering_ is taken, because answer() locks them in the opposite
    // order and holding both here could deadlock.
    base::MutexLock l(mu_);
    quitting_ = true;
    show_ = nullptr;
  }
  // A request being answered may still be calling the old callback.
  base::MutexLock wait(answering_);
}

void Instance::serve() {
  while (base::Poll(listener_, POLLIN, stop_)) {
    int fd = base::platform::Accept(listener_);
    if (fd < 0) continue;
    // One request at a time: they are rare, and each is bounded in time.
    answer(fd);
    ::close(fd);
  }
}

void Instance::answer(int fd) {
  auto deadline = base::Clock::now() + kRequestWait;
  if (!base::platform::Adopt(fd, true)) return;
  auto line = readLine(fd, deadline, stop_);
  // Any other line, or none in time, closes the connection without a reply, which AskToShow
  // reports as Silent.
  if (!line || *line != "show") return;
  std::string reply;
  {
    // Taken before quitting_ is read: either this request sees the flag, or Quitting waits until
    // the callback has returned. It is released before the reply is sent, so a slow peer does not
    // delay Quitting.
    base::MutexLock busy(answering_);
    std::function<bool()> show;
    bool quitting;
    {
      base::MutexLock l(mu_);
      // Copied so that the callback runs without mu_, leaving OnShow free to proceed meanwhile.
      show = show_;
      quitting = quitting_;
    }
    reply = quitting ? "quitting" : !show ? "starting" : show() ? "shown" : "headless";
  }
  base::Log(reply == "shown" ? "started again for the same configuration: showing the panel"
                             : "started again for the same configuration: that start ends");
  (void)sendLine(fd, reply + "\n", base::Clock::now() + kRequestWait, stop_);
}

Other AskToShow(const std::string& dir, base::Duration limit) {
  sockaddr_un addr;
  if (!address(dir + "/instance.sock", addr)) return Other::Silent;
  // One deadline covers the connection attempts, the request and the reply together.
  auto deadline = base::Clock::now() + limit;
  base::Signal never;
  // The one holding the lock may still be about to listen.
  for (;;) {
    int fd = base::platform::Socket(AF_UNIX, true);
    if (fd < 0) return Other::Silent;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      std::optional<std::string> reply;
      if (sendLine(fd, "show\n", deadline, never)) reply = readLine(fd, deadline, never);
      ::close(fd);
      // Once connected there is no second try: a lost or unknown reply counts as Silent.
      if (!reply) return Other::Silent;
      if (*reply == "shown") return Other::Shown;
      if (*reply == "headless") return Other::Headless;
      if (*reply == "starting") return Other::Starting;
      if (*reply == "quitting") return Other::Quitting;
      return Other::Silent;
    }
    ::close(fd);
    // Gives up when another pause would pass the deadline. With a limit of 100 ms, the first
    // failure at 0 ms pauses and the second, just after 50 ms, returns Silent. The Poll below has
    // no descriptor and serves as the pause.
    if (base::Clock::now() + 50ms > deadline) return Other::Silent;
    (void)base::Poll(-1, 0, never, base::Clock::now() + 50ms);
  }
}

Claimed ClaimHome(const std::string& dir, Start start) {
  auto mine = Instance::Claim(dir);
  if (!mine) {
    // Without the lock nothing tells two starts apart; run as before, with
    // the runner loop's own lock between them.
    base::Logf("whether Ovrin Runner already runs here is not known: {}", mine.error().Text());
    // Neither an instance nor an exit status: the start goes on, and HomeInstance() stays null.
    return {};
  }
  if (*mine) return Claimed{std::move(*mine), std::nullopt};
  if (start == Start::Headless) {
    base::Logf("Ovrin Runner already runs with the configuration in {}; this one does not start", dir);
    return Claimed{nullptr, 1};
  }
  // Status 0 means the running application shows its panel or is still starting; the other answers
  // end this start with 1.
  switch (AskToShow(dir, 5s)) {
    case Other::Shown: base::Log("Ovrin Runner already runs here; its panel is shown"); return Claimed{nullptr, 0};
    case Other::Starting:
      base::Log("Ovrin Runner is already starting here; this start ends");
      return Claimed{nullptr, 0};
    case Other::Headless:
      base::Logf(
          "Ovrin Runner already runs without a window with the configuration in {}; stop it to start "
          "it with one",
          dir);
      return Claimed{nullptr, 1};
    case Other::Quitting:
      base::Log("Ovrin Runner is quitting here; start it again once it has ended");
      return Claimed{nullptr, 1};
    case Other::Silent: break;
  }
  base::Logf("Ovrin Runner already runs with the configuration in {}, but did not answer; this one does not start",
             dir);
  return Claimed{nullptr, 1};
}

}  // namespace ovrin::menubar

namespace ovrin::menubar {

namespace {
struct home {
  std::unique_ptr<Instance> instance;
  std::unique_ptr<base::LogFile> log;
};
// Never destroyed at exit (the log it tees into may be gone by then):
// LeaveHome ends it.
home& theHome() {
  static home* h = new home;
  return *h;
}
}  // namespace

std::string LogPath(const std::string& dir) { return dir + "/ovrin-runner.log"; }

void EnterHome(const std::string& dir, Start start) {
  auto claim = ClaimHome(dir, start);
  // Leaves before the log file is opened, so a refused start does not write into the running
  // application's file.
  if (claim.exit) std::exit(*claim.exit);
  home& h = theHome();
  h.instance = std::move(claim.instance);
  auto file = base::LogFile::Open(LogPath(dir));
  if (!file) {
    // Not fatal: the claim stands and h.log stays null.
    base::Logf("the log is not kept in a file: {}", file.error().Text());
    return;
  }
  h.log = std::move(*file);
  h.log->Install();
}

Instance* HomeInstance() { return theHome().instance.get(); }

void LeaveHome() {
  home& h = theHome();
  // The file is closed before the lock is released, so the next holder does not open it while this
  // process still has it. Pointers from HomeInstance() are invalid afterwards.
  h.log.reset();
  h.instance.reset();
}

}  // namespace ovrin::menubar
