#include "internal/terminal/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/terminal/browser_peer_testing.h"
#include "internal/terminal/control.h"

namespace ovrin::terminal {
namespace {

using testing::BrowserPeer;

TEST(Records, LongOutputIsCutIntoFullRecordsWithConsecutiveNonces) {
  std::string key = base::RandomBytes(32);
  Sealer out(*base::Aead::New(key));
  auto opener = *base::Aead::New(key);
  std::string payload(2 * kMaxRecord + 1, 'x');
  payload.back() = 'y';
  auto msgs = out.SealAll(kBytes, payload);
  ASSERT_EQ(msgs.size(), 3u);
  std::string joined;
  std::vector<size_t> sizes;
  for (uint64_t i = 0; i < msgs.size(); ++i) {
    std::string plain;
    ASSERT_TRUE(opener.Open(BrowserPeer::Nonce(i), msgs[i], plain)) << i;  // the nonce is 0 0 0 0 and the counter
    EXPECT_EQ(plain[0], char(kBytes));
    sizes.push_back(plain.size() - 1);
    joined += plain.substr(1);
  }
  EXPECT_THAT(sizes, ::testing::ElementsAre(kMaxRecord, kMaxRecord, 1u));
  EXPECT_EQ(joined, payload);
  EXPECT_EQ(out.Next(), 3u);

  // An empty output is one record holding only the kind byte.
  auto empty = out.SealAll(kBytes, "");
  ASSERT_EQ(empty.size(), 1u);
  std::string plain;
  ASSERT_TRUE(opener.Open(BrowserPeer::Nonce(3), empty[0], plain));
  EXPECT_EQ(plain, std::string(1, char(kBytes)));
}

TEST(Records, RepeatedSkippedOrAlteredRecordsDoNotOpen) {
  // Each case: the messages the opener gets in turn; all but the last open.
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(Sealer&, base::Aead&)> make;
  } cases[] = {
      {"repeated",
       [](Sealer& s, base::Aead&) {
         auto m = s.Seal(kBytes, "a");
         return std::vector{m, m};
       }},
      {"skipped",
       [](Sealer& s, base::Aead&) {
         s.Seal(kBytes, "a");
         return std::vector{s.Seal(kBytes, "b")};
       }},
      {"flipped bit",
       [](Sealer& s, base::Aead&) {
         auto m = s.Seal(kBytes, "ab");
         m[1] ^= 0x20;
         return std::vector{m};
       }},
      {"cut", [](Sealer& s, base::Aead&) { return std::vector{s.Seal(kBytes, "ab").substr(0, 10)}; }},
      {"no kind byte",
       [](Sealer&, base::Aead& raw) {
         std::string m;
         raw.Seal(BrowserPeer::Nonce(0), "", m);
         return std::vector{m};
       }},
  };
  for (auto& c : cases) {
    std::string key = base::RandomBytes(32);
    Sealer out(*base::Aead::New(key)), in(*base::Aead::New(key));
    auto raw = *base::Aead::New(key);
    auto msgs = c.make(out, raw);
    for (size_t i = 0; i + 1 < msgs.size(); ++i) ASSERT_TRUE(in.Open(msgs[i])) << c.name;
    auto r = in.Open(msgs.back());
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(base::Is(r.error(), Changed())) << c.name;
    EXPECT_EQ(r.error().Text(), "a message was changed on its way") << c.name;
  }
}

TEST(Records, KeysAgreeWithTheBrowsersOwnDerivation) {
  auto machine = *base::P256::Generate();
  auto viewer = *base::P256::Generate();
  auto keys = DeriveKeys(machine, viewer.Public());
  ASSERT_TRUE(keys);
  // The browser's side, written out: agreement, salt, HKDF with the two infos.
  std::string secret = *viewer.Agree(machine.Public());
  std::string salt = base::Sha256("ovrin-terminal-1" + viewer.Public() + machine.Public());
  EXPECT_EQ(salt, Salt(viewer.Public(), machine.Public()));
  auto up = *base::Aead::New(*base::Hkdf(secret, salt, "viewer", 32));
  auto down = *base::Aead::New(*base::Hkdf(secret, salt, "machine", 32));

  Sealer in(std::move(keys->viewer)), out(std::move(keys->machine));
  std::string fromBrowser;
  up.Seal(BrowserPeer::Nonce(0), std::string("\x01{\"type\":\"hello\"}"), fromBrowser);
  auto rec = in.Open(fromBrowser);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->kind, kControl);
  EXPECT_EQ(rec->payload, R"({"type":"hello"})");
  std::string plain;
  ASSERT_TRUE(down.Open(BrowserPeer::Nonce(0), out.Seal(kBytes, "ls\r\n"), plain));
  EXPECT_EQ(plain, std::string("\0ls\r\n", 5));

  auto bad = DeriveKeys(machine, std::string(65, '\x04'));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "the key is not a P-256 point");
}

TEST(Records, ControlsWriteOnlyTheirSetFieldsAndRefuseWrongTypes) {
  EXPECT_EQ(EncodeControl({.Type = "ready"}), R"({"type":"ready"})");
  EXPECT_EQ(EncodeControl({.Type = "end", .Message = "exited", .ExitCode = 0}),
            R"({"type":"end","message":"exited","exit_code":0})");
  EXPECT_EQ(EncodeControl({.Type = "status", .State = "busy", .Message = "x"}),
            R"({"type":"status","state":"busy","message":"x"})");
  EXPECT_EQ(DecodeControl(R"({"type":"hello","cols":120,"rows":40})"),
            (Control{.Type = "hello", .Cols = 120, .Rows = 40}));
  EXPECT_EQ(DecodeControl(R"({"type":"focus","focused":true,"extra":[1]})"),
            (Control{.Type = "focus", .Focused = true}));
  for (const char* bad : {R"({"type":1})", R"({"type":"resize","cols":-1})", R"({"type":"resize","cols":65536})",
                          R"({"type":"resize","cols":2.5})", R"({"type":"focus","focused":1})", R"(["hello"])", "{",
                          R"({"type":"end","exit_code":"0"})"}) {
    EXPECT_EQ(DecodeControl(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace ovrin::terminal
