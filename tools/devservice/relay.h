// The development service's terminal relay. The runner opens the relay
// (POST /relay: an address and a one-time ticket), keeps a machine socket at
// "<address>/machine" greeted with {"ticket": …}, and is sent
// {"type":"open","stream":…,"terminal":…} there when a browser asks for a
// terminal on one of its tasks. It claims the terminal (POST
// /terminals/<id>/claim: the browser's key and the task) and opens a stream
// socket at "<address>/stream" greeted with {"stream": …}. The browser's side
// connects to "<address>/browser/<stream>". From then on the relay passes
// every message between the stream socket and the browser unchanged: it
// never holds a key, so it sees sealed records only.
//
// Tests play the browser through Open, or the terminal page
// ("/app/tasks/ID/terminal") does, through POST /terminal/open; either then
// connects to the address it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "tools/devservice/impl.h"

namespace ovrin::devservice {

// A terminal a browser asked for.
struct OpenedTerminal {
  std::string id;          // the terminal request's identifier (what the runner claims)
  std::string stream;      // the stream's name (a secret shared by runner and browser)
  std::string browser;     // where the browser's side connects: ws://…/relay/browser/<stream>
  std::string machineKey;  // the machine's terminal key, as its description gave it
};

class Relay {
 public:
  explicit Relay(Service::Impl& s);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // The service's requests come with its lock held; s is the service the
  // relay serves, named so that the lock is checked.
  // POST /relay for the machine.
  Answer OpenLocked(Service::Impl& s, int64_t machine) OVRIN_REQUIRES(s.mu);
  // POST /terminals/<id>/claim for the machine.
  Answer ClaimLocked(Service::Impl& s, const Incoming& in, int64_t machine) OVRIN_REQUIRES(s.mu);
  // The terminal page's POST "/terminal/open" {"task": N, "viewer_key": K}.
  Answer PageLocked(Service::Impl& s, const Incoming& in) OVRIN_REQUIRES(s.mu);

  // Takes a WebSocket upgrade request for a path under "/relay/" (the
  // network layer's hook; called on the connection's strand).
  void Accept(boost::asio::ip::tcp::socket sock, boost::beast::http::request<boost::beast::http::string_body> req);

  // A browser asks for a terminal on the machine's task: the open request
  // goes to the machine socket. Errors: no such machine or task, or no
  // machine socket (the runner is not listening for terminals).
  base::Result<OpenedTerminal> Open(const std::string& machineToken, int64_t task, const std::string& viewerKey)
      OVRIN_EXCLUDES(s_.mu);
  // Whether the machine keeps a machine socket now (its runner listens for
  // terminals), with the service's lock held.
  bool ListeningLocked(int64_t machine);
  // Waits until the machine keeps a machine socket; false on timeout.
  bool WaitMachine(const std::string& machineToken, base::Duration timeout) OVRIN_EXCLUDES(s_.mu);
  // Machine sockets connected so far for the machine (counting reconnects).
  int MachineConnects(const std::string& machineToken) OVRIN_EXCLUDES(s_.mu);
  // Closes every machine socket (the runner then connects again).
  void DropMachines();
  // Closes every socket: called when the service stops.
  void Stop();

  struct State;

 private:
  Service::Impl& s_;
  std::shared_ptr<State> st_;
};

}  // namespace ovrin::devservice
