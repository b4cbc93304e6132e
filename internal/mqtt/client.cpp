#include <fmt/format.h>

#include "internal/base/mutex.h"
#include "internal/mqtt/packet.h"

namespace ovrin::mqtt {

using base::Fail;

const Error& BadLogin() {
  static const Error e("mqtt: the user name or password was refused");
  return e;
}

Result<std::shared_ptr<Client>> Connect(const base::Context& ctx, std::unique_ptr<net::Stream> stream,
                                        std::string_view clientID, std::string_view user, std::string_view password,
                                        Duration keepAlive, const Options& opts) {
  if (keepAlive <= Duration::zero()) keepAlive = std::chrono::seconds(30);
  if (auto d = ctx.Deadline()) {
    stream->SetReadDeadline(*d);
    stream->SetWriteDeadline(*d);
  }
  auto stop = net::CancelOnDone(ctx, *stream);
  auto failWith = [&](Error e) -> Result<std::shared_ptr<Client>> {
    stop.Release();
    stream->Close();
    return Fail(std::move(e));
  };

  auto secs = std::chrono::duration_cast<std::chrono::seconds>(keepAlive).count();
  if (auto w = stream->Write(connectPacket(clientID, user, password, uint16_t(std::min<int64_t>(secs, 65535)))); !w)
    return failWith(w.error());

  auto reader = std::make_unique<Client::Reader>(stream.get());
  auto p = readPacket(*reader);
  if (!p) {
    if (auto e = ctx.Err()) return failWith(*e);
    return failWith(p.error());
  }
  if (p->type() != kConnAck || p->body.size() != 2)
    return failWith(Error("mqtt: the device did not answer the connection"));
  int code = uint8_t(p->body[1]);
  if (code == 4 || code == 5) return failWith(BadLogin());
  if (code != 0) return failWith(Error(fmt::format("mqtt: the device refused the connection ({})", code)));

  stop.Release();
  stream->SetReadDeadline(std::nullopt);
  stream->SetWriteDeadline(std::nullopt);
  std::shared_ptr<Client> c(new Client(std::move(stream), std::move(reader), keepAlive, opts));
  c->start();
  return c;
}

Client::Client(std::unique_ptr<net::Stream> stream, std::unique_ptr<Reader> reader, Duration keepAlive,
               const Options& opts)
    : stream_(std::move(stream)),
      reader_(std::move(reader)),
      keepAlive_(keepAlive),
      opts_(opts),
      messages_(opts.queue) {}

void Client::start() {
  readerThread_ = std::jthread([this] { readLoop(); });
  pingerThread_ = std::jthread([this] { pingLoop(); });
}

Client::~Client() {
  end(net::Closed());
  if (readerThread_.joinable()) readerThread_.join();
  if (pingerThread_.joinable()) pingerThread_.join();
}

Error Client::Err() const {
  // Blocks until the connection has ended. err_ needs no lock, as end sets it before closing done_
  // and never changes it again.
  done_.Wait();
  return *err_;
}

void Client::end(Error reason) {
  // Only the first reason counts; later calls, such as the reader failing on the stream closed
  // here, change nothing.
  std::call_once(once_, [&] {
    err_ = std::move(reason);
    stream_->Close();
    messages_.Close();
    done_.Close();
  });
}

Result<void> Client::send(const std::string& packet) {
  if (done_.IsClosed()) return Fail(*err_);
  Result<void> w;
  {
    base::MutexLock l(writeMu_);
    stream_->SetWriteDeadline(Clock::now() + opts_.writeLimit);
    w = stream_->Write(packet);
  }
  if (!w) end(w.error());
  return w;
}

Result<void> Client::Subscribe(std::string_view topic) {
  if (done_.IsClosed()) return Fail(*err_);
  Result<void> w;
  {
    // The identifier is chosen under the write lock, so identifiers go out in order.
    base::MutexLock l(writeMu_);
    if (++nextID_ == 0) nextID_ = 1;
    stream_->SetWriteDeadline(Clock::now() + opts_.writeLimit);
    w = stream_->Write(subscribePacket(nextID_, topic));
  }
  if (!w) end(w.error());
  return w;
}

Result<void> Client::Publish(std::string_view topic, std::string_view payload) {
  return send(publishPacket(topic, payload));
}

void Client::Close() {
  if (done_.IsClosed()) return;
  // The device may close its side as soon as it reads the goodbye; the
  // reader's error then is this ending too.
  closing_ = true;
  {
    base::MutexLock l(writeMu_);
    stream_->SetWriteDeadline(Clock::now() + opts_.closeLimit);
    (void)stream_->Write(disconnectPacket());
  }
  end(net::Closed());
}

void Client::readLoop() {
  for (;;) {
    auto p = readPacket(*reader_);
    if (!p) return end(closing_ ? net::Closed() : p.error());
    heard_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    switch (p->type()) {
      case kPublish: {
        auto pub = parsePublish(std::move(*p));
        if (!pub) return end(pub.error());
        if (!messages_.Push(Message{std::move(pub->topic), std::move(pub->payload)})) return;
        if (pub->id != 0) (void)send(pubackPacket(pub->id));
        break;
      }
      case kSubAck:
        if (p->body.size() >= 3 && uint8_t(p->body[2]) == 0x80)
          return end(Error("mqtt: the device refused the subscription"));
        break;
      default: break;
    }
  }
}

void Client::pingLoop() {
  // The reader stamps the time of every packet; the pinger looks at the
  // stamp at its ticks only, so that a busy link does not wake it per packet.
  const Duration period = std::max<Duration>(keepAlive_ / 2, std::chrono::milliseconds(1));
  // With a keep-alive of 30 seconds, the pinger looks every 15 and gives up at the first tick more
  // than 45 seconds after the last packet.
  const Duration silence = keepAlive_ * 3 / 2;
  // Without this first stamp, a tick before any packet could measure the silence from the clock's
  // epoch and end a healthy connection.
  heard_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  auto nextTick = Clock::now() + period;
  for (;;) {
    if (base::WaitFirst({base::On(done_), base::At(nextTick)}) == 0) return;
    auto now = Clock::now();
    while (nextTick <= now) nextTick += period;
    auto lastHeard = Clock::time_point(Clock::duration(heard_.load(std::memory_order_relaxed)));
    if (now - lastHeard > silence) return end(Error("mqtt: the device stopped answering"));
    (void)send(pingreqPacket());
  }
}

}  // namespace ovrin::mqtt
