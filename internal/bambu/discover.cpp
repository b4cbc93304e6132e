/*
 * Finds printers by listening on up to three UDP sockets until the context ends, and turns each
 * datagram into a Found or drops it. Every socket has its own reader thread, and one of them also
 * sends the search again at intervals. The readers share one map, guarded by a mutex and keyed by
 * serial, so a printer heard several times or on several sockets counts once. The end of the
 * context closes the sockets, which ends the readers; only then is the map read and sorted.
 */
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <map>

#include "internal/bambu/bambu.h"
#include "internal/base/mutex.h"
#include "internal/base/sync.h"
#include "internal/base/text.h"
#include "internal/net/net.h"

namespace ovrin::bambu {

using base::Clock;

namespace {

constexpr size_t kDatagram = 4096;

// The header lines after the first line, in MIME form: names compared
// ignoring case, continuation lines folded, the first value of a name kept.
// Reading stops at the empty line or at the first malformed line.
std::map<std::string, std::string> headers(std::string_view rest) {
  std::map<std::string, std::string> h;
  std::string lastName;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') {
      // With no name to continue, at the start or after a repeated name, the line is skipped and
      // reading goes on.
      if (lastName.empty()) continue;
      auto& v = h[lastName];
      std::string_view more = base::TrimSpace(line);
      // Pieces are joined by one blank: "DevName: Shop" followed by "  P1S" gives "Shop P1S".
      if (!more.empty()) v += (v.empty() ? "" : " ") + std::string(more);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) break;
    std::string name = base::ToLowerASCII(base::TrimSpace(line.substr(0, colon)));
    // Blanks around a name were trimmed, so "NT : x" counts as nt, but a blank inside, as in "Dev
    // Name: x", ends the reading. Headers read before that are kept.
    if (name.empty() || name.find_first_of(" \t") != std::string::npos) break;
    std::string value(base::TrimSpace(line.substr(colon + 1)));
    // A repeated name keeps its first value (and drops its continuation lines).
    lastName = h.emplace(name, value).second ? name : "";
  }
  return h;
}

// Only a bare IPv4 or IPv6 address passes; a URL, a host name or an address with a port does not.
// The buffer has the IPv6 size, so it holds either result.
bool isIP(const std::string& s) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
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
  // Names must be passed in lower case here, since headers() stores them so.
  auto get = [&](const char* name) {
    auto it = h.find(name);
    return it == h.end() ? std::string() : it->second;
  };
  // A NOTIFY carries its type in NT and a search's answer in ST; joining the two lets one test
  // serve both.
  if (base::ToLowerASCII(get("nt") + get("st")).find("bambulab") == std::string::npos) return std::nullopt;
  Found f;
  f.Serial = std::string(base::TrimSpace(get("usn")));
  if (f.Serial.empty()) return std::nullopt;
  f.Host = std::string(base::TrimSpace(get("location")));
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
    std::unique_ptr<net::Datagram> d;
    bool searches;
  };
  std::vector<Sock> socks;
  auto open = [&](const net::Datagram::Options& o, bool searches) {
    // A socket that fails to open is left out, and discovery goes on with the others.
    if (auto d = net::Datagram::Open(o)) socks.push_back({std::move(*d), searches});
  };
  // A: the announcement port, shared with other listeners.
  open({.port = opts.listenPort, .sharePort = true}, false);
  // B: the search group, where other searchers' answers and announcements go.
  open({.address = opts.group, .port = opts.searchPort, .reuseAddress = true, .group = opts.group}, false);
  // C: our own search, answered to its port.
  open({}, true);
  if (socks.empty()) return base::Fail("cannot listen for printers on this network");

  base::Mutex mu;
  std::map<std::string, Found> found;
  const std::string search = searchDatagram();
  {
    base::Threads readers;
    auto stop = ctx.OnDone([&] {
      // Readers of sockets that do not search wait without a deadline, so closing is what wakes
      // them.
      for (auto& s : socks) s.d->Close();
    });
    for (auto& s : socks) {
      readers.Go([&, s = &s] {
        std::string buf(kDatagram, '\0');
        std::string sender;
        for (;;) {
          if (s->searches) {
            // Sent again now and then (DiscoverOptions::searchEvery).
            (void)s->d->SendTo(search, opts.group, opts.searchPort);
            // The deadline is fixed once per search, so a stream of announcements cannot put off
            // the next one.
            s->d->SetReadDeadline(Clock::now() + opts.searchEvery);
          }
          for (;;) {
            auto n = s->d->ReadFrom(buf.data(), buf.size(), &sender);
            if (!n) {
              if (base::Is(n.error(), net::Timeout())) break;  // time to search again
              return;
            }
            if (auto f = parseAnnouncement(std::string_view(buf.data(), *n), sender)) {
              base::MutexLock l(mu);
              // The latest announcement replaces the earlier one, so a changed name or address
              // wins.
              found[f->Serial] = std::move(*f);
            }
          }
        }
      });
    }
    // After this no reader is left, so the map can be read without the lock.
    readers.Wait();
  }
  std::vector<Found> out;
  for (auto& [serial, f] : found) out.push_back(std::move(f));
  // The map yields serial order and the sort is stable, so printers with the same name stay
  // ordered by serial.
  std::stable_sort(out.begin(), out.end(), [](const Found& a, const Found& b) { return a.Name < b.Name; });
  return out;
}

}  // namespace ovrin::bambu
