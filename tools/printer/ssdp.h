// A fake SSDP announcer: answers searches sent to the search group with a
// printer's reply (unicast to the searcher) and sends announcements to given
// addresses. Discovery tests run it in a private network namespace, so that
// nothing leaves the machine.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/net/net.h"

namespace ovrin::printer {

struct Announcement {
  std::string to;  // IPv4 address
  int port = 2021;
  std::string text;
};

class SsdpAnnouncer {
 public:
  // Listens on group:searchPort (shared) and answers every search with each of replies.
  SsdpAnnouncer(std::string group, int searchPort, std::vector<std::string> replies);
  ~SsdpAnnouncer();
  bool Listening() const { return in_ != nullptr; }
  // Sends each announcement now.
  void Announce(const std::vector<Announcement>& all);
  // The searches received, as sent.
  std::vector<std::string> Searches() const;

 private:
  void serve();
  std::unique_ptr<net::Datagram> in_, out_;
  std::vector<std::string> replies_;
  mutable base::Mutex mu_;
  std::vector<std::string> searches_ OVRIN_GUARDED_BY(mu_);
  std::jthread thread_;
};

// A datagram socket bound to port with SO_REUSEADDR and SO_REUSEPORT (as
// another program sharing the announcement port); reads and counts.
class PortSharer {
 public:
  explicit PortSharer(int port);
  ~PortSharer();
  bool Bound() const { return d_ != nullptr; }
  int Received() const { return received_.load(); }

 private:
  std::unique_ptr<net::Datagram> d_;
  std::atomic<int> received_{0};
  std::jthread thread_;
};

}  // namespace ovrin::printer
