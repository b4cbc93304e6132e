/*
 * Checks which pictures are accepted and which are refused, first through a table of media types,
 * encodings and sizes around the limit. Random texts then compare the picture decoder with the
 * base library's, which serves as the reference. The last tests feed whole MCP content lists, well
 * formed and broken, and try the shared patterns on sample names and version texts.
 */
#include <random>

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/program/internal.h"

namespace ovrin::program {
namespace {

std::string b64(std::string_view s) { return base::EncodeBase64(s); }

TEST(Pictures, Picture) {
  const std::string max(10 * 1024 * 1024, '\x89');
  struct Case {
    const char* name;
    std::string type, data;
    std::optional<std::string> want;
  };
  // No value in the last field means the input must be refused. "-_-_" has a valid length, so only
  // its alphabet can fail it. The 10 MiB text and the one a byte longer have equally many groups
  // and both pass the early size guess, so they test the check after decoding; the 20 MiB text is
  // stopped by the guess.
  std::vector<Case> cases = {
      {"png", "image/png", b64("\x89PNG"), "\x89PNG"},
      {"capitals", "IMAGE/PNG", b64("x"), "x"},
      {"jpeg", "image/jpeg", b64("jj"), "jj"},
      {"gif", "Image/Gif", b64("g"), "g"},
      {"webp", "image/webp", b64("w"), "w"},
      {"svg", "image/svg+xml", b64("<svg/>"), std::nullopt},
      {"no type", "", b64("x"), std::nullopt},
      {"empty", "image/png", "", std::nullopt},
      {"not base64", "image/png", "ab$d", std::nullopt},
      {"unpadded", "image/png", "eA", std::nullopt},
      {"white space", "image/png", "eA==\n", std::nullopt},
      {"URL alphabet", "image/png", "-_-_", std::nullopt},
      {"10 MiB", "image/png", b64(max), max},
      {"10 MiB and a byte", "image/png", b64(max + "x"), std::nullopt},
      {"far too large", "image/png", std::string(20 * 1024 * 1024, 'A'), std::nullopt},
  };
  for (const auto& tc : cases) {
    auto got = picture(tc.type, tc.data);
    ASSERT_EQ(got.has_value(), tc.want.has_value()) << tc.name;
    if (got) {
      // Compared as a truth value, so that a mismatch prints the case's name and not megabytes of
      // bytes.
      EXPECT_TRUE(got->Data == *tc.want) << tc.name;
      EXPECT_EQ(got->Path, "") << tc.name;
    }
  }
}

TEST(Pictures, DecodesBase64AsStrictlyAsTheBaseDecoder) {
  // A, Q, g and w end in four zero bits and so may stand before "=="; 9 and z may not. With the
  // padding and the foreign characters, short random texts reach both outcomes.
  const std::string alphabet = "AQgw+/=9z$ \n";
  // The fixed seed repeats the same texts on each run, so a failure can be reproduced.
  std::mt19937 rng(5);
  for (int round = 0; round < 50000; ++round) {
    std::string text(rng() % 13, 'A');
    for (auto& c : text) c = alphabet[rng() % alphabet.size()];
    if (round % 3 == 0) text = base::EncodeBase64(text);  // plenty of valid ones too
    auto want = base::DecodeBase64(text);
    auto got = picture("image/png", text);
    // An empty text is no picture, whatever the base decoder makes of it.
    ASSERT_EQ(got.has_value(), want.has_value() && !want->empty()) << text;
    if (got) {
      ASSERT_EQ(got->Data, *want) << text;
    }
  }
}

TEST(Pictures, MCPContent) {
  // "\/" is how some writers escape the slashes of base64.
  std::string slashy = b64("\xff\xff\xff");
  ASSERT_EQ(slashy, "////");
  std::string content = R"([{"type":"text","text":"hi"},)"
                        R"({"type":"image","data":")" +
                        b64("one") +
                        R"(","mimeType":"image/png"},)"
                        R"({"type":"image","data":"bad$","mimeType":"image/png"},)"
                        R"({"type":"image","data":")" +
                        b64("svg") +
                        R"(","mimeType":"image/svg+xml"},)"
                        R"({"type":"resource","data":")" +
                        b64("res") +
                        R"(","mimeType":"image/png"},)"
                        R"({"type":"image","mimeType":"image/png"},)"
                        R"({"type":"image","data":"\/\/\/\/","mimeType":"IMAGE/WEBP"}])";
  auto got = mcpPictures(content);
  // Only the first and last image blocks count. Bad base64, an unlisted media type, another block
  // type and missing data each drop their own block and leave the rest.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Data, "one");
  EXPECT_EQ(got[1].Data, "\xff\xff\xff");

  // The list with "b25l" holds a valid picture before a stray string, and still has to give
  // nothing.
  for (const char* bad : {"", "not json", "{}", R"("x")", R"([{"type":"image","data":5,"mimeType":"image/png"}])",
                          R"([{"type":"image","data":"b25l","mimeType":"image/png"},"x"])", "[1]"}) {
    EXPECT_TRUE(mcpPictures(bad).empty()) << bad;
  }
  EXPECT_TRUE(mcpPictures("null").empty());
}

TEST(Pictures, SharedPatterns) {
  EXPECT_TRUE(re2::RE2::FullMatch("my_tool-2", namePattern()));
  EXPECT_FALSE(re2::RE2::FullMatch("my tool", namePattern()));
  EXPECT_FALSE(re2::RE2::FullMatch("", namePattern()));
  int major = 0;
  // The version may stand anywhere in the text, and the group captures just the major number; two
  // parts, as in "2.1", are not enough.
  EXPECT_TRUE(re2::RE2::PartialMatch("opencode 1.12.3-beta", versionPattern(), &major));
  EXPECT_EQ(major, 1);
  EXPECT_FALSE(re2::RE2::PartialMatch("version 2.1", versionPattern()));
}

}  // namespace
}  // namespace ovrin::program
