/*
 * Finds printers by listening on up to three UDP sockets at once until the context ends. Discover
 * gives each socket its own reader, which hands every datagram it receives to parseAnnouncement;
 * that checks the first line, reads the fields through headers and looks the model up with
 * ModelOf. The readers share one map keyed by serial, guarded by a mutex, so a printer heard
 * several times appears once. A pipe written when the context ends wakes all readers, and the map
 * is read only after they have finished.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "internal/bambu/bambu.h"
#include "internal/bambu/sock.h"
#include "internal/base/sync.h"
#include "internal/base/text.h"

namespace ovrin::bambu {

using base::Clock;

namespace {

// Bytes of a datagram beyond this size are cut off by recvfrom, so parsing sees only the first
// 4096.
constexpr size_t kDatagram = 4096;

// The header lines after the first line, in MIME form: names compared
// ignoring case, continuation lines folded, the first value of a name kept.
// Reading stops at the empty line or at the first malformed line.
std::map<std::string, std::string> headers(std::string_view rest) {
  // Example: "NT: a", " b", "nt: c" gives {"nt": "a b"}. The folded line extends the first value,
  // and the repeated name changes nothing.
  std::map<std::string, std::string> h;
  std::string lastName;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Removing the CR here lets lines end in CRLF or a bare LF, and lets the next check recognise
    // the empty line that ends the headers.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') {
      // lastName is empty before the first header and after a repeated one, so a continuation line
      // there has no value to extend.
      if (lastName.empty()) continue;
      auto& v = h[lastName];
      std::string_view more = base::TrimSpace(line);
      if (!more.empty()) v += (v.empty() ? "" : " ") + std::string(more);
      continue;
    }
    size_t colon = line.find(':');
    // Leaving the loop keeps the headers read so far; a malformed line does not discard them.
    if (colon == std::string_view::npos || colon == 0) break;
    std::string name = base::ToLowerASCII(base::TrimSpace(line.substr(0, colon)));
    if (name.empty() || name.find_first_of(" \t") != std::string::npos) break;
    std::string value(base::TrimSpace(line.substr(colon + 1)));
    // A repeated name keeps its first value (and drops its continuation lines).
    lastName = h.emplace(name, value).second ? name : "";
  }
  return h;
}

// Accepts only literal IPv4 or IPv6 addresses. Host names and URLs fail, and no name lookup takes
// place.
bool isIP(const std::string& s) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::string senderText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, host, sizeof host);
  else if (ss.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, host, sizeof host);
  return host;
}

// Returns a bound socket that the caller must close, or -1. The reuse options are set before bind
// because bind is where an address conflict is decided. When reuseBoth is set, reuseAddr has no
// effect.
int udpSocket(const sockaddr_in& bindTo, bool reuseBoth, bool reuseAddr) {
  int fd = openSocket(AF_INET, SOCK_DGRAM);
  if (fd < 0) return -1;
  int one = 1;
  bool ok = reuseBoth ? reuseAddressAndPort(fd)
                      : (!reuseAddr || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0);
  if (!ok || ::bind(fd, reinterpret_cast<const sockaddr*>(&bindTo), sizeof bindTo) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string searchDatagram() {
  return "M-SEARCH * HTTP/1.1\r\n"
         "HOST: 239.255.255.250:1990\r\n"
         "MAN: \"ssdp:discover\"\r\n"
         "MX: 2\r\n"
         "ST: urn:bambulab-com:device:3dprinter:1\r\n"
         "\r\n";
}

std::optional<Found> parseAnnouncement(std::string_view datagram, const std::string& sender) {
  size_t nl = datagram.find('\n');
  std::string_view first = datagram.substr(0, nl);
  if (!base::StartsWith(first, "NOTIFY") && !base::StartsWith(first, "HTTP/1.1 200")) return std::nullopt;
  auto h = headers(nl == std::string_view::npos ? std::string_view() : datagram.substr(nl + 1));
  auto get = [&](const char* name) {
    auto it = h.find(name);
    return it == h.end() ? std::string() : it->second;
  };
  // An announcement carries its type in NT and a search's answer in ST. A missing one reads as
  // empty, so one test on the joined text covers both.
  if (base::ToLowerASCII(get("nt") + get("st")).find("bambulab") == std::string::npos) return std::nullopt;
  Found f;
  f.Serial = std::string(base::TrimSpace(get("usn")));
  if (f.Serial.empty()) return std::nullopt;
  f.Host = std::string(base::TrimSpace(get("location")));
  // The sender stands in only for an empty Location. A Location that is present but not an IP
  // address, such as a URL, rejects the datagram instead.
  if (f.Host.empty()) f.Host = sender;
  if (!isIP(f.Host)) return std::nullopt;
  f.Model = ModelOf(f.Serial, base::TrimSpace(get("devmodel.bambu.com")));
  f.Name = std::string(base::TrimSpace(get("devname.bambu.com")));
  if (f.Name.empty()) f.Name = f.Model.Name;
  f.LANOnly = base::EqualFoldASCII(base::TrimSpace(get("devconnect.bambu.com")), "lan");
  return f;
}

Result<std::vector<Found>> Discover(const base::Context& ctx, const DiscoverOptions& opts) {
  struct Sock {
    int fd;
    bool searches;
  };
  // Each socket is optional: a failed one is left out, and Discover gives up only when none could
  // be opened.
  std::vector<Sock> socks;
  // A: the announcement port, shared with other listeners.
  if (int fd = udpSocket(ipv4("0.0.0.0", opts.listenPort), true, true); fd >= 0) socks.push_back({fd, false});
  // B: the search group, where other searchers' answers and announcements go.
  if (int fd = udpSocket(ipv4(opts.group, opts.searchPort), false, true); fd >= 0) {
    if (joinMulticast(fd, opts.group.c_str()))
      socks.push_back({fd, false});
    else
      ::close(fd);
  }
  // C: our own search, answered to its port.
  if (int fd = udpSocket(ipv4("0.0.0.0", 0), false, false); fd >= 0) socks.push_back({fd, true});
  if (socks.empty()) return base::Fail("cannot listen for printers on this network");

  int wake[2];
  if (!openPipe(wake)) {
    for (auto& s : socks) ::close(s.fd);
    return base::Fail("cannot listen for printers on this network");
  }
  // The byte is never read back, so the pipe stays readable and one write wakes every reader,
  // including those polling without a timeout.
  auto reg = ctx.OnDone([w = wake[1]] {
    char b = 1;
    [[maybe_unused]] auto n = ::write(w, &b, 1);
  });

  std::mutex mu;
  std::map<std::string, Found> found;
  const std::string search = searchDatagram();
  const sockaddr_in group = ipv4(opts.group, opts.searchPort);
  {
    base::Threads readers;
    for (auto s : socks) {
      // The socket is captured by copy because the loop variable changes, while everything taken
      // by reference is declared outside the block that holds the readers.
      readers.Go([&, s] {
        auto nextSearch = Clock::now();
        std::string buf(kDatagram, '\0');
        for (;;) {
          int timeout = -1;
          if (s.searches) {
            auto now = Clock::now();
            if (now >= nextSearch) {
              (void)::sendto(s.fd, search.data(), search.size(), 0, reinterpret_cast<const sockaddr*>(&group),
                             sizeof group);
              nextSearch = now + opts.searchEvery;
            }
            // Rounded up: 1.2 ms left becomes 2 ms. Rounding down would give a timeout of 0 near
            // the end and make the loop spin until the search is due.
            timeout = int(std::chrono::ceil<std::chrono::milliseconds>(nextSearch - now).count());
          }
          if (ctx.IsDone()) break;
          pollfd p[2] = {{s.fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
          int n = ::poll(p, 2, timeout);
          if (n < 0 && errno != EINTR) break;
          if (p[1].revents) break;
          if (!(p[0].revents & POLLIN)) continue;
          sockaddr_storage from{};
          socklen_t len = sizeof from;
          ssize_t k = ::recvfrom(s.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
          if (k < 0) continue;
          if (auto f = parseAnnouncement(std::string_view(buf.data(), size_t(k)), senderText(from))) {
            std::lock_guard l(mu);
            // The latest announcement of a serial replaces the earlier one, so a changed name or
            // address wins.
            found[f->Serial] = std::move(*f);
          }
        }
        ::close(s.fd);
      });
    }
  }
  // The callback holds the pipe's write end, so it is released before that end is closed; a late
  // write could otherwise reach a reused descriptor.
  reg.Release();
  ::close(wake[0]);
  ::close(wake[1]);
  std::vector<Found> out;
  for (auto& [serial, f] : found) out.push_back(std::move(f));
  // The map yields entries in serial order, and the stable sort keeps that order among printers
  // with equal names.
  std::stable_sort(out.begin(), out.end(), [](const Found& a, const Found& b) { return a.Name < b.Name; });
  return out;
}

}  // namespace ovrin::bambu
