#include <gtest/gtest.h>

#include "internal/mqtt/packet.h"
#include "internal/net/net.h"
#include "tools/printer/broker.h"

namespace ovrin::mqtt {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using printer::BrokerPeer;
using printer::connack;
using printer::ScriptedBroker;

Result<std::shared_ptr<Client>> connectTo(const ScriptedBroker& b, Duration keepAlive = 0s,
                                          const base::Context& ctx = base::Context::Background(),
                                          const Options& opts = {}) {
  auto conn = net::Conn::Dial(ctx, "127.0.0.1", std::to_string(b.Port()), 5s);
  if (!conn) return base::Fail(conn.error());
  return Connect(ctx, std::move(*conn), "ovrin-test", "bblp", "secret", keepAlive, opts);
}

// Accepts the login, then runs more of the script.
ScriptedBroker::Script afterLogin(std::function<void(BrokerPeer&)> rest) {
  // The function is captured by value because the returned script outlives this call. If no first
  // packet arrives, the script returns without a CONNACK and the rest never runs.
  return [rest](BrokerPeer& p) {
    if (!p.ReadPacket()) return;
    p.Write(connack(0));
    rest(p);
  };
}

TEST(Client, TalksThePacketsOfTheLink) {
  base::Queue<Packet> seen(16);
  ScriptedBroker b([&](BrokerPeer& p) {
    auto c = p.ReadPacket();
    if (!c) return;
    seen.TryPush(*c);
    // The CONNACK and a publish in one write: the bytes behind the CONNACK must not be lost.
    p.Write(connack(0) + printer::publishTo("t/0", "zero"));
    for (int i = 0; i < 4; i++)
      if (auto pk = p.ReadPacket()) seen.TryPush(*pk);
    p.Write(printer::publishTo("t/1", "one", 1, 0x1234));
    for (int i = 0; i < 2; i++)
      if (auto pk = p.ReadPacket()) seen.TryPush(*pk);
  });
  auto c = connectTo(b);
  ASSERT_TRUE(c) << c.error().Text();
  auto connect = seen.Pop(5s);
  ASSERT_TRUE(connect);
  // A keep-alive of zero is announced as 30 seconds.
  EXPECT_EQ(connect->body,
            "\x00\x04MQTT\x04\xC2\x00\x1e\x00\x0aovrin-test\x00\x04"
            "bblp\x00\x06secret"s);
  auto m0 = (*c)->Messages().Pop(5s);
  ASSERT_TRUE(m0);
  EXPECT_EQ(m0->Topic, "t/0");
  EXPECT_EQ(m0->Payload, "zero");

  ASSERT_TRUE((*c)->Subscribe("device/X/report"));
  ASSERT_TRUE((*c)->Subscribe("device/Y/report"));
  ASSERT_TRUE((*c)->Publish("device/X/request", "{}"));
  ASSERT_TRUE((*c)->Publish("t", ""));
  auto s1 = seen.Pop(5s), s2 = seen.Pop(5s), p1 = seen.Pop(5s), p2 = seen.Pop(5s);
  ASSERT_TRUE(s1 && s2 && p1 && p2);
  EXPECT_EQ(s1->first, 0x82);
  EXPECT_EQ(s1->body,
            "\x00\x01\x00\x0f"
            "device/X/report\x00"s);
  EXPECT_EQ(s2->body.substr(0, 2), "\x00\x02"s);
  EXPECT_EQ(p1->first, 0x30);
  EXPECT_EQ(p1->body,
            "\x00\x10"
            "device/X/request{}"s);
  EXPECT_EQ(p2->body, "\x00\x01t"s);

  // A QoS 1 publish is delivered, then acknowledged with its own identifier;
  // the QoS 0 one before it was not acknowledged (the next packet is this one).
  auto m1 = (*c)->Messages().Pop(5s);
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->Payload, "one");
  auto ack = seen.Pop(5s);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->first, 0x40);
  EXPECT_EQ(ack->body, "\x12\x34"s);

  (*c)->Close();
  auto bye = seen.Pop(5s);
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->first, 0xE0);
  EXPECT_TRUE(base::Is((*c)->Err(), net::Closed()));
  (*c)->Close();  // again: nothing
  EXPECT_TRUE(base::Is((*c)->Err(), net::Closed()));
  EXPECT_FALSE((*c)->Publish("t", "x"));
}

TEST(Client, LoginAnswers) {
  // Codes 4 and 5 share one text and count as a bad login, while code 3 is reported by its number.
  // A PINGRESP in place of the CONNACK, or a CONNACK with a body of three bytes, counts as no
  // answer.
  struct Case {
    std::string answer, err;
    bool badLogin;
  } cases[] = {
      {connack(5), "mqtt: the user name or password was refused", true},
      {connack(4), "mqtt: the user name or password was refused", true},
      {connack(3), "mqtt: the device refused the connection (3)", false},
      {"\xd0\x00"s, "mqtt: the device did not answer the connection", false},
      {"\x20\x03\x00\x00\x00"s, "mqtt: the device did not answer the connection", false},
      {""s, "EOF", false},
  };
  for (auto& c : cases) {
    ScriptedBroker b([&](BrokerPeer& p) {
      if (p.ReadPacket()) p.Write(c.answer);
    });
    auto r = connectTo(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.err);
    // The error is compared by identity as well as by text, since callers tell a bad login apart
    // with base::Is.
    EXPECT_EQ(base::Is(r.error(), BadLogin()), c.badLogin);
  }
}

TEST(Client, ConnectEndsWithItsContext) {
  ScriptedBroker b([](BrokerPeer& p) { p.WaitClosed(); });  // never answers
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The delay gives the dial time to finish, so that the cancel meets the wait for the CONNACK.
  // The thread is declared after cancel and joins first, which keeps the captured reference valid.
  std::jthread stop([&cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto r = connectTo(b, 0s, ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::Canceled()));
}

TEST(Client, EndsOnBadPackets) {
  // The second case sets the continuation bit in four length bytes. The third has one body byte
  // where the topic length needs two. The fourth is QoS 1 with a complete topic but no identifier:
  // 3 bytes where 5 are needed.
  struct Case {
    std::string bytes, err;
  } cases[] = {
      {"\x30"s + encodeLength(kMaxPacket + 1), "mqtt: a packet of 4194305 bytes is too large"},
      {"\x30\x80\x80\x80\x80\x01"s, "mqtt: a malformed length"},
      {"\x30\x01\x00"s, "mqtt: a short publish"},
      {"\x32\x03\x00\x01t"s, "mqtt: a short publish"},
      {printer::suback(1, 0x80), "mqtt: the device refused the subscription"},
  };
  for (auto& c : cases) {
    ScriptedBroker b(afterLogin([&](BrokerPeer& p) {
      p.Write(c.bytes);
      p.WaitClosed();
    }));
    auto r = connectTo(b);
    ASSERT_TRUE(r);
    // The login has succeeded, so the failure comes later from the client's own thread. Waiting
    // here with a limit first keeps Err, which has none, from blocking the test for good.
    ASSERT_TRUE((*r)->Done().Wait(5s));
    EXPECT_EQ((*r)->Err().Text(), c.err);
  }
}

TEST(Client, TakesThe4MiBPacketAndIgnoresOtherAnswers) {
  // Topic length (2 bytes) and topic "t" (1 byte) fill the other three, so the remaining length is
  // exactly kMaxPacket.
  std::string payload(kMaxPacket - 3, 'p');
  ScriptedBroker b(afterLogin([&](BrokerPeer& p) {
    // Granted subscriptions, a SUBACK without a return code, a PINGRESP and a PUBACK must all
    // leave the client running.
    p.Write(printer::suback(1, 0x00) + printer::suback(2, 0x01) + "\x90\x02\x00\x03"s + "\xd0\x00"s +
            "\x40\x02\x00\x01"s);
    p.Write(printer::publishTo("t", payload));
    p.WaitClosed();
  }));
  auto r = connectTo(b);
  ASSERT_TRUE(r);
  auto m = (*r)->Messages().Pop(10s);
  ASSERT_TRUE(m) << (*r)->Done().IsClosed();
  EXPECT_EQ(m->Payload.size(), payload.size());
  EXPECT_FALSE((*r)->Done().IsClosed());
}

TEST(Client, IdentifiersWrapPastZero) {
  base::Queue<std::string> ids(8);
  ScriptedBroker b(afterLogin([&](BrokerPeer& p) {
    // There are 65535 nonzero identifiers, so call 65536 starts again at 1 and call 65537 gets 2.
    // Keeping just the last four fits the queue of 8.
    for (int i = 1; i <= 65537; i++) {
      auto pk = p.ReadPacket();
      if (!pk) return;
      if (i >= 65534) ids.TryPush(pk->body.substr(0, 2));
    }
  }));
  auto r = connectTo(b);
  ASSERT_TRUE(r);
  // Subscribe does not wait for a SUBACK, so the script can stay silent.
  for (int i = 0; i < 65537; i++) ASSERT_TRUE((*r)->Subscribe("t"));
  EXPECT_EQ(ids.Pop(10s), "\xff\xfe"s);
  EXPECT_EQ(ids.Pop(10s), "\xff\xff"s);
  EXPECT_EQ(ids.Pop(10s), "\x00\x01"s);  // 0 is skipped
  EXPECT_EQ(ids.Pop(10s), "\x00\x02"s);
}

TEST(Client, KeepAlive) {
  // A peer that answers pings keeps the client; one that goes silent ends it
  // at the first tick more than 1.5 keep-alives after the last packet heard,
  // each tick before that having sent a PINGREQ.
  for (bool answers : {true, false}) {
    std::atomic<int> pings{0};
    ScriptedBroker b(afterLogin([&](BrokerPeer& p) {
      while (auto pk = p.ReadPacket(5s)) {
        if (pk->type() != kPingReq) continue;
        pings++;
        if (answers) p.Write("\xd0\x00"s);
      }
    }));
    const Duration keepAlive = 200ms;
    auto start = Clock::now();
    auto r = connectTo(b, keepAlive);
    ASSERT_TRUE(r);
    if (answers) {
      // 800 ms holds about eight ticks of 100 ms. Asking for four pings leaves room for a slow
      // machine.
      EXPECT_FALSE((*r)->Done().Wait(keepAlive * 4));
      EXPECT_GE(pings.load(), 4);
      continue;
    }
    ASSERT_TRUE((*r)->Done().Wait(5s));
    EXPECT_EQ((*r)->Err().Text(), "mqtt: the device stopped answering");
    // The clock started before the dial, so the measured time can only be longer than the silence
    // itself.
    EXPECT_GE(Clock::now() - start, keepAlive * 3 / 2);
    // Ticks near 100 and 200 ms each send a ping. The one near 300 ms may fall on either side of
    // the limit, hence two or three.
    EXPECT_GE(pings.load(), 2);
    EXPECT_LE(pings.load(), 3);
  }
}

}  // namespace
}  // namespace ovrin::mqtt
