// The MQTT packet reader on a printer's bytes: packets read one after another
// from a stream that hands them over in pieces, each taken apart as a publish.
#include "fuzz/support.h"
#include "internal/mqtt/packet.h"

namespace {

using namespace ovrin;

// The input, handed over in reads of 1 to 64 bytes (sizes from the input's first byte).
class Pieces : public net::Stream {
 public:
  Pieces(std::string_view data, size_t piece) : data_(data), piece_(piece) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (data_.empty()) return base::Fail(net::EndOfStream());
    size_t k = std::min({n, data_.size(), piece_});
    std::copy_n(data_.data(), k, buf);
    data_.remove_prefix(k);
    consumed += k;
    return k;
  }
  base::Result<void> Write(std::string_view) override { return base::Ok(); }
  void SetReadDeadline(std::optional<mqtt::Clock::time_point>) override {}
  void SetWriteDeadline(std::optional<mqtt::Clock::time_point>) override {}
  void Close() override {}
  size_t consumed = 0;

 private:
  std::string_view data_;
  size_t piece_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in = fuzz::Text(data + 1, size - 1);
  Pieces s(in, size_t(data[0] % 64) + 1);
  mqtt::PacketReader r(&s);
  size_t bodies = 0;
  for (;;) {
    auto p = mqtt::readPacket(r);
    if (!p) break;
    OVRIN_CHECK(p->body.size() <= mqtt::kMaxPacket, "a body of {} bytes", p->body.size());
    bodies += p->body.size() + 2;
    OVRIN_CHECK(bodies <= in.size(), "{} bytes of packets from {} bytes", bodies, in.size());
    if (p->type() == mqtt::kPublish) {
      size_t whole = p->body.size();
      uint8_t first = p->first;
      if (auto pub = mqtt::parsePublish(std::move(*p))) {
        size_t parts = 2 + pub->topic.size() + ((first & 0x06) ? 2 : 0) + pub->payload.size();
        OVRIN_CHECK(parts == whole, "a publish of {} bytes taken apart into {}", whole, parts);
      }
    }
  }
  OVRIN_CHECK(s.consumed <= in.size(), "read {} of {} bytes", s.consumed, in.size());
  return 0;
}
