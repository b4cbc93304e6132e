#include "internal/base/text.h"

#include <gtest/gtest.h>

namespace ovrin::base {
namespace {

TEST(Text, QuoteAsGo) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0end", 7), R"("nul\x00end")"},
      {"\x1b[31m\x7f", R"("\x1b[31m\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                // cut sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xc2\x85", R"("\u0085")"},            // C1 control
      {"\xc2\xa0", R"("\u00a0")"},            // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},        // line separator
      {"\xe2\x80\x8b", R"("\u200b")"},        // zero-width space
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
  };
  for (const auto& [in, want] : cases) {
    std::string got = Quote(in);
    EXPECT_EQ(got, want) << want;
    for (unsigned char c : got) EXPECT_FALSE(c < 0x20 || c == 0x7f) << want;
  }
  // Every byte value alone and after a lead byte: never a raw control byte out.
  for (int b = 0; b < 256; ++b) {
    for (const std::string& s : {std::string(1, char(b)), std::string("\xe2") + char(b)}) {
      for (unsigned char c : Quote(s)) EXPECT_FALSE(c < 0x20 || c == 0x7f) << b;
    }
  }
}

TEST(Text, ClipAtACharacterBoundary) {
  EXPECT_EQ(Clip("short", 10), "short");
  EXPECT_EQ(Clip("exactly10!", 10), "exactly10!");
  EXPECT_EQ(Clip("a\xff"
                 "b",
                 10),
            "a\xef\xbf\xbd"
            "b");  // invalid bytes replaced first
  EXPECT_EQ(Clip("0123456789abc", 10), "0123\n[cut]");

  // 100,000 three-byte characters: the cut lands before a character, never in one.
  std::string euros;
  for (int i = 0; i < 100000; ++i) euros += "\xe2\x82\xac";
  std::string clipped = Clip(euros, 200000);
  EXPECT_LE(clipped.size(), 200000u);
  ASSERT_TRUE(EndsWith(clipped, "\n[cut]"));
  std::string kept = clipped.substr(0, clipped.size() - 6);
  EXPECT_LE(kept.size(), 199994u);
  EXPECT_EQ(kept.size() % 3, 0u);
  EXPECT_EQ(kept.size(), 199992u);
  EXPECT_TRUE(IsValidUTF8(kept));

  std::string ascii(300000, 'x');
  EXPECT_EQ(Clip(ascii, 200000), std::string(199994, 'x') + "\n[cut]");
  for (size_t limit : {0u, 3u, 6u, 7u}) EXPECT_LE(Clip(ascii, limit).size(), limit);
}

TEST(Text, FirstLineCutRunesAndSpaces) {
  const std::vector<std::pair<std::string, std::string>> firstLines = {
      {"  Fix the build\nand more", "Fix the build"},
      {"\n\n  title  \n", "title"},
      {"", ""},
      {std::string(100, 'a'), std::string(60, 'a')},
      {std::string(70, ' ') + "\xc3\xa9" + std::string(70, 'b'), "\xc3\xa9" + std::string(59, 'b')},
  };
  for (const auto& [in, want] : firstLines) EXPECT_EQ(FirstLine(in), want) << in;

  EXPECT_EQ(CutRunes("h\xc3\xa9llo", 2), "h\xc3\xa9");
  EXPECT_EQ(CutRunes("abc", 10), "abc");
  EXPECT_EQ(CutRunes("\xff\xfe"
                     "a",
                     2),
            "\xff\xfe");
  EXPECT_EQ(RuneCount("h\xc3\xa9\xff"), 3u);
  EXPECT_EQ(CutBytes("h\xc3\xa9llo", 2), "h");
  EXPECT_EQ(CutBytes("h\xc3\xa9llo", 3), "h\xc3\xa9");

  EXPECT_EQ(TrimSpace(" \t\r\n\xc2\xa0\xe3\x80\x80 x y \xe2\x80\x82\n"), "x y");
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(FoldSpace("  a \t\n b\xc2\xa0"
                      "c  "),
            "a b c");
  EXPECT_EQ(ValidUTF8("ok\xc3"), "ok\xef\xbf\xbd");
}

TEST(Text, Base64IsStrict) {
  struct Case {
    std::string text;
    Base64 kind;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", Base64::Std, ""},
      {"aGk=", Base64::Std, "hi"},
      {"aGk", Base64::StdRaw, "hi"},
      {"aGk", Base64::Std, std::nullopt},      // padding missing
      {"aGk=", Base64::StdRaw, std::nullopt},  // padding not wanted
      {"aGk==", Base64::Std, std::nullopt},
      {"aGl=", Base64::Std, std::nullopt},  // non-zero trailing bits
      {"aG k=", Base64::Std, std::nullopt},
      {"aGk=\n", Base64::Std, std::nullopt},
      {"A===", Base64::Std, std::nullopt},
      {"====", Base64::Std, std::nullopt},
      {"A", Base64::StdRaw, std::nullopt},
      {"+/8=", Base64::Std, "\xfb\xff"},
      {"-_8=", Base64::Std, std::nullopt},
      {"-_8=", Base64::URL, "\xfb\xff"},
      {"-_8", Base64::URLRaw, "\xfb\xff"},
      {"+/8", Base64::URLRaw, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeBase64(c.text, c.kind), c.want) << c.text;

  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(char(i));
  for (Base64 kind : {Base64::Std, Base64::StdRaw, Base64::URL, Base64::URLRaw}) {
    for (size_t n = 0; n < 6; ++n)
      EXPECT_EQ(DecodeBase64(EncodeBase64(all.substr(0, n), kind), kind), all.substr(0, n));
    EXPECT_EQ(DecodeBase64(EncodeBase64(all, kind), kind), all);
  }
  EXPECT_EQ(EncodeBase64("\xfb\xff", Base64::URLRaw), "-_8");
}

// The explicit length keeps the zero byte, and 0xff would show a sign error in the digit lookup.
TEST(Text, Hex) { EXPECT_EQ(Hex(std::string("\x00\xff", 2)), "00ff"); }

}  // namespace
}  // namespace ovrin::base
