#include "internal/base/errtext.h"

#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/log.h"

namespace ovrin::base::errtext {
namespace {

// The registry is the process's: every test keeps values of its own.

TEST(Errtext, ScrubMasksKeptSecretsAndAddressUserInformation) {
  KeepSecret("tok-scrub-1234567890");
  KeepSecret("tok-scrub-12345");  // a prefix of the first: the longer one wins where both match
  KeepSecret("code-8899");
  KeepSecret("short");  // below kMinSecret: ordinary words stay
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tok-scrub-1234567890", "***"},
      {"Bearer tok-scrub-1234567890, again tok-scrub-1234567890.", "Bearer ***, again ***."},
      {"tok-scrub-12345 and tok-scrub-123456789", "*** and ***6789"},
      {"code-8899code-8899", "******"},
      {"a short word", "a short word"},
      {"no secret here", "no secret here"},
      {"", ""},
      {R"(Post "https://ann:pa55@example.com:8443/api": timed out)",
       R"(Post "https://***@example.com:8443/api": timed out)"},
      {"http://tokenonly@127.0.0.1/x?y", "http://***@127.0.0.1/x?y"},
      {"https://a@b@host/p", "https://***@host/p"},
      {"see https://u:p@one.example and ssh://git:x@two.example/r",
       "see https://***@one.example and ssh://***@two.example/r"},
      {"https://example.com/path@not-user-info", "https://example.com/path@not-user-info"},
      {"https://example.com?q=a@b", "https://example.com?q=a@b"},
      {"https://@example.com", "https://@example.com"},
      {"https://a@example.com https://ab@x", "https://*@example.com https://**@x"},
      {"git@github.com:acme/widgets.git", "git@github.com:acme/widgets.git"},
      {"://x@y and mailto:ann@example.com", "://x@y and mailto:ann@example.com"},
      {"'https://ann:tok-scrub-1234567890@h'", "'https://***@h'"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Scrub(in), want) << in;
}

TEST(Errtext, ErrorsAndLogLinesNeverShowAKeptSecret) {
  KeepSecret("tok-sink-abcdef");
  Error e("refused tok-sink-abcdef");
  EXPECT_EQ(e.Text(), "refused ***");
  EXPECT_EQ(Wrap(Error("x tok-sink-abcdef"), "outer: ").Text(), "outer: x ***");
  EXPECT_EQ(Error::WithStatus(403, "bad token tok-sink-abcdef").Text(), "bad token ***");
  EXPECT_EQ(Error("Get \"https://me:pw@h/x\"").Text(), "Get \"https://***@h/x\"");

  std::vector<std::string> lines;
  auto old = SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  Logf("token {} at {}", "tok-sink-abcdef", "https://me:pw@h");
  SetLogSink(old);
  EXPECT_EQ(lines, std::vector<std::string>{"token *** at https://***@h"});
}

TEST(Errtext, TheOldestSecretIsForgottenUnlessKeptAgain) {
  KeepSecret("renewed-0000");
  KeepSecret("forgotten-0000");
  for (size_t i = 0; i < kMaxSecrets - 1; ++i) {
    KeepSecret(fmt::format("filler-{:06}", i));
    if (i % 100 == 0) KeepSecret("renewed-0000");
  }
  EXPECT_EQ(Scrub("renewed-0000 forgotten-0000 filler-000510"), "*** forgotten-0000 ***");

  // A secret in use is held, and then never forgotten, however many passing
  // ones come after it; let go, it is a passing one again.
  std::optional<Hold> client(Hold("held-token-0000"));
  Hold copy = *client;
  for (size_t i = 0; i < 2 * kMaxSecrets; ++i) KeepSecret(fmt::format("passing-{:06}", i));
  EXPECT_EQ(Scrub("held-token-0000"), "***");
  client.reset();
  for (size_t i = 0; i < 2 * kMaxSecrets; ++i) KeepSecret(fmt::format("passing-{:06}", i));
  EXPECT_EQ(Scrub("held-token-0000"), "***");  // the copy still holds it
  { Hold gone = std::move(copy); }
  for (size_t i = 0; i < kMaxSecrets; ++i) KeepSecret(fmt::format("later-{:06}", i));
  EXPECT_EQ(Scrub("held-token-0000 later-000000"), "held-token-0000 ***");
}

TEST(Errtext, QuoteScrubsCutsAndEscapes) {
  KeepSecret("tok-quote-98765");
  EXPECT_EQ(Quote("app"), R"("app")");
  EXPECT_EQ(Quote("a\nb\x01"), R"("a\nb\x01")");
  EXPECT_EQ(Quote("x tok-quote-98765"), R"("x ***")");
  EXPECT_EQ(Quote("https://u:p@h"), R"("https://***@h")");
  EXPECT_EQ(Quote(std::string(300, 'a')), "\"" + std::string(200, 'a') + "\"...");
  // Cut on a character boundary: a euro sign is three bytes.
  EXPECT_EQ(Quote("ab\xe2\x82\xac", 4), "\"ab\"...");
}

TEST(Errtext, AtCountsLinesAndColumnsFromOne) {
  const std::vector<std::tuple<std::string, size_t, std::string>> cases = {
      {"abc", 0, "line 1, column 1: k"},        {"abc", 2, "line 1, column 3: k"},
      {"ab\ncd\nef", 3, "line 2, column 1: k"}, {"ab\ncd\nef", 7, "line 3, column 2: k"},
      {"ab\n", 3, "line 2, column 1: k"},       {"ab", 99, "line 1, column 3: k"},  // past the end: at the end
      {"", 0, "line 1, column 1: k"},
  };
  for (const auto& [input, offset, want] : cases) EXPECT_EQ(At(input, offset, "k"), want) << input << offset;
}

// What the JSON library says of a text, through JSON().
std::string jsonFault(const std::string& text) {
  try {
    auto parsed = nlohmann::json::parse(text);
    return "parsed: " + parsed.dump();
  } catch (const std::exception& e) {
    return JSON(e);
  }
}

TEST(Errtext, JSONFaultsGiveThePositionAndKindNeverTheText) {
  const std::string secret = "SECRET-json-4711";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\n  \"token\": \"" + secret + "\x01\"\n}",
       "line 2, column 29: invalid string: control character U+0001 (SOH) must be escaped to \\u0001"},
      {"{\n  \"token\": \"" + secret, "line 2, column 29: invalid string: missing closing quote"},
      {"{\"token\": \"" + secret + "\"", "line 1, column 29: unexpected end of input; expected '}'"},
      {"{\"a\": " + secret + "}", "line 1, column 7: invalid literal"},
      {"{\"token\": \"" + secret + "\xff\"}", "line 1, column 28: invalid string: ill-formed UTF-8 byte"},
      {"[1e99999]", "number overflow"},
  };
  for (const auto& [text, want] : cases) {
    std::string got = jsonFault(text);
    EXPECT_EQ(got, want) << text;
    EXPECT_EQ(got.find("SECRET"), std::string::npos) << got;
  }
  try {
    std::string s = nlohmann::json::parse("5").get<std::string>();
    ADD_FAILURE() << s;
  } catch (const std::exception& e) {
    EXPECT_EQ(JSON(e), "type must be string, but is number");
  }
  KeepSecret("tok-other-exception");
  EXPECT_EQ(JSON(std::runtime_error("failed near tok-other-exception")), "failed near ***");
}

}  // namespace
}  // namespace ovrin::base::errtext
