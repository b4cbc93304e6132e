/*
 * Answers SSDP searches and counts datagrams on a shared port, each on a background thread that
 * runs readLoop. The destructors close the socket first, which ends the blocked read and lets the
 * join return.
 */
#include "tools/printer/ssdp.h"

#include "internal/base/mutex.h"

namespace ovrin::printer {

namespace {

// Reads datagrams until the socket is closed, handing each to fn.
template <class F>
void readLoop(net::Datagram& d, F fn) {
  char buf[4096];
  std::string from;
  int port = 0;
  for (;;) {
    auto n = d.ReadFrom(buf, sizeof buf, &from, &port);
    if (!n) return;
    fn(std::string(buf, *n), from, port);
  }
}

}  // namespace

SsdpAnnouncer::SsdpAnnouncer(std::string group, int searchPort, std::vector<std::string> replies)
    : replies_(std::move(replies)) {
  auto in = net::Datagram::Open({.address = group, .port = searchPort, .reuseAddress = true, .group = group});
  auto out = net::Datagram::Open({});
  // Both sockets are needed; if either is missing, in_ stays null, Listening reports false and no
  // thread starts.
  if (!in || !out) return;
  in_ = std::move(*in);
  out_ = std::move(*out);
  thread_ = std::jthread([this] { serve(); });
}

SsdpAnnouncer::~SsdpAnnouncer() {
  if (in_) in_->Close();
  if (thread_.joinable()) thread_.join();
}

void SsdpAnnouncer::serve() {
  readLoop(*in_, [this](const std::string& d, const std::string& from, int port) {
    // Matches only at the start of the datagram, so other traffic to the group, such as a NOTIFY,
    // is neither recorded nor answered.
    if (d.rfind("M-SEARCH", 0) != 0) return;
    {
      base::MutexLock l(mu_);
      searches_.push_back(d);
    }
    // The search is recorded first, so a searcher that has a reply finds its search in Searches.
    for (auto& r : replies_) (void)out_->SendTo(r, from, port);
  });
}

void SsdpAnnouncer::Announce(const std::vector<Announcement>& all) {
  for (auto& a : all) (void)out_->SendTo(a.text, a.to, a.port);
}

std::vector<std::string> SsdpAnnouncer::Searches() const {
  base::MutexLock l(mu_);
  return searches_;
}

PortSharer::PortSharer(int port) {
  auto d = net::Datagram::Open({.port = port, .sharePort = true});
  if (!d) return;
  d_ = std::move(*d);
  thread_ =
      std::jthread([this] { readLoop(*d_, [this](const std::string&, const std::string&, int) { received_++; }); });
}

PortSharer::~PortSharer() {
  if (d_) d_->Close();
  if (thread_.joinable()) thread_.join();
}

}  // namespace ovrin::printer
