/*
 * Checks the JSON reader in two ways. Where nlohmann can be the judge, over fixed texts and
 * randomly edited ones, agree() compares the two verdicts and then, through toJSON, the values
 * held. Where the reader has rules of its own, such as decoding, absent fields, fault offsets and
 * tolerant reading, the tests spell out the result. The last test covers Read, which takes fields
 * from an nlohmann object, not from a Value.
 */
#include "internal/base/json.h"

#include <map>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"

namespace ovrin::base::json {
namespace {

using nl = nlohmann::json;

// The same value built through the reader's own accessors.
nl toJSON(Value v) {
  switch (v.kind()) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return v.Raw() == "true";
    // The raw text goes through nlohmann's own conversion, so both sides round alike and a
    // mismatch means the wrong stretch of text was taken.
    case Kind::Number: return nl::parse(v.Raw());
    case Kind::String: return Decode(v);
    case Kind::Array: {
      nl a = nl::array();
      Elements(v, [&](Value e) {
        a.push_back(toJSON(e));
        return true;
      });
      return a;
    }
    case Kind::Object: {
      nl o = nl::object();
      Members(v, [&](std::string_view k, Value m) {
        // Assignment lets a later duplicate replace an earlier one, as nlohmann's parse does:
        // {"dup":1,"dup":2} holds 2 on both sides.
        o[std::string(k)] = toJSON(m);
        return true;
      });
      return o;
    }
    default: return "missing";
  }
}

// Agreement with nlohmann's parser on what is JSON and what it holds.
void agree(const std::string& text) {
  Value v;
  bool ours = Parse(text, v);
  bool theirs = nl::accept(text);
  // Lone surrogate escapes are taken (and shown as U+FFFD) rather than
  // costing the whole line; so are numbers beyond a double's range, which
  // are only ever passed over.
  bool surrogates = text.find("\\ud") != std::string::npos || text.find("\\uD") != std::string::npos;
  if (!surrogates) {
    // The texts may hold invalid UTF-8, on which dump throws unless told to replace it. A failed
    // ASSERT leaves only agree(), not the test that called it.
    ASSERT_EQ(ours, theirs) << nl(text).dump(-1, ' ', true, nl::error_handler_t::replace);
  }
  // Both must accept: nl::parse throws on a text it refuses, and with surrogate escapes the
  // verdicts may differ.
  if (ours && theirs) {
    EXPECT_EQ(toJSON(v), nl::parse(text)) << text;
  }
}

TEST(RawJSON, AgreesWithAStrictParser) {
  // No verdict is written beside these texts, because nlohmann's is the expected one. The raw byte
  // cases cover a sequence cut short (c3), an overlong form (e0 80 80), an encoded surrogate (ed
  // a0 80) and a code point past U+10FFFF (f4 90 80 80).
  for (std::string text : {
           "",
           " ",
           "null",
           " true ",
           "false",
           "nul",
           "truex",
           "0",
           "-0",
           "01",
           "-",
           "1.",
           "1.5",
           ".5",
           "1e5",
           "1E+5",
           "1e",
           "1e-",
           "-1.25e-3",
           "\"\"",
           "\"a\"",
           "\"a",
           "\"\\\"\"",
           "\"\\x\"",
           "\"\\u00e9\"",
           "\"\\u00g9\"",
           "\"\\u12\"",
           "\"tab\there\"",
           "\"\x01\"",
           "\"\xc3\xa9\"",
           "\"\xc3\"",
           "\"\xe0\x80\x80\"",
           "\"\xed\xa0\x80\"",
           "\"\xf4\x90\x80\x80\"",
           "\"\xf0\x9f\x98\x80\"",
           "\"\xff\"",
           "\"\\ud83d\\ude00\"",
           "[]",
           "[ ]",
           "[1,]",
           "[,1]",
           "[1 2]",
           "[1,[2,[3]]]",
           "[",
           "]",
           "{}",
           "{ }",
           "{\"a\":1}",
           "{\"a\" 1}",
           "{\"a\":}",
           "{\"a\":1,}",
           "{1:2}",
           "{\"a\":1 \"b\":2}",
           "{\"a\":{\"b\":[true,null,{\"c\":\"d\"}]}}",
           "{\"dup\":1,\"dup\":2}",
           "1 2",
           "{} x",
           "[] \n",
           "\t{\"k\\\"q\":\"v\\\\\"}\r\n",
           "/* c */ 1",
       }) {
    SCOPED_TRACE(text);
    agree(text);
  }
  // Kept out of the list above because nlohmann refuses a number that overflows a double, so
  // agree() would fail on it.
  EXPECT_TRUE(Valid("[1e999]"));
}

TEST(RawJSON, AgreesOnMutatedLines) {
  const std::vector<std::string> seeds = {
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"Hi \"there\"\n"},{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls -la","n":-1.5e3}}]},"parent_tool_use_id":null,"session_id":"s"})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0KGgo\/AAAA"}}]}]}})",
      R"({"type":"result","subtype":"error_max_turns","is_error":true,"result":"","total_cost_usd":0.25,"x":[[],{},"é😀"]})",
  };
  const std::string alphabet = "{}[]\":,\\ \n\t0123456789.-+eEtrufalsn/abu\x01\xc3\xa9\xf0\x9f\xff";
  // A fixed seed, with plain remainders in place of the library's distributions, gives the same
  // texts on every run and platform, so a failure can be repeated.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 10000; ++round) {
    std::string text = seeds[rng() % seeds.size()];
    int edits = 1 + int(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      // One past the last byte is allowed, so that an insertion can append. Erasing and replacing
      // have no byte there and leave the text as it is.
      size_t at = rng() % (text.size() + 1);
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: text.insert(text.begin() + long(at), c); break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = c;
          break;
      }
    }
    agree(text);
    // Stops at the first bad text, since agree() returns normally after a failure and the
    // remaining rounds would go on.
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(RawJSON, DecodesStrings) {
  struct Case {
    std::string json, want;
  };
  for (const auto& tc : std::vector<Case>{
           {R"("plain")", "plain"},
           {R"("a\"b\\c\/d")", "a\"b\\c/d"},
           {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
           {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
           {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
           {R"("\ud83dx")", "\xef\xbf\xbdx"},
           {R"("\ude00\ud83d")", "\xef\xbf\xbd\xef\xbf\xbd"},
           {R"("\u0000")", std::string(1, '\0')},
       }) {
    Value v;
    ASSERT_TRUE(Parse(tc.json, v)) << tc.json;
    EXPECT_EQ(Decode(v), tc.want) << tc.json;
  }
}

TEST(RawJSON, TypedFieldsFollowRecordDecoding) {
  Value obj;
  ASSERT_TRUE(Parse(R"({"s":"x","n":null,"b":true,"num":3,"o":{},"a":[]})", obj));
  std::map<std::string, Value> m;
  Members(obj, [&](std::string_view k, Value v) {
    m[std::string(k)] = v;
    return true;
  });
  std::string s = "keep";
  EXPECT_TRUE(String(m["n"], s));
  EXPECT_EQ(s, "keep");
  // Indexing the map with an unknown key creates a default Value, which plays the absent field.
  // Like null it counts as success; only a value of another kind, such as num below, returns
  // false.
  EXPECT_TRUE(String(m["missing"], s));
  EXPECT_TRUE(String(m["s"], s));
  EXPECT_EQ(s, "x");
  EXPECT_FALSE(String(m["num"], s));
  bool b = false;
  EXPECT_TRUE(Bool(m["b"], b));
  EXPECT_TRUE(b);
  EXPECT_FALSE(Bool(m["s"], b));
  EXPECT_TRUE(ObjectOrNull(m["o"]) && ObjectOrNull(m["n"]) && !ObjectOrNull(m["a"]));
  EXPECT_TRUE(ArrayOrNull(m["a"]) && !ArrayOrNull(m["s"]));
}

TEST(RawJSON, SaysWhereAndWhyATextIsNoJSON) {
  struct Case {
    std::string text;
    std::string_view what;
    // Counted in bytes from 0. A text cut short reports its length, here 25. In {"a":01} the 0 at
    // 5 is already a whole number, so the 1 at 6 is at fault; a misspelt word such as tru is
    // reported at its first letter, 5, not where it goes wrong.
    size_t offset;
  } cases[] = {
      {R"({"id":1,"method":"tools/c)", "the text ends early", 25},
      {"{\"a\":\"x\ty\"}", "a control character in a text", 7},
      {R"({"a":"\q"})", "an invalid escape in a text", 6},
      {"{\"a\":\"\xff\"}", "bytes that are not UTF-8", 6},
      {R"({"a":01})", "an unexpected character", 6},
      {R"({"a":-x})", "a number that is not valid", 6},
      {R"({"a" 1})", "an unexpected character", 5},
      {R"({"a":tru})", "an unexpected character", 5},
      {R"([1,2] 3)", "more after the value", 6},
  };
  for (const auto& c : cases) {
    Value v;
    Fault f;
    ASSERT_FALSE(Parse(c.text, v, &f)) << c.text;
    EXPECT_EQ(f.what, c.what) << c.text;
    EXPECT_EQ(f.offset, c.offset) << c.text;
  }
  Fault f{12, "the text ends early"};
  EXPECT_EQ(f.Text(), "the text ends early at byte 12");
}

// What Node and other forgiving writers send: lone surrogates, bytes that are
// not UTF-8, numbers beyond a double. Read tolerantly, each is a value.
TEST(RawJSON, TolerantReadingTakesWhatForgivingWritersSend) {
  struct Case {
    // Some literals below are split after \xff because a following b is a hex digit too and would
    // be read as part of the escape.
    std::string text;
    std::string key;
    std::string want;  // the member's decoded text, or its raw text for a number
  } cases[] = {
      {R"({"s":"\ud83d"})", "s", "\xef\xbf\xbd"},
      {"{\"s\":\"a\xff"
       "b\"}",
       "s",
       "a\xef\xbf\xbd"
       "b"},
      {"{\"s\":\"\xc3\"}", "s", "\xef\xbf\xbd"},
      {R"({"n":1e400})", "n", "1e400"},
      {R"({"n":-123456789012345678901234567890})", "n", "-123456789012345678901234567890"},
  };
  for (const auto& c : cases) {
    std::string storage;
    Value root;
    ASSERT_TRUE(ParseTolerant(c.text, storage, root)) << c.text;
    Value v = Find(root, c.key);
    // Numbers are compared as raw text, since a double could hold neither 1e400 nor all 30 digits
    // of the long integer.
    EXPECT_EQ(v.kind() == Kind::String ? Decode(v) : std::string(v.Raw()), c.want) << c.text;
    // The strict reader refuses raw bytes that are not UTF-8.
    if (!IsValidUTF8(c.text)) {
      EXPECT_FALSE(Valid(c.text)) << c.text;
    }
  }
  // A valid text is read in place; a broken one stays broken.
  std::string storage;
  Value root;
  std::string text = R"({"a":1})";
  ASSERT_TRUE(ParseTolerant(text, storage, root));
  // Equal pointers, not merely equal text, show that nothing was copied.
  EXPECT_EQ(root.Raw().data(), text.data());
  Fault f;
  // This text has two faults. The bad byte is tolerated, so the one reported is the end after the
  // comma.
  EXPECT_FALSE(ParseTolerant("{\"a\":\"\xff\",", storage, root, &f));
  EXPECT_EQ(f.what, "the text ends early");
}

TEST(RawJSON, FindTakesTheLastOfDuplicates) {
  Value obj;
  ASSERT_TRUE(Parse(R"({"id":1,"x":{"id":9},"id":"two"})", obj));
  EXPECT_EQ(Find(obj, "id").Raw(), R"("two")");
  EXPECT_TRUE(Find(obj, "none").Missing());
  EXPECT_TRUE(Find(Value("[1]"), "id").Missing());
  // Deep nesting costs no stack.
  std::string deep = R"({"a":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  // A reader that recursed for each of the 200000 levels could exhaust the stack. Don't pass this
  // text to agree(): toJSON does recurse.
  ASSERT_TRUE(Parse(deep, obj));
  EXPECT_EQ(Find(obj, "a").Raw().size(), 400000u);
}

TEST(FieldReader, ReadsStrictlyAndKeepsDefaults) {
  nl obj = nl::parse(R"({"text":"t","flag":true,"num":42,"neg":-5,"big":3000000000,"frac":1.5,
                         "texts":["a","b"],"mixed":["a",1],"null":null})");
  std::string text = "keep";
  EXPECT_EQ(Read(obj, "null", text), std::nullopt);
  EXPECT_EQ(Read(obj, "missing", text), std::nullopt);
  EXPECT_EQ(text, "keep");
  EXPECT_EQ(Read(obj, "text", text), std::nullopt);
  EXPECT_EQ(text, "t");

  // Takes the value by copy and returns it after the read, so each call below checks both the
  // fault, nullopt meaning none, and what the target holds. The type of the starting value selects
  // the conversion under test.
  auto check = [&](std::string_view key, auto value, std::optional<std::string> fault) {
    auto f = Read(obj, key, value, "rec.");
    EXPECT_EQ(f, fault) << key;
    return value;
  };
  EXPECT_EQ(check("num", std::string(), std::string("rec.num is a number, not a text")), "");
  EXPECT_TRUE(check("flag", false, std::nullopt));
  EXPECT_EQ(check("text", false, std::string("rec.text is a text, not true or false")), false);
  EXPECT_EQ(check("num", int64_t(0), std::nullopt), 42);
  EXPECT_EQ(check("neg", int64_t(0), std::nullopt), -5);
  EXPECT_EQ(check("big", int64_t(0), std::nullopt), 3000000000);
  // 3000000000 is past 2147483647, the largest 32-bit int. A refused number leaves the target at
  // its starting 7; likewise -5 must not wrap round into an unsigned, nor 1.5 be cut to 1.
  EXPECT_EQ(check("big", int(7), std::string("rec.big is a number, not a smaller number")), 7);
  EXPECT_EQ(check("neg", uint32_t(7), std::string("rec.neg is a number, not a smaller number")), 7u);
  EXPECT_EQ(check("frac", int64_t(7), std::string("rec.frac is a number, not a whole number")), 7);
  EXPECT_EQ(check("texts", std::vector<std::string>(), std::nullopt), (std::vector<std::string>{"a", "b"}));
  // One element of the wrong kind refuses the whole list, and the "a" before it is not left behind
  // in the target.
  EXPECT_TRUE(
      check("mixed", std::vector<std::string>(), std::string("rec.mixed is a list, not a list of texts")).empty());
  EXPECT_EQ(check("num", std::optional<int>(), std::nullopt), 42);
  EXPECT_EQ(check("null", std::optional<int>(), std::nullopt), std::nullopt);
  EXPECT_EQ(check("text", std::optional<int>(), std::string("rec.text is a text, not a whole number")), std::nullopt);
}

}  // namespace
}  // namespace ovrin::base::json
