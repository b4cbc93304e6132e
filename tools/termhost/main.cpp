// termhost: a terminal host program for tests and development, speaking what
// the runner's terminal client speaks. Installed under the name morva-core
// (a link or a copy) where the runner looks for it.
//
//   termhost connect        hands standard input and output over to the server
//                           on MC_SOCKET (starting it when none runs), which
//                           then reads and writes them itself, and waits
//                           until the server lets go of them
//   termhost server stop    stops that server, ending every terminal
//   termhost server         serves MC_SOCKET in the foreground
//
// Test knobs, from the environment: TERMHOST_GENERATION and TERMHOST_FRAMED
// (what the hello answers), TERMHOST_IDLE_MS (how long an idle server stays),
// TERMHOST_LOG (where the server notes what it saw).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tools/termhost/server.h"

namespace {

using ovrin::termhost::ServerOptions;

std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

ServerOptions options() {
  ServerOptions o;
  o.socket = env("MC_SOCKET");
  o.idleMs = std::atoi(env("TERMHOST_IDLE_MS", "3000").c_str());
  o.generation = std::atoi(env("TERMHOST_GENERATION", "1").c_str());
  o.framed = env("TERMHOST_FRAMED", "true") != "false";
  o.log = env("TERMHOST_LOG");
  return o;
}

int dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof addr.sun_path) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  std::strcpy(addr.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Starts a server in a session of its own, detached from this process's
// group (which the runner signals when it ends a connection).
void spawnServer(const ServerOptions& o) {
  pid_t pid = ::fork();
  if (pid != 0) return;
  ::setsid();
  if (::fork() != 0) ::_exit(0);  // the server is nobody's child to wait for
  int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  for (int fd = 3; fd < 1024; ++fd) ::close(fd);
  ::_exit(ovrin::termhost::Serve(o));
}

int dialOrStart(const ServerOptions& o) {
  int fd = dial(o.socket);
  if (fd >= 0) return fd;
  spawnServer(o);
  ::waitpid(-1, nullptr, 0);
  for (int i = 0; i < 500; ++i) {
    if ((fd = dial(o.socket)) >= 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Sends descriptors in and out over the socket, with one byte.
bool handOver(int sock, int in, int out) {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(2 * sizeof(int));
  int fds[2] = {in, out};
  std::memcpy(CMSG_DATA(cm), fds, sizeof fds);
  for (;;) {
    ssize_t w = ::sendmsg(sock, &msg, 0);
    if (w == 1) return true;
    if (w < 0 && errno == EINTR) continue;
    return false;
  }
}

// The server reads and writes the runner's pipes itself, so that the
// runner's bytes do not pass through this process: they are handed over and
// this process waits until the server is done with them (or it is ended).
int connectMode(const ServerOptions& o) {
  int sock = dialOrStart(o);
  if (sock < 0) {
    std::fprintf(stderr, "termhost: no server on %s\n", o.socket.c_str());
    return 1;
  }
  if (!handOver(sock, 0, 1)) {
    std::fprintf(stderr, "termhost: cannot hand the connection to the server: %s\n", std::strerror(errno));
    return 1;
  }
  // The server's copies are now the only ones besides the runner's: its
  // letting go ends the runner's reading.
  int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, 0);
  ::dup2(null, 1);
  ::close(null);
  char byte;
  for (;;) {
    ssize_t r = ::read(sock, &byte, 1);
    if (r < 0 && errno == EINTR) continue;
    return 0;
  }
}

int stopMode(const ServerOptions& o) {
  int sock = dial(o.socket);
  if (sock < 0) {
    ::unlink(o.socket.c_str());  // no server; a socket left behind by one that died
    return 0;
  }
  const char line[] = "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"server.stop\"}\n";
  writeAll(sock, line, sizeof line - 1);
  // The server answers once every terminal has ended, then closes.
  char buf[256];
  pollfd p{sock, POLLIN, 0};
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (::poll(&p, 1, 100) > 0 && ::read(sock, buf, sizeof buf) <= 0) return 0;
  }
  std::fprintf(stderr, "the terminal server did not stop\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  ServerOptions o = options();
  if (o.socket.empty()) {
    std::fprintf(stderr, "termhost: MC_SOCKET is not set\n");
    return 2;
  }
  std::string mode = argc > 1 ? argv[1] : "";
  std::string sub = argc > 2 ? argv[2] : "";
  if (mode == "connect") return connectMode(o);
  if (mode == "server" && sub == "stop") return stopMode(o);
  if (mode == "server" && sub.empty()) return ovrin::termhost::Serve(o);
  std::fprintf(stderr, "usage: termhost connect | server [stop]\n");
  return 2;
}
