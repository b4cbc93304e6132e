/*
 * Pins the JSON text of the API records and the RFC 3339 text of times. Encoding is compared as
 * dumped text, so key order, left-out keys and zero values all count. Decoding goes through
 * get<T>() and is checked by comparing records, or by the exception a wrong type raises. The last
 * test drives ParseTime and FormatTime directly, and expires_at shows the same time format inside
 * a record.
 */
#include <gtest/gtest.h>

#include "internal/api/api.h"

namespace ovrin::api {
namespace {

using std::chrono::system_clock;

TEST(Records, EncodeKeysInOrderLeavingOutEmptyOnes) {
  Task t;
  t.ID = 1;
  // Empty strings, 0 and false of a Task are sent, and only the empty owner list is missing. The
  // text comparison needs a json type that keeps insertion order, as one sorting its keys would
  // put "device" first.
  EXPECT_EQ(json(t).dump(),
            R"({"id":1,"thread_id":0,"prompt":"","folder":"","session_id":"","token":"","mcp_url":"","program":"",)"
            R"("kind":"","device":"","file":"","new_folder":"","is_isolated":false})");
  t.GitHubOwners = {"me", "org"};
  EXPECT_EQ(json(t)["github_owners"].dump(), R"(["me","org"])");

  // Unlike a Task's, the empty last text of an Event is dropped.
  EXPECT_EQ(json(Event{3, "notice", "b", ""}).dump(), R"({"sequence":3,"kind":"notice","body":"b"})");
  EXPECT_EQ(json(Folder{"n", false, ""}).dump(), R"({"name":"n","git":false})");
  EXPECT_EQ(json(Outcome{"failed", "", "", "", "", "", {}}).dump(), R"({"status":"failed"})");

  // The four numbers of a device: absent is left out, 0 is sent.
  Device d{"printer", "id", "n", "", false, "idle", "", std::nullopt, 0, std::nullopt, 0, ""};
  EXPECT_EQ(json(d).dump(), R"({"kind":"printer","identifier":"id","name":"n","can_print":false,"status":"idle",)"
                            R"("remaining_minutes":0,"total_layers":0})");
}

TEST(Records, RoundTrip) {
  // No field has its default value, so a key lost in either direction makes the records differ.
  Task t{5, 6, "p", "f", "s", "tok", "http://m", "codex", "print", "dev", "a.3mf", "new", true, {"o"}};
  EXPECT_EQ(json(t).get<Task>(), t);
  // The last number is 0 and must come back as a present 0, not as absent.
  Device d{"printer", "id", "n", "P1S", true, "printing", "j", 50, 12, 3, 0, "e"};
  EXPECT_EQ(json(d).get<Device>(), d);
  Outcome o{"succeeded", "s", "r", "e", "b", "d", {{"x.3mf", 1 << 30}}};
  EXPECT_EQ(json(o).get<Outcome>(), o);
  Machine m{"darwin/amd64", "1", "", {{"a", true, "o/r"}}, {{"pi", "key"}}, "", {"code"}};
  EXPECT_EQ(json(m).get<Machine>(), m);
  AskedTerminal a{"vk", t};
  EXPECT_EQ(json(a).get<AskedTerminal>(), a);
  GitHubToken g{"t", system_clock::time_point(std::chrono::seconds(1714564800)), "o/r"};
  EXPECT_EQ(json(g).dump(), R"({"token":"t","expires_at":"2024-05-01T12:00:00Z","repository":"o/r"})");
  EXPECT_EQ(json(g).get<GitHubToken>(), g);
}

TEST(Records, DecodeKeepsDefaultsForMissingKeysAndNull) {
  // A null counts as a missing key, for a text and for a list alike, and an unknown key is skipped
  // whatever it holds.
  auto t = json::parse(R"({"id":9,"prompt":null,"unknown":{"x":1},"github_owners":null})").get<Task>();
  Task want;
  want.ID = 9;
  EXPECT_EQ(t, want);
  auto d = json::parse(R"({"name":"n","progress":null,"layer":0})").get<Device>();
  EXPECT_FALSE(d.Progress.has_value());
  EXPECT_EQ(d.Layer, 0);
  EXPECT_EQ(json::parse("null").get<Question>(), Question{});
}

TEST(Records, DecodeRefusesWrongTypes) {
  struct Case {
    std::string text;
    std::function<void(const json&)> decode;
  };
  auto task = [](const json& j) { (void)j.get<Task>(); };
  auto device = [](const json& j) { (void)j.get<Device>(); };
  auto token = [](const json& j) { (void)j.get<GitHubToken>(); };
  // Each text is valid JSON, so only the decoding can throw. The two large numbers fail on range:
  // 18446744073709551615 is 2^64-1, and 3000000000 is above the 32-bit limit of 2147483647.
  std::vector<Case> cases = {
      {R"({"id":"42"})", task},
      {R"({"id":4.5})", task},
      {R"({"id":true})", task},
      {R"({"id":18446744073709551615})", task},
      {R"({"prompt":7})", task},
      {R"({"is_isolated":1})", task},
      {R"({"github_owners":"me"})", task},
      {R"({"github_owners":["me",3]})", task},
      {R"([1])", task},
      {R"("task")", task},
      {R"({"progress":3000000000})", device},
      {R"({"layer":"3"})", device},
      {R"({"expires_at":"tomorrow"})", token},
      {R"({"expires_at":1714564800})", token},
      {R"({"task":[]})", [](const json& j) { (void)j.get<AskedTerminal>(); }},
      {R"({"printables":[{"size":"1"}]})", [](const json& j) { (void)j.get<Outcome>(); }},
  };
  for (const Case& tc : cases) {
    EXPECT_THROW(tc.decode(json::parse(tc.text)), json::type_error) << tc.text;
  }
}

TEST(Records, Time) {
  // The cast to the clock's own duration truncates as ParseTime does, so both sides agree on any
  // tick length.
  auto at = [](int64_t secs, int64_t nanos = 0) {
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
        std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
  };
  struct Case {
    std::string text;
    std::optional<system_clock::time_point> want;
  };
  // An offset is subtracted: 14:00 at +02:00 is 12:00 UTC, and 06:30 at -05:30 is 12:00 too. No
  // value means the text is refused.
  std::vector<Case> cases = {
      {"2024-05-01T12:00:00Z", at(1714564800)},
      {"2024-05-01t12:00:00z", at(1714564800)},
      {"2024-05-01T14:00:00+02:00", at(1714564800)},
      {"2024-05-01T06:30:00-05:30", at(1714564800)},
      {"2024-05-01T12:00:00.123456789Z", at(1714564800, 123456789)},
      {"2024-05-01T12:00:00.1234567891234Z", at(1714564800, 123456789)},
      {"2024-02-29T00:00:00Z", at(1709164800)},
      {"1969-12-31T23:59:59Z", at(-1)},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01 12:00:00Z", std::nullopt},
      {"2024-05-01T12:00:00", std::nullopt},
      {"2024-05-01T12:00:00.Z", std::nullopt},
      {"2024-05-01T12:00:00+0200", std::nullopt},
      {"2024-05-01T12:00:00Z ", std::nullopt},
      {"2024-5-01T12:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& tc : cases) EXPECT_EQ(ParseTime(tc.text), tc.want) << tc.text;

  for (std::string s : {"2024-05-01T12:00:00Z", "2024-05-01T12:00:00.5Z", "1999-12-31T23:59:59.000000001Z"}) {
    auto t = ParseTime(s);
    // Stops here on a failed parse, since the next line dereferences t.
    ASSERT_TRUE(t) << s;
    // Trailing zeros of the fraction are cut but leading ones stay: 500000000 ns gives ".5", and 1
    // ns gives ".000000001".
    EXPECT_EQ(FormatTime(*t), s);
  }
}

}  // namespace
}  // namespace ovrin::api
