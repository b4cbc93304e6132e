// The development service's HTTP/1.1 server: a listener and keep-alive
// connections on a small pool of io_context threads. Each connection lives on
// its own strand; nothing Asio is touched from outside the pool except in
// Stop, after the pool has been joined.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "tools/devservice/impl.h"

namespace ovrin::devservice {

class Net {
 public:
  explicit Net(Service::Impl& s);
  ~Net();
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  // Binds host:port (port 0: a free one) and listens.
  base::Result<void> Listen(const std::string& address);
  // "http://host:port" of the bound listener.
  std::string URL() const;
  // Starts accepting on `threads` pool threads.
  void Run(int threads);
  // Stops the pool at once (connections, delays and all) and joins it.
  void Stop();

  struct State;

 private:
  std::unique_ptr<State> st_;
};

}  // namespace ovrin::devservice
