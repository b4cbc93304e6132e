/*
 * Tests the parsing of single announcements, then a whole discovery over real multicast sockets.
 * The second test starts its own binary again under unshare, and an environment variable tells the
 * inner run that it is the inner one. The outer run only checks how the inner one exited. Inside,
 * loopback is prepared for multicast, test peers take the announcement port and the search group,
 * and Discover runs on a thread of its own while announcements are sent.
 */
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "internal/bambu/bambu.h"
#include "internal/base/proc.h"
#include "testing/emulated_testing.h"
#include "tools/printer/ssdp.h"

namespace ovrin::bambu {
namespace {

using namespace std::chrono_literals;
namespace proc = base::proc;

// Each header in more must end with its own CRLF, because the CRLF added last is the empty line
// that closes the headers.
std::string notify(const std::string& usn, const std::string& more = "",
                   const std::string& nt = "urn:bambulab-com:device:3dprinter:1") {
  return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1990\r\nNT: " + nt + "\r\nUSN: " + usn + "\r\n" + more + "\r\n";
}

TEST(Announcements, AreParsedAndFiltered) {
  struct Case {
    // The case with a NUL byte gives its length, 12 (6 letters, CRLF, 2 bytes, CRLF), since a
    // plain literal would end at the NUL.
    std::string datagram;
    bool ok;
    // Left at its defaults where ok is false, as it is compared only after a successful parse.
    Found want;
  } cases[] = {
      {notify("01P00A1",
              "Location: 192.168.1.20\r\nDevModel.bambu.com: C12\r\nDevName.bambu.com:  Shop P1S \r\n"
              "DevConnect.bambu.com: LAN\r\n"),
       true,
       {"192.168.1.20", "01P00A1", ModelOf("", "C12"), "Shop P1S", true}},
      // A search's answer; header names in any case; no Location: the sender's address.
      {"HTTP/1.1 200 OK\r\nst: urn:BambuLab-com:device:3dprinter:1\r\nusn:  00M09A2 \r\n"
       "devconnect.bambu.com: cloud\r\n\r\n",
       true,
       {"10.0.0.7", "00M09A2", ModelOf("00M", ""), "X1 Carbon", false}},
      {notify("X", "Location: fe80::1\r\n"), true, {"fe80::1", "X", ModelOf("X", ""), "Bambu Lab printer", false}},
      // Not announcements of printers.
      {notify("01P00A1", "", "upnp:rootdevice"), false},
      {notify("01P00A1", "Location: http://192.168.1.20/desc.xml\r\n"), false},
      {notify("   "), false},
      {"M-SEARCH * HTTP/1.1\r\nST: urn:bambulab-com:device:3dprinter:1\r\nUSN: 1\r\n\r\n", false},
      {"HTTP/1.1 404 Not Found\r\nST: bambulab\r\nUSN: 1\r\n\r\n", false},
      {"", false},
      {std::string("NOTIFY\r\n\x00\xff\r\n", 12), false},
  };
  for (auto& c : cases) {
    auto f = parseAnnouncement(c.datagram, "10.0.0.7");
    ASSERT_EQ(bool(f), c.ok) << c.datagram;
    if (!f) continue;
    EXPECT_EQ(f->Host, c.want.Host);
    EXPECT_EQ(f->Serial, c.want.Serial);
    // The code alone is compared: the expected rows come from ModelOf too.
    EXPECT_EQ(f->Model.Code, c.want.Model.Code);
    EXPECT_EQ(f->Name, c.want.Name);
    EXPECT_EQ(f->LANOnly, c.want.LANOnly);
  }
  EXPECT_EQ(searchDatagram().size(), 121u);
}

// Runs this test again inside a private network namespace (so that the
// multicast search never leaves the machine); true when this is that run.
bool insideNamespace(const char* test) {
  if (std::getenv("OVRIN_IN_NETNS")) return true;
  // Root can create a network namespace directly; another user needs -r as well, which adds a user
  // namespace where it is mapped to root.
  std::vector<std::string> unshare = {::geteuid() == 0 ? "-n" : "-rn"};
  auto self = proc::ExecutablePath();
  EXPECT_TRUE(self);
  auto env = proc::Environ();
  env.push_back("OVRIN_IN_NETNS=1");
  // The filter limits the inner run to the one test, so the name passed in must be that of the
  // calling test, suite included.
  auto run = proc::Run(base::Context::Background(),
                       {.path = "unshare",
                        .args = {unshare[0], *self, std::string("--gtest_filter=") + test},
                        .env = env,
                        .stdoutMode = proc::Out::Capture,
                        .stderrMode = proc::Out::Capture},
                       60s);
  EXPECT_TRUE(run);
  if (run) {
    // The inner run's failures reach the outer one only through the exit status, so its captured
    // output is shown here.
    EXPECT_TRUE(run->exit.Ok()) << run->out << run->err;
  }
  // False tells the outer run to return at once, as the work has been done in the inner one.
  return false;
}

bool canUnshare(std::string* why) {
  // The inner run is already in its namespace and must not depend on creating another.
  if (std::getenv("OVRIN_IN_NETNS")) return true;
  // Runs the harmless command "true" the same way, so a machine that forbids namespaces leads to a
  // skip with the reason, not a failure.
  auto probe = proc::Run(
      base::Context::Background(),
      {.path = "unshare", .args = {::geteuid() == 0 ? "-n" : "-rn", "true"}, .stderrMode = proc::Out::Capture}, 10s);
  if (probe && probe->exit.Ok()) return true;
  *why = probe ? probe->err : probe.error().Text();
  return false;
}

// Loopback up with multicast, and a route for the multicast groups.
void loopbackMulticast() {
  for (auto args : {std::vector<std::string>{"link", "set", "lo", "up", "multicast", "on"},
                    std::vector<std::string>{"route", "add", "224.0.0.0/4", "dev", "lo"}}) {
    auto r =
        proc::Run(base::Context::Background(), {.path = "ip", .args = args, .stderrMode = proc::Out::Capture}, 10s);
    ASSERT_TRUE(r && r->exit.Ok()) << (r ? r->err : r.error().Text());
  }
}

TEST(Discover, FindsPrintersInAPrivateNetwork) {
  // qemu-user (7.2) reads an 8-byte interface index from struct ip_mreqn on a
  // 64-bit target, past the 4 bytes the kernel defines.
  if (test::Emulated()) GTEST_SKIP() << "under qemu-user joining a multicast group fails with ENODEV";
  std::string why;
  if (!canUnshare(&why)) GTEST_SKIP() << "no private network namespace here (unshare: " << why << ")";
  if (!insideNamespace("Discover.FindsPrintersInAPrivateNetwork")) return;
  loopbackMulticast();

  // Another program holds the announcement port, sharing it.
  printer::PortSharer other(2021);
  // The port has to be held before Discover starts, or the test would not show that sharing works.
  ASSERT_TRUE(other.Bound());
  // One printer answers searches only; it is found through our search socket.
  printer::SsdpAnnouncer printers(
      "239.255.255.250", 1990,
      {"HTTP/1.1 200 OK\r\nST: urn:bambulab-com:device:3dprinter:1\r\nUSN: 01S00B2\r\nDevName.bambu.com: "
       "Beta\r\n\r\n"});
  ASSERT_TRUE(printers.Listening());

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 1500ms);
  Result<std::vector<Found>> found = base::Fail("not run");
  // With a search every 400 ms, about four fit into the 1500 ms, which leaves room for the two
  // required below on a slow machine.
  std::jthread discover([&, c = ctx] { found = Discover(c, {.searchEvery = 400ms}); });
  // The announcements go out once, so Discover's sockets must be open by then; about a second
  // remains for receiving them.
  std::this_thread::sleep_for(500ms);
  // Announcements to the group reach every listener of the shared port, ours too.
  printers.Announce({
      {"239.255.255.250", 2021, notify("01P00A1", "Location: 127.0.0.1\r\nDevName.bambu.com: Alpha old\r\n")},
      {"239.255.255.250", 2021, notify("01P00A1", "Location: 127.0.0.1\r\nDevName.bambu.com: Alpha\r\n")},
      {"239.255.255.250", 2021, notify("01P00C3", "Location: 127.0.0.1\r\n", "upnp:rootdevice")},
      {"239.255.255.250", 2021, "garbage"},
  });
  // Discover returns by itself when the 1500 ms are over. The join must come before found is read,
  // since the thread writes it.
  discover.join();
  cancel();
  ASSERT_TRUE(found) << found.error().Text();
  // Five messages lead to two printers: both Alpha announcements share a serial, Beta answers the
  // search, and the other device and the garbage are dropped.
  ASSERT_EQ(found->size(), 2u);
  // Not "Alpha old": the later announcement replaced the first.
  EXPECT_EQ((*found)[0].Name, "Alpha");
  EXPECT_EQ((*found)[0].Serial, "01P00A1");
  EXPECT_EQ((*found)[0].Host, "127.0.0.1");
  EXPECT_EQ((*found)[1].Name, "Beta");
  // Beta's answer has no Location, so this is the sender's address; it has no model code either,
  // so P1P comes from the serial's prefix.
  EXPECT_EQ((*found)[1].Host, "127.0.0.1");
  EXPECT_EQ((*found)[1].Model.Name, "P1P");
  // Discover's use of the shared port did not keep the other program from hearing announcements.
  EXPECT_GT(other.Received(), 0);
  auto searches = printers.Searches();
  ASSERT_GE(searches.size(), 2u);  // sent again while listening
  EXPECT_EQ(searches[0], searchDatagram());
}

}  // namespace
}  // namespace ovrin::bambu
