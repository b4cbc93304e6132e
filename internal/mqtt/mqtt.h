// A small MQTT 3.1.1 client for the printers' link, over a stream the caller
// has already opened (a net::Stream: a TLS connection to the printer, or
// plain TCP in tests). It logs in with a user name and password, subscribes
// to one topic at a time, publishes QoS 0 commands, receives published
// reports (acknowledging QoS 1 ones), keeps the link alive with pings and
// says why the link ended. It does not reconnect: the printer watcher does.
//
//   auto c = mqtt::Connect(ctx, std::move(stream), "ovrin-0123456789ab", "bblp", code, 0s);
//   if (!c) return Fail(c.error());
//   (*c)->Subscribe("device/" + serial + "/report");
//   while (auto m = (*c)->Messages().Pop(ctx)) take(m->Payload);
//   return (*c)->Err();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/sync.h"
#include "internal/net/net.h"

namespace ovrin::mqtt {

using base::Clock;
using base::Duration;
using base::Error;
using base::Result;

// The login was refused for its user name or password (CONNACK 4 or 5).
const Error& BadLogin();

// One received publish.
struct Message {
  std::string Topic;
  std::string Payload;
};

// Limits and intervals; the defaults are the product's.
struct Options {
  size_t queue = 64;                               // messages waiting for the consumer
  Duration writeLimit = std::chrono::seconds(10);  // time for one packet to be written
  Duration closeLimit = std::chrono::seconds(1);   // time for the goodbye
};

class Client;

// Logs in over stream (which the client owns from here on, also on failure).
// A keepAlive of zero means 30 seconds; it is announced in whole seconds, and
// the client pings every keepAlive/2 and ends when nothing was heard for more
// than 1.5 keepAlive. Fails with BadLogin() for a refused user or password,
// "mqtt: the device refused the connection (N)" for another refusal, "mqtt:
// the device did not answer the connection" when the first packet is not a
// CONNACK, the context's error when it ended, or the stream's error.
Result<std::shared_ptr<Client>> Connect(const base::Context& ctx, std::unique_ptr<net::Stream> stream,
                                        std::string_view clientID, std::string_view user, std::string_view password,
                                        Duration keepAlive, const Options& opts = {});

// One live connection, from a successful Connect to its single end. Any
// thread may call its methods.
class Client {
 public:
  ~Client();  // ends the client (without a goodbye) and joins its threads
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Received publishes, in order. The queue is closed when the client ends.
  base::Queue<Message> Messages() const { return messages_; }
  // Closed when the client has ended.
  base::Signal Done() const { return done_; }
  // Waits for the end and returns its reason.
  Error Err() const;
  Duration KeepAlive() const { return keepAlive_; }

  // Sends one SUBSCRIBE (QoS 0) without waiting for its answer.
  Result<void> Subscribe(std::string_view topic);
  // Sends one QoS 0 PUBLISH.
  Result<void> Publish(std::string_view topic, std::string_view payload);
  // Says goodbye (DISCONNECT) and ends the client with net::Closed(). Does
  // nothing on an ended client.
  void Close();

  struct Reader;

 private:
  friend Result<std::shared_ptr<Client>> Connect(const base::Context&, std::unique_ptr<net::Stream>, std::string_view,
                                                 std::string_view, std::string_view, Duration, const Options&);
  Client(std::unique_ptr<net::Stream> stream, std::unique_ptr<Reader> reader, Duration keepAlive, const Options& opts);
  void start();
  Result<void> send(const std::string& packet);
  void end(Error reason);
  void readLoop();
  void pingLoop();

  std::unique_ptr<net::Stream> stream_;
  std::unique_ptr<Reader> reader_;
  Duration keepAlive_;
  Options opts_;
  base::Mutex writeMu_;  // one writer at a time on stream_, each packet whole
  uint16_t nextID_ OVRIN_GUARDED_BY(writeMu_) = 0;
  base::Queue<Message> messages_;
  base::Signal done_;
  std::once_flag once_;
  std::atomic<bool> closing_{false};
  std::optional<Error> err_;
  std::atomic<Clock::rep> heard_{0};  // when the last packet came
  std::jthread readerThread_, pingerThread_;
};

}  // namespace ovrin::mqtt
