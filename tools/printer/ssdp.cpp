/*
 * Two UDP helpers for discovery tests, each with a socket read by a thread of its own through
 * readLoop. SsdpAnnouncer joins the search group, records searches and answers them from a second
 * socket, which Announce uses as well; PortSharer just counts what reaches its port. If the
 * reading socket cannot be set up, fd_ stays -1 and no thread starts.
 */
#include "tools/printer/ssdp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/bambu/sock.h"

namespace ovrin::printer {

using bambu::ipv4;

namespace {

// Reads datagrams until stop, handing each to fn.
template <class F>
void readLoop(int fd, const base::Signal& stop, F fn) {
  // The 20 ms poll bounds how long a destructor waits for the thread to see stop. A datagram
  // longer than 4096 bytes is cut to that size.
  char buf[4096];
  while (!stop.IsClosed()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n >= 0) fn(std::string(buf, size_t(n)), from);
  }
}

}  // namespace

SsdpAnnouncer::SsdpAnnouncer(std::string group, int searchPort, std::vector<std::string> replies)
    : replies_(std::move(replies)) {
  fd_ = bambu::openSocket(AF_INET, SOCK_DGRAM);
  auto at = ipv4(group, searchPort);
  // The option must be set before bind, or a port already in use could not be shared.
  int one = 1;
  if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || !bambu::joinMulticast(fd_, group.c_str())) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return;
  }
  out_ = bambu::openSocket(AF_INET, SOCK_DGRAM);
  thread_ = std::jthread([this] { serve(); });
}

SsdpAnnouncer::~SsdpAnnouncer() {
  // Stop, join, then close: a descriptor closed while the thread still reads could be reused for
  // something else.
  stop_.Close();
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  if (out_ >= 0) ::close(out_);
}

void SsdpAnnouncer::serve() {
  readLoop(fd_, stop_, [this](const std::string& d, const sockaddr_in& from) {
    // rfind from position 0 is a prefix test, so other traffic to the group is ignored.
    if (d.rfind("M-SEARCH", 0) != 0) return;
    {
      std::lock_guard l(mu_);
      // Recorded before the replies go out, so a searcher that has its answer finds its search in
      // Searches().
      searches_.push_back(d);
    }
    for (auto& r : replies_) ::sendto(out_, r.data(), r.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
  });
}

void SsdpAnnouncer::Announce(const std::vector<Announcement>& all) {
  for (auto& a : all) {
    auto to = ipv4(a.to, a.port);
    ::sendto(out_, a.text.data(), a.text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
}

std::vector<std::string> SsdpAnnouncer::Searches() const {
  std::lock_guard l(mu_);
  return searches_;
}

PortSharer::PortSharer(int port) {
  fd_ = bambu::openSocket(AF_INET, SOCK_DGRAM);
  auto at = ipv4("0.0.0.0", port);
  if (fd_ < 0 || !bambu::reuseAddressAndPort(fd_) || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return;
  }
  // received_ is atomic because the test reads it while this thread counts.
  thread_ = std::jthread([this] { readLoop(fd_, stop_, [this](const std::string&, const sockaddr_in&) { received_++; }); });
}

PortSharer::~PortSharer() {
  stop_.Close();
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace ovrin::printer
