/*
 * Pins down the query-string reading, the exact error texts of Check, and the agreement between
 * encoders and decoders. The first two tests are tables whose failure output shows the offending
 * input. The last one writes records, reads them back and compares them whole.
 */
#include "tools/devservice/wire.h"

#include <gtest/gtest.h>

namespace ovrin::devservice::wire {
namespace {

TEST(Wire, QueryUnescaping) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  };
  // The failing rows cover a missing pair of digits, a single digit and a character that is not
  // hexadecimal. The last row mixes digit case and yields three bytes, one character in UTF-8.
  for (const Case& c : std::vector<Case>{{"a+b%26c", "a b&c"},
                                         {"%2B%25", "+%"},
                                         {"", ""},
                                         {"%", std::nullopt},
                                         {"%4", std::nullopt},
                                         {"%g0", std::nullopt},
                                         {"%e2%82%AC", "\xe2\x82\xac"}}) {
    EXPECT_EQ(QueryUnescape(c.in), c.want) << c.in;
  }
  bool bad = false;
  EXPECT_EQ(QueryValue("x=1&name=a%20b&name=c", "name", &bad), "a b");
  EXPECT_FALSE(bad);
  EXPECT_EQ(QueryValue("x=1", "name"), std::nullopt);
  EXPECT_EQ(QueryValue("name", "name"), "");
  // The flag is still false from the first call, so the check below shows that this call raised it
  // although it found the value.
  EXPECT_EQ(QueryValue("x=%zz&name=1", "name", &bad), "1");
  EXPECT_TRUE(bad);
}

TEST(Wire, CheckNamesWhatIsWrong) {
  // "a" and "c" are required and "b" is not, so the rows can leave out "b" but must send "c", if
  // only as null.
  std::initializer_list<Field> fields = {{"a", Type::String}, {"b", Type::Int, false}, {"c", Type::StringOrNull}};
  struct Case {
    const char* json;
    std::optional<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"a":"x","c":null})", std::nullopt},
           {R"({"a":"x","b":-3,"c":"y"})", std::nullopt},
           {R"([])", "it is not a JSON object"},
           {R"({"c":null})", "it has no \"a\""},
           {R"({"a":"x","b":1.5,"c":null})", "\"b\" of it is not a whole number"},
           {R"({"a":"x","b":true,"c":null})", "\"b\" of it is not a whole number"},
           {R"({"a":"x","c":1})", "\"c\" of it is not a text or null"},
           {R"({"a":"x","c":null,"d":0})", "it has an unknown key \"d\""},
           {R"({"a":"x","b":18446744073709551615,"c":null})", "\"b\" of it is out of range"},
       }) {
    EXPECT_EQ(Check(json::parse(c.json), fields, "it"), c.want) << c.json;
  }
}

TEST(Wire, RecordsReadBackWhatIsWritten) {
  // Filled by position, so the values follow the member order of the struct. The empty third value
  // is the login expected as null below, and the folder "notes" has no repo.
  api::Machine m{
      "darwin/amd64",   "1.2", "", {{"site", true, "acme/site"}, {"notes", false, ""}}, {{"claude", "max"}}, "key",
      {"code", "print"}};
  json j = EncodeMachine(m);
  EXPECT_TRUE(j["claude_login"].is_null());
  EXPECT_FALSE(j["folders"][1].contains("repo"));
  EXPECT_EQ(DecodeMachine(j).value(), m);

  api::Device d{
      .Kind = "printer", .Identifier = "01S", .Name = "P1S", .CanPrint = true, .Status = "idle", .Progress = 0};
  // Comparing the dumped text fixes the key order too, and shows that unset members are left out
  // while a progress of 0 stays.
  EXPECT_EQ(EncodeDevice(d).dump(),
            R"({"kind":"printer","identifier":"01S","name":"P1S","can_print":true,"status":"idle","progress":0})");
  EXPECT_EQ(DecodeDevice(EncodeDevice(d)).value(), d);

  api::Outcome o{.Status = "succeeded", .Result = "ok", .Printables = {{"a.3mf", 3}}};
  EXPECT_EQ(DecodeOutcome(EncodeOutcome(o)).value(), o);
  // The extra 250 milliseconds must vanish from the output rather than round or print.
  EXPECT_EQ(FormatTime(std::chrono::system_clock::from_time_t(1714564800) + std::chrono::milliseconds(250)),
            "2024-05-01T12:00:00Z");
}

}  // namespace
}  // namespace ovrin::devservice::wire
