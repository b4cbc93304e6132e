// The MQTT packets the client writes and the reading of one packet from a
// buffered stream. Module-internal; shared with the tests and the fuzz target.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/mqtt/mqtt.h"

namespace ovrin::mqtt {

inline constexpr size_t kMaxPacket = 4194304;  // largest remaining length accepted
inline constexpr size_t kReadBuffer = 4096;

// Packet types (the high four bits of the first byte).
enum : uint8_t {
  kConnect = 1,
  kConnAck = 2,
  kPublish = 3,
  kPubAck = 4,
  kSubscribe = 8,
  kSubAck = 9,
  kPingReq = 12,
  kPingResp = 13,
  kDisconnect = 14
};

std::string connectPacket(std::string_view clientID, std::string_view user, std::string_view password,
                          uint16_t keepAliveSeconds);
std::string subscribePacket(uint16_t id, std::string_view topic);
std::string publishPacket(std::string_view topic, std::string_view payload);
std::string pubackPacket(uint16_t id);
std::string pingreqPacket();
std::string disconnectPacket();

// The remaining length in MQTT's variable-length form.
std::string encodeLength(size_t n);

struct Packet {
  uint8_t first = 0;
  std::string body;
  uint8_t type() const { return first >> 4; }
};

// A read buffer in front of a stream, so that bytes behind one packet stay
// for the next.
struct Client::Reader {
  explicit Reader(net::Stream* s) : stream(s) {}
  Result<void> readFull(char* dst, size_t n);
  net::Stream* stream;
  char buf[kReadBuffer];
  size_t pos = 0, end = 0;
};
using PacketReader = Client::Reader;

// Reads one packet: "mqtt: a malformed length" when the length needs a fifth
// byte, "mqtt: a packet of N bytes is too large" above kMaxPacket, else the
// stream's error for a short read.
Result<Packet> readPacket(PacketReader& r);

// A received PUBLISH taken apart; "mqtt: a short publish" when the body is too
// short for its topic or identifier.
struct Publish {
  std::string topic;
  uint16_t id = 0;
  std::string payload;
};
Result<Publish> parsePublish(Packet&& p);

}  // namespace ovrin::mqtt
