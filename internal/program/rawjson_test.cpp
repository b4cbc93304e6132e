/*
 * Checks the undecoded JSON reader mainly by letting nlohmann's parser judge the same texts. agree
 * compares whether both accept a text, then rebuilds the value with toJSON, which recurses through
 * Elements and Members, and compares the results. Two tests feed it, one with chosen edge cases
 * and one with random edits of realistic lines; the other two check string decoding and typed
 * reads against fixed answers. Values are views, so the parsed text must outlive them.
 */
#include "internal/program/rawjson.h"

#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ovrin::program::rawjson {
namespace {

using nl = nlohmann::json;

// The same value built through the reader's own accessors.
nl toJSON(Value v) {
  switch (v.kind()) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return v.Raw() == "true";
    case Kind::Number:
      // Throws on a number beyond a double's range, so toJSON is called only once nlohmann has
      // accepted the whole text.
      return nl::parse(v.Raw());
    case Kind::String:
      return Decode(v);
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
        // A later duplicate replaces an earlier one, as in nlohmann's parser: {"dup":1,"dup":2}
        // gives 2 on both sides.
        o[std::string(k)] = toJSON(m);
        return true;
      });
      return o;
    }
    default:
      return "missing";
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
    // The text may hold invalid UTF-8, on which a strict dump would throw; here bad bytes are
    // replaced.
    ASSERT_EQ(ours, theirs) << nl(text).dump(-1, ' ', true, nl::error_handler_t::replace);
  }
  if (ours && theirs) {
    EXPECT_EQ(toJSON(v), nl::parse(text)) << text;
  }
}

TEST(RawJSON, AgreesWithAStrictParser) {
  for (std::string text : {
           "", " ", "null", " true ", "false", "nul", "truex", "0", "-0", "01", "-", "1.", "1.5", ".5", "1e5",
           "1E+5", "1e", "1e-", "-1.25e-3", "\"\"", "\"a\"", "\"a", "\"\\\"\"", "\"\\x\"", "\"\\u00e9\"",
           "\"\\u00g9\"", "\"\\u12\"", "\"tab\there\"", "\"\x01\"", "\"\xc3\xa9\"", "\"\xc3\"", "\"\xe0\x80\x80\"",
           "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xf0\x9f\x98\x80\"", "\"\xff\"", "\"\\ud83d\\ude00\"",
           "[]", "[ ]", "[1,]", "[,1]", "[1 2]", "[1,[2,[3]]]", "[", "]", "{}", "{ }", "{\"a\":1}", "{\"a\" 1}",
           "{\"a\":}", "{\"a\":1,}", "{1:2}", "{\"a\":1 \"b\":2}", "{\"a\":{\"b\":[true,null,{\"c\":\"d\"}]}}",
           "{\"dup\":1,\"dup\":2}", "1 2", "{} x", "[] \n", "\t{\"k\\\"q\":\"v\\\\\"}\r\n", "/* c */ 1",
       }) {
    SCOPED_TRACE(text);
    agree(text);
  }
  // Kept out of the list because nlohmann refuses 1e999 as out of range, so agree would fail on
  // it.
  EXPECT_TRUE(Valid("[1e999]"));
}

TEST(RawJSON, AgreesOnMutatedLines) {
  const std::vector<std::string> seeds = {
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"Hi \"there\"\n"},{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls -la","n":-1.5e3}}]},"parent_tool_use_id":null,"session_id":"s"})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0KGgo\/AAAA"}}]}]}})",
      R"({"type":"result","subtype":"error_max_turns","is_error":true,"result":"","total_cost_usd":0.25,"x":[[],{},"é😀"]})",
  };
  const std::string alphabet = "{}[]\":,\\ \n\t0123456789.-+eEtrufalsn/abu\x01\xc3\xa9\xf0\x9f\xff";
  // The seed is fixed, so a failing text comes up again on the next run.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 10000; ++round) {
    std::string text = seeds[rng() % seeds.size()];
    int edits = 1 + int(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the size, which lets an insertion append; erasing and overwriting
      // need a real byte, so they do nothing there.
      size_t at = rng() % (text.size() + 1);
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: text.insert(text.begin() + long(at), c); break;
        case 1: if (at < text.size()) text.erase(at, 1); break;
        default: if (at < text.size()) text[at] = c; break;
      }
    }
    agree(text);
    // A fatal assertion in agree returns only from agree, so the loop stops itself at the first
    // bad text.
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
  // The literal has static storage, so the views kept in the map stay valid after Members returns.
  ASSERT_TRUE(Parse(R"({"s":"x","n":null,"b":true,"num":3,"o":{},"a":[]})", obj));
  std::map<std::string, Value> m;
  Members(obj, [&](std::string_view k, Value v) {
    m[std::string(k)] = v;
    return true;
  });
  std::string s = "keep";
  EXPECT_TRUE(String(m["n"], s));
  EXPECT_EQ(s, "keep");
  // Looking up an absent key inserts a default Value, which is how a missing field is represented.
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

}  // namespace
}  // namespace ovrin::program::rawjson
