#include "internal/mqtt/packet.h"

#include <cstring>

#include <fmt/format.h>

namespace ovrin::mqtt {

namespace {

void putU16(std::string& out, uint16_t v) {
  out.push_back(char(v >> 8));
  out.push_back(char(v & 0xff));
}

void putString(std::string& out, std::string_view s) {
  putU16(out, uint16_t(s.size()));
  out.append(s);
}

std::string withHeader(uint8_t first, const std::string& body) {
  std::string p;
  // Five is the first byte plus the longest length form, four bytes.
  p.reserve(body.size() + 5);
  p.push_back(char(first));
  p += encodeLength(body.size());
  p += body;
  return p;
}

}  // namespace

// Writes seven bits at a time, lowest group first, with the top bit set while more follow: 203
// becomes cb 01. The loop runs at least once, so zero still gives one byte.
std::string encodeLength(size_t n) {
  std::string out;
  do {
    uint8_t b = n & 0x7f;
    n >>= 7;
    if (n) b |= 0x80;
    out.push_back(char(b));
  } while (n);
  return out;
}

std::string connectPacket(std::string_view clientID, std::string_view user, std::string_view password,
                          uint16_t keepAliveSeconds) {
  std::string body;
  putString(body, "MQTT");
  body.push_back(0x04);        // protocol level 4 (3.1.1)
  body.push_back(char(0xC2));  // user name, password, clean session
  putU16(body, keepAliveSeconds);
  putString(body, clientID);
  putString(body, user);
  putString(body, password);
  return withHeader(0x10, body);
}

std::string subscribePacket(uint16_t id, std::string_view topic) {
  std::string body;
  putU16(body, id);
  putString(body, topic);
  body.push_back(0x00);
  return withHeader(0x82, body);
}

std::string publishPacket(std::string_view topic, std::string_view payload) {
  std::string p;
  // The length has to be known before the body is written, since the packet is built in place
  // without a separate body string. Topic "t" with payload "{}" gives 2 + 1 + 2 = 5.
  size_t len = 2 + topic.size() + payload.size();
  p.reserve(len + 5);
  p.push_back(0x30);
  p += encodeLength(len);
  putString(p, topic);
  p.append(payload);
  return p;
}

std::string pubackPacket(uint16_t id) {
  std::string p = {0x40, 0x02};
  putU16(p, id);
  return p;
}

// Built from a list of two chars because a plain literal would end at its zero byte. The cast is
// needed where char is signed and 0xC0 does not fit.
std::string pingreqPacket() { return std::string{char(0xC0), 0x00}; }
std::string disconnectPacket() { return std::string{char(0xE0), 0x00}; }

// Fills dst completely or fails; bytes taken before a failure are gone, so the stream cannot be
// read on from there. With n at zero it succeeds without touching the stream, as for an empty
// body.
Result<void> Client::Reader::readFull(char* dst, size_t n) {
  while (n > 0) {
    if (pos < end) {
      size_t k = std::min(n, end - pos);
      std::memcpy(dst, buf + pos, k);
      pos += k;
      dst += k;
      n -= k;
      continue;
    }
    // Large bodies go straight to their place; small reads refill the buffer.
    if (n >= sizeof buf) {
      auto r = stream->Read(dst, n);
      if (!r) return base::Fail(r.error());
      dst += *r;
      n -= *r;
      continue;
    }
    // The buffer is used up at this point, so refilling it from the start loses nothing. The read
    // may fetch more than n, and the surplus waits for the next call.
    auto r = stream->Read(buf, sizeof buf);
    if (!r) return base::Fail(r.error());
    pos = 0;
    end = *r;
  }
  return base::Ok();
}

Result<Packet> readPacket(PacketReader& r) {
  Packet p;
  char c;
  if (auto e = r.readFull(&c, 1); !e) return base::Fail(e.error());
  p.first = uint8_t(c);
  size_t len = 0;
  // Each byte adds seven bits, lowest first: 80 01 gives 0 + (1 << 7) = 128. The check comes
  // before the fifth read, so a malformed length fails without waiting for another byte.
  for (int i = 0;; i++) {
    if (i == 4) return base::Fail("mqtt: a malformed length");
    if (auto e = r.readFull(&c, 1); !e) return base::Fail(e.error());
    len |= size_t(uint8_t(c) & 0x7f) << (7 * i);
    if (!(uint8_t(c) & 0x80)) break;
  }
  // Checked before the resize, because four length bytes can announce up to 268435455 bytes.
  if (len > kMaxPacket) return base::Fail(fmt::format("mqtt: a packet of {} bytes is too large", len));
  p.body.resize(len);
  if (auto e = r.readFull(p.body.data(), len); !e) return base::Fail(e.error());
  return p;
}

Result<Publish> parsePublish(Packet&& p) {
  std::string& b = p.body;
  if (b.size() < 2) return base::Fail("mqtt: a short publish");
  // The casts to uint8_t keep a byte of 0x80 or more from turning negative where char is signed.
  size_t tlen = (size_t(uint8_t(b[0])) << 8) | uint8_t(b[1]);
  size_t at = 2 + tlen;
  if (b.size() < at) return base::Fail("mqtt: a short publish");
  Publish out;
  out.topic = b.substr(2, tlen);
  // These are the two QoS bits; at QoS 0 there is no identifier and id stays 0. For first byte
  // 0x32 and body 00 01 t 12 34 {}, at is 3, the identifier 0x1234, and the payload starts at 5.
  if (p.first & 0x06) {
    if (b.size() < at + 2) return base::Fail("mqtt: a short publish");
    out.id = uint16_t((uint8_t(b[at]) << 8) | uint8_t(b[at + 1]));
    at += 2;
  }
  // The payload keeps the body's storage: a report is not copied on its way in.
  out.payload = std::move(b);
  out.payload.erase(0, at);
  return out;
}

}  // namespace ovrin::mqtt
