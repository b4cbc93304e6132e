// A scripted MQTT broker for what a standard broker will not do: other
// CONNACK codes, refused subscriptions, malformed packets, QoS 1 publishes to
// the client, silence. It listens on loopback (plain TCP, or TLS with a given
// certificate) and runs a script for each connection on a thread of its own.
//
//   ScriptedBroker b([](BrokerPeer& p) {
//     auto connect = p.ReadPacket();      // the client's CONNECT
//     p.Write(std::string("\x20\x02\x00\x05", 4));   // refused: bad login
//   });
//   ... dial 127.0.0.1:b.Port() ...
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/sync.h"
#include "internal/mqtt/packet.h"
#include "internal/net/net.h"
#include "internal/net/tls.h"

namespace ovrin::printer {

// One client connection as a script sees it.
class BrokerPeer {
 public:
  explicit BrokerPeer(std::unique_ptr<net::Stream> s);
  // The next packet from the client, or nothing when the connection ended or
  // nothing came within limit.
  std::optional<mqtt::Packet> ReadPacket(base::Duration limit = std::chrono::seconds(10));
  bool Write(std::string_view bytes);
  // Reads until the client closes (or limit); true when it did.
  bool WaitClosed(base::Duration limit = std::chrono::seconds(10));
  void Close() { stream_->Close(); }
  net::Stream& stream() { return *stream_; }

 private:
  std::unique_ptr<net::Stream> stream_;
  mqtt::PacketReader reader_;
};

class ScriptedBroker {
 public:
  using Script = std::function<void(BrokerPeer&)>;
  // Plain TCP on 127.0.0.1; with tls set, TLS with its certificate.
  explicit ScriptedBroker(Script script, std::shared_ptr<net::TlsConfig> tls = nullptr);
  ~ScriptedBroker();  // stops accepting, ends open connections and joins
  int Port() const { return listener_->Port(); }
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }

 private:
  void serve();
  Script script_;
  std::shared_ptr<net::TlsConfig> tls_;
  std::unique_ptr<net::Listener> listener_;
  std::atomic<int> accepted_{0};
  base::Mutex mu_;
  std::vector<net::Stream*> open_ OVRIN_GUARDED_BY(mu_);
  base::Signal stop_;
  base::Threads threads_;
};

// A CONNACK with the given return code.
std::string connack(uint8_t code);
// A PUBLISH to the client: qos 0 or 1 (with identifier id).
std::string publishTo(std::string_view topic, std::string_view payload, int qos = 0, uint16_t id = 0);
// A SUBACK for identifier id with one return code.
std::string suback(uint16_t id, uint8_t code);

}  // namespace ovrin::printer
