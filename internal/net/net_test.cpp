// TCP connections, listeners and datagrams on loopback.
#include "internal/net/net.h"

#include <thread>

#include <gtest/gtest.h>

namespace ovrin::net {
namespace {

using namespace std::chrono_literals;

// A connected pair over loopback.
struct Pair {
  // Either end stays null when its side of the connection failed, so the tests check both before
  // use.
  std::unique_ptr<Conn> client, server;
};

Pair connected() {
  auto l = Listener::Listen("127.0.0.1", "0");
  EXPECT_TRUE(l) << l.error().Text();
  Pair p;
  // Accept waits in its own thread while this one dials. The thread writes p.server by reference,
  // so it is joined before p is returned.
  std::jthread accept([&] {
    auto c = (*l)->Accept(5s);
    if (c) p.server = std::move(*c);
  });
  auto c = Conn::Dial(base::Context::Background(), "127.0.0.1", std::to_string((*l)->Port()), 5s);
  EXPECT_TRUE(c) << c.error().Text();
  if (c) p.client = std::move(*c);
  accept.join();
  return p;
}

TEST(Conn, CarriesBytesBothWays) {
  Pair p = connected();
  ASSERT_TRUE(p.client && p.server);
  // More than the socket buffers hold: the writer waits for the reader.
  std::string big(8 << 20, '\0');
  // The pattern repeats every 251 bytes (0, 131, 11, ...), which does not divide the 65536-byte
  // buffer: 65536 % 251 is 25. A lost or swapped chunk therefore shows up in the comparison.
  for (size_t i = 0; i < big.size(); i++) big[i] = char(i * 131 % 251);
  std::jthread writer([&] { EXPECT_TRUE(p.client->Write(big)); });
  std::string got;
  char buf[65536];
  // Makes a stalled transfer fail the read instead of blocking it for good.
  p.server->SetReadDeadline(base::Clock::now() + 10s);
  while (got.size() < big.size()) {
    auto n = p.server->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().Text();
    got.append(buf, *n);
  }
  writer.join();
  EXPECT_EQ(got, big);
  ASSERT_TRUE(p.server->Write("back"));
  auto n = p.client->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "back");
  // Destroying the server's end closes its descriptor, which the client reads as the end of the
  // stream.
  p.server.reset();
  EXPECT_TRUE(base::Is(p.client->Read(buf, sizeof buf).error(), EndOfStream()));
}

TEST(Conn, ABlockedReadEndsAtItsDeadlineOnCloseAndWithItsContext) {
  struct Case {
    const char* name;
    // Done from another thread while a read waits.
    std::function<void(Conn&, const base::CancelFunc&)> act;
    // A reference to the shared error object, so that the address comparison further down can pick
    // out the Closed() case.
    const Error& want;
  } cases[] = {
      {"deadline moved into the past", [](Conn& c, auto&) { c.SetReadDeadline(base::Clock::now()); }, Timeout()},
      {"deadline passes", [](Conn& c, auto&) { c.SetReadDeadline(base::Clock::now() + 30ms); }, Timeout()},
      {"closed", [](Conn& c, auto&) { c.Close(); }, Closed()},
      {"context ended", [](Conn&, auto& cancel) { cancel(); }, Timeout()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = connected();
    ASSERT_TRUE(p.client && p.server);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Declared after p, so it is destroyed before the stream it refers to. It works by moving the
    // deadlines into the past, which is why the ended context is expected to give Timeout() and
    // not a context error.
    auto reg = CancelOnDone(ctx, *p.client);
    std::jthread other([&, cancel = cancel] {
      // Gives the read time to block first. In the "deadline passes" case the read thus ends about
      // 50 ms after the thread starts: 20 ms here and 30 ms of deadline.
      std::this_thread::sleep_for(20ms);
      c.act(*p.client, cancel);
    });
    char buf[16];
    auto r = p.client->Read(buf, sizeof buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), c.want)) << r.error().Text();
    other.join();
    // Later calls fail at once too.
    EXPECT_FALSE(p.client->Read(buf, sizeof buf));
    if (&c.want == &Closed()) {
      EXPECT_TRUE(base::Is(p.client->Write("x").error(), Closed()));
    }
  }
}

TEST(Conn, DialSaysWhyItFailed) {
  auto ctx = base::Context::Background();
  auto l = Listener::Listen("127.0.0.1", "0");
  ASSERT_TRUE(l);
  // Borrowing a port the system just handed out gives a number that is very likely free once the
  // listener is gone.
  std::string port = std::to_string((*l)->Port());
  l->reset();  // nothing listens there now
  auto refused = Conn::Dial(ctx, "127.0.0.1", port, 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "dial tcp 127.0.0.1:" + port + ": connect: connection refused");

  auto v6 = Conn::Dial(ctx, "::1", port, 5s);
  ASSERT_FALSE(v6);
  // Only the start of the text is compared, because the reason depends on whether the host has
  // IPv6 at all. The brackets around the address are the point.
  EXPECT_EQ(v6.error().Text().rfind("dial tcp [::1]:" + port + ": ", 0), 0u) << v6.error().Text();

  auto [done, cancel] = base::WithCancel(ctx);
  // The context ends before dialling starts, so its error must win over the refusal this port
  // would give.
  cancel();
  auto ended = Conn::Dial(done, "127.0.0.1", port, 5s);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(base::Is(ended.error(), base::Canceled())) << ended.error().Text();
  EXPECT_EQ(JoinHostPort("fe80::1", "990"), "[fe80::1]:990");
}

TEST(Listener, AcceptEndsAtItsLimitAndOnClose) {
  auto l = Listener::Listen("127.0.0.1", "0");
  ASSERT_TRUE(l);
  EXPECT_TRUE(base::Is((*l)->Accept(20ms).error(), Timeout()));
  // The limit of the next Accept is far longer than this sleep, so only Close can explain a prompt
  // Closed().
  std::jthread closer([&] {
    std::this_thread::sleep_for(20ms);
    (*l)->Close();
  });
  EXPECT_TRUE(base::Is((*l)->Accept(10s).error(), Closed()));
  EXPECT_FALSE(Listener::Listen("not an address", "0"));
}

TEST(Datagram, SendsReceivesAndEnds) {
  auto a = Datagram::Open({.address = "127.0.0.1"});
  auto b = Datagram::Open({.address = "127.0.0.1"});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*b)->SendTo("hello, printer", "127.0.0.1", (*a)->Port()));
  // Shorter than the 14 bytes sent, so that the datagram gets cut.
  char buf[5];
  std::string from;
  int port = 0;
  (*a)->SetReadDeadline(base::Clock::now() + 5s);
  auto n = (*a)->ReadFrom(buf, sizeof buf, &from, &port);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::string(buf, *n), "hello");  // cut at the buffer
  EXPECT_EQ(from, "127.0.0.1");
  EXPECT_EQ(port, (*b)->Port());

  (*a)->SetReadDeadline(base::Clock::now() + 20ms);
  // The remaining 9 bytes of the first datagram were discarded with it, so nothing is left to read
  // and the deadline passes.
  EXPECT_TRUE(base::Is((*a)->ReadFrom(buf, sizeof buf).error(), Timeout()));
  (*a)->SetReadDeadline(std::nullopt);
  std::jthread closer([&] {
    std::this_thread::sleep_for(20ms);
    (*a)->Close();
  });
  EXPECT_TRUE(base::Is((*a)->ReadFrom(buf, sizeof buf).error(), Closed()));

  // A port is shared only among sockets that all ask for it.
  auto shared = Datagram::Open({.port = 0, .sharePort = true});
  ASSERT_TRUE(shared);
  EXPECT_TRUE(Datagram::Open({.port = (*shared)->Port(), .sharePort = true}));
  // Same port and address, but without sharePort, so bind refuses it.
  EXPECT_FALSE(Datagram::Open({.port = (*shared)->Port()}));
  EXPECT_FALSE(Datagram::Open({.address = "::1"}));
}

}  // namespace
}  // namespace ovrin::net
