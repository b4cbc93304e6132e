// The browser's side of a terminal session, for tests and benchmarks: its
// own P-256 key, the derivation written out from the record format (not the
// runner's code), and a WebSocket to the development relay.
//
//   BrowserPeer b;
//   auto opened = svc.Terminals().Open(token, taskID, b.ViewerKey());
//   ASSERT_TRUE(b.Connect(opened->browser, opened->machineKey));
//   b.Say({{"type", "hello"}, {"cols", 80}, {"rows", 24}});
//   auto rec = b.Read(5s);   // {kind, payload}
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/terminal/ws.h"

namespace ovrin::terminal::testing {

class BrowserPeer {
 public:
  struct Record {
    uint8_t kind = 0;
    std::string payload;
    nlohmann::json Control() const { return nlohmann::json::parse(payload, nullptr, false); }
  };

  BrowserPeer() : key_(std::move(base::P256::Generate().value())) {}

  std::string ViewerKey() const { return base::EncodeBase64(key_.Public(), base::Base64::URLRaw); }

  // Agrees keys with the machine's published key and connects; again with
  // the same peer, the same viewer key (as a replaying relay would), its
  // counters from 0.
  base::Result<void> Connect(const std::string& url, const std::string& machineKey) {
    sent_ = received_ = 0;
    screen_.clear();
    last_.clear();
    auto machine = base::DecodeBase64(machineKey, base::Base64::URLRaw);
    if (!machine) return base::Fail("the machine key is not URL-safe base64");
    auto secret = key_.Agree(*machine);
    if (!secret) return base::Fail(secret.error());
    std::string salt = base::Sha256("ovrin-terminal-1" + key_.Public() + *machine);
    auto up = base::Aead::New(base::Hkdf(*secret, salt, "viewer", 32).value());
    auto down = base::Aead::New(base::Hkdf(*secret, salt, "machine", 32).value());
    up_.emplace(std::move(*up));
    down_.emplace(std::move(*down));
    auto sock = ws::Socket::Dial(base::Context::Background(), url, base::Clock::now() + std::chrono::seconds(10));
    if (!sock) return base::Fail(sock.error());
    sock_ = std::move(*sock);
    return base::Ok();
  }

  static std::string Nonce(uint64_t n) {
    std::string nonce(12, '\0');
    for (int i = 0; i < 8; ++i) nonce[4 + i] = char((n >> (56 - 8 * i)) & 0xFF);
    return nonce;
  }

  // The sealed message of a record under the given counter (the next one by default).
  std::string Seal(uint8_t kind, std::string_view payload, std::optional<uint64_t> counter = std::nullopt) {
    char head = char(kind);
    std::string out;
    up_->Seal(Nonce(counter.value_or(sent_)), std::string_view(&head, 1), payload, out);
    if (!counter) ++sent_;
    return out;
  }
  base::Result<void> SendRaw(std::string_view message) {
    return sock_->SendBinary(message, base::Clock::now() + std::chrono::seconds(10));
  }
  base::Result<void> Send(uint8_t kind, std::string_view payload) { return SendRaw(Seal(kind, payload)); }
  base::Result<void> Say(const nlohmann::json& control) { return Send(1, control.dump()); }
  base::Result<void> Type(std::string_view keys) { return Send(0, keys); }

  // The next record from the machine; an error when the socket ends or a
  // record does not open.
  base::Result<Record> Read(base::Duration limit = std::chrono::seconds(10)) {
    auto msg = sock_->Read(base::Context::Background(), base::Clock::now() + limit);
    if (!msg) return base::Fail(msg.error());
    if (!msg->binary) return base::Fail("a text message from the relay");
    last_.assign(msg->data);
    Record rec;
    if (!down_->Open(Nonce(received_++), msg->data, &rec.kind, rec.payload)) return base::Fail("a record did not open");
    return rec;
  }
  // Reads until a control of this type; the terminal bytes on the way are kept in Screen().
  base::Result<nlohmann::json> Until(const std::string& type, base::Duration limit = std::chrono::seconds(10)) {
    auto until = base::Clock::now() + limit;
    for (;;) {
      auto r = Read(until - base::Clock::now());
      if (!r) return base::Fail(r.error());
      if (r->kind == 0) {
        screen_ += r->payload;
        continue;
      }
      auto c = r->Control();
      if (c.is_object() && c.value("type", "") == type) return c;
    }
  }
  // Reads until the terminal bytes hold needle.
  bool WaitFor(const std::string& needle, base::Duration limit = std::chrono::seconds(10)) {
    auto until = base::Clock::now() + limit;
    while (screen_.find(needle) == std::string::npos) {
      auto r = Read(until - base::Clock::now());
      if (!r) return false;
      if (r->kind == 0) screen_ += r->payload;  // controls meanwhile are passed over
    }
    return true;
  }
  const std::string& Screen() const { return screen_; }
  // The sealed message of the record read last, as the relay passed it.
  const std::string& LastMessage() const { return last_; }
  void Close() {
    if (sock_) sock_->Close(1000);
  }
  ws::Socket& Socket() { return *sock_; }

 private:
  base::P256 key_;
  std::optional<base::Aead> up_, down_;
  std::unique_ptr<ws::Socket> sock_;
  uint64_t sent_ = 0, received_ = 0;
  std::string screen_, last_;
};

}  // namespace ovrin::terminal::testing
