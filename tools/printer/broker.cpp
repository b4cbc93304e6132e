/*
 * Listens on a loopback port and runs a caller's script for each accepted connection, plain or
 * TLS, on its own thread. The script reads packets, writes bytes and waits for a close through a
 * peer that sets a deadline for each. The functions at the end build the packets to write. Open
 * streams are listed under a mutex so that the destructor can close them before it waits for the
 * threads.
 */
#include "tools/printer/broker.h"

#include "internal/base/mutex.h"

namespace ovrin::printer {

// reader_ keeps a pointer into stream_, so stream_ must be initialised first.
BrokerPeer::BrokerPeer(std::unique_ptr<net::Stream> s) : stream_(std::move(s)), reader_(stream_.get()) {}

std::optional<mqtt::Packet> BrokerPeer::ReadPacket(base::Duration limit) {
  stream_->SetReadDeadline(base::Clock::now() + limit);
  auto p = mqtt::readPacket(reader_);
  if (!p) return std::nullopt;
  return std::move(*p);
}

bool BrokerPeer::Write(std::string_view bytes) {
  stream_->SetWriteDeadline(base::Clock::now() + std::chrono::seconds(10));
  return bool(stream_->Write(bytes));
}

bool BrokerPeer::WaitClosed(base::Duration limit) {
  auto until = base::Clock::now() + limit;
  stream_->SetReadDeadline(until);
  char buf[4096];
  for (;;) {
    auto r = stream_->Read(buf, sizeof buf);
    // Incoming data is dropped and doesn't extend the deadline, which is set once. Any error but a
    // timeout counts as closed.
    if (!r) return !base::Is(r.error(), net::Timeout());
  }
}

ScriptedBroker::ScriptedBroker(Script script, std::shared_ptr<net::TlsConfig> tls)
    : script_(std::move(script)), tls_(std::move(tls)) {
  auto l = net::Listener::Listen("127.0.0.1", "0");
  if (!l) throw std::runtime_error(l.error().Text());
  listener_ = std::move(*l);
  threads_.Go([this] { serve(); });
}

ScriptedBroker::~ScriptedBroker() {
  // stop_ closes before the lock is taken: a connection thread either has its stream in open_ by
  // then, or sees the stop under the same mutex and returns.
  stop_.Close();
  listener_->Close();
  {
    base::MutexLock l(mu_);
    for (auto* s : open_) s->Close();
  }
  threads_.Wait();
}

void ScriptedBroker::serve() {
  while (!stop_.IsClosed()) {
    auto c = listener_->Accept(std::chrono::seconds(60));
    if (!c) {
      if (base::Is(c.error(), net::Timeout())) continue;
      return;
    }
    accepted_++;
    auto held = std::make_shared<std::unique_ptr<net::Conn>>(std::move(*c));
    threads_.Go([this, held] {
      std::unique_ptr<net::Stream> s;
      if (tls_) {
        auto [hctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
        auto t = net::TlsConn::Accept(hctx, std::move(*held), tls_);
        cancel();
        if (!t) return;
        s = std::move(*t);
      } else {
        s = std::move(*held);
      }
      {
        base::MutexLock l(mu_);
        if (stop_.IsClosed()) return;
        open_.push_back(s.get());
      }
      BrokerPeer peer(std::move(s));
      script_(peer);
      base::MutexLock l(mu_);
      // The lock is released and the entry gone before peer, declared earlier, destroys the
      // stream, so open_ never holds a dangling pointer.
      std::erase(open_, &peer.stream());
    });
  }
}

namespace {
void putU16(std::string& s, uint16_t v) {
  s.push_back(char(v >> 8));
  s.push_back(char(v & 0xff));
}
}  // namespace

std::string connack(uint8_t code) { return std::string{0x20, 0x02, 0x00, char(code)}; }

// The packet id is written only above QoS 0. Topic "a/b" with payload "hi" at QoS 1 gives first
// byte 0x32 and a body of 2+3+2+2 = 9 bytes.
std::string publishTo(std::string_view topic, std::string_view payload, int qos, uint16_t id) {
  std::string body;
  putU16(body, uint16_t(topic.size()));
  body.append(topic);
  if (qos > 0) putU16(body, id);
  body.append(payload);
  std::string p(1, char(0x30 | (qos << 1)));
  p += mqtt::encodeLength(body.size());
  return p + body;
}

std::string suback(uint16_t id, uint8_t code) {
  // The length 3 covers the two id bytes and the code.
  std::string p{char(0x90), 0x03};
  putU16(p, id);
  p.push_back(char(code));
  return p;
}

}  // namespace ovrin::printer
