#include "internal/mqtt/packet.h"

#include <gtest/gtest.h>

namespace ovrin::mqtt {
namespace {

using namespace std::string_literals;

// A stream over fixed bytes, read in pieces of at most `piece` bytes.
class BytesStream : public net::Stream {
 public:
  explicit BytesStream(std::string data, size_t piece = SIZE_MAX) : data_(std::move(data)), piece_(piece) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (at_ == data_.size()) return base::Fail(net::EndOfStream());
    size_t k = std::min({n, data_.size() - at_, piece_});
    std::copy_n(data_.data() + at_, k, buf);
    at_ += k;
    return k;
  }
  Result<void> Write(std::string_view) override { return base::Ok(); }
  void SetReadDeadline(std::optional<Clock::time_point>) override {}
  void SetWriteDeadline(std::optional<Clock::time_point>) override {}
  void Close() override {}

 private:
  std::string data_;
  size_t at_ = 0, piece_;
};

TEST(Packets, AreWrittenByteForByte) {
  EXPECT_EQ(connectPacket("id", "bblp", "pw", 30),
            "\x10\x18\x00\x04MQTT\x04\xC2\x00\x1e\x00\x02id\x00\x04"
            "bblp\x00\x02pw"s);
  EXPECT_EQ(subscribePacket(0x0102, "a/b"),
            "\x82\x08\x01\x02\x00\x03"
            "a/b\x00"s);
  EXPECT_EQ(publishPacket("t", "{}"), "\x30\x05\x00\x01t{}"s);
  EXPECT_EQ(pubackPacket(0xBEEF), "\x40\x02\xBE\xEF"s);
  EXPECT_EQ(pingreqPacket(), "\xC0\x00"s);
  EXPECT_EQ(disconnectPacket(), "\xE0\x00"s);
}

TEST(Packets, LengthsUseSevenBitGroups) {
  struct Case {
    size_t n;
    std::string bytes;
  } cases[] = {{0, "\x00"s},
               {127, "\x7f"},
               {128, "\x80\x01"},
               {16383, "\xff\x7f"},
               {16384, "\x80\x80\x01"},
               {4194304, "\x80\x80\x80\x02"},
               {268435455, "\xff\xff\xff\x7f"}};
  for (auto& c : cases) EXPECT_EQ(encodeLength(c.n), c.bytes) << c.n;
  // A publish whose body needs two length bytes.
  std::string big = publishPacket("t", std::string(200, 'x'));
  EXPECT_EQ(big.substr(0, 3), "\x30\xcb\x01"s);
}

// Each call starts with a fresh stream and an empty buffer. The packet owns its body, so it can
// outlive both.
Result<Packet> readAll(const std::string& bytes, size_t piece = SIZE_MAX) {
  BytesStream s(bytes, piece);
  PacketReader r(&s);
  return readPacket(r);
}

TEST(Packets, ReaderLimits) {
  // Exactly 4 MiB is read, across reads of every size.
  auto ok = readAll("\x30"s + encodeLength(kMaxPacket) + std::string(kMaxPacket, 'x'), 1000);
  ASSERT_TRUE(ok) << ok.error().Text();
  // With pieces of 1000, the first refill brings 5 header bytes and 995 of the body. Direct reads
  // follow until fewer than 4096 bytes are left, and those pass through the buffer again.
  EXPECT_EQ(ok->body.size(), kMaxPacket);

  struct Case {
    std::string bytes, err;
  } cases[] = {
      {"\x30"s + encodeLength(kMaxPacket + 1), "mqtt: a packet of 4194305 bytes is too large"},
      {"\x30\xff\xff\xff\xff\x01"s, "mqtt: a malformed length"},
      {"\x30\x05\x00\x01t"s, "EOF"},  // body cut short by the end of the stream
      {""s, "EOF"},
  };
  for (auto& c : cases) {
    auto r = readAll(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

TEST(Packets, BytesBehindAPacketStayForTheNext) {
  // The three packets take 4 + 5 + 2 = 11 bytes. The first refill fetches them together, so the
  // second and third must come out of the buffer.
  BytesStream s("\x20\x02\x00\x00\x30\x03\x00\x01t\xd0\x00"s);
  PacketReader r(&s);
  auto a = readPacket(r), b = readPacket(r), c = readPacket(r);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->type(), kConnAck);
  EXPECT_EQ(b->type(), kPublish);
  EXPECT_EQ(c->type(), kPingResp);
}

TEST(Packets, PublishesAreTakenApart) {
  struct Case {
    uint8_t first;
    std::string body;
    bool ok;
    std::string topic, payload;
    uint16_t id;
  } cases[] = {
      {0x30,
       "\x00\x03"
       "a/bhello"s,
       true, "a/b", "hello", 0},
      {0x32, "\x00\x01t\x12\x34{}"s, true, "t", "{}", 0x1234},
      {0x30, "\x00\x01t"s, true, "t", "", 0},
      {0x30, "\x00"s, false},
      {0x30, "\x00\x05t"s, false},
      {0x32, "\x00\x01t\x12"s, false},
      {0x34, "\x00\x01t"s, false},
  };
  for (auto& c : cases) {
    auto p = parsePublish(Packet{c.first, c.body});
    ASSERT_EQ(bool(p), c.ok) << testing::PrintToString(c.body);
    if (!p) {
      EXPECT_EQ(p.error().Text(), "mqtt: a short publish");
      continue;
    }
    EXPECT_EQ(p->topic, c.topic);
    EXPECT_EQ(p->payload, c.payload);
    EXPECT_EQ(p->id, c.id);
  }
}

}  // namespace
}  // namespace ovrin::mqtt
