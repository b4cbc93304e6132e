#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/bambu/watcher.h"

namespace ovrin::bambu {
namespace {

using nlohmann::json;

// Feeds the reports to a watcher (as the printer would publish them) and
// returns the status it derived.
Status after(const std::vector<json>& prints) {
  Watcher w(Printer{.Serial = "S"});
  for (auto p : prints) {
    p["command"] = "push_status";
    w.take(json{{"print", p}}.dump());
  }
  // Offline (no connection), which keeps the trays these cases look at.
  return w.Status();
}

json amsUnit(int id, std::vector<json> trays) { return json{{"id", std::to_string(id)}, {"tray", trays}}; }
json slot(int id, const char* type, const char* color, json remain = 50) {
  return json{{"id", std::to_string(id)}, {"tray_type", type}, {"tray_color", color}, {"remain", remain}};
}

TEST(Status, StatesJobsAndNumbers) {
  struct Case {
    json print;
    std::string state, job;
    std::optional<int64_t> progress, remaining, layer, total;
  } cases[] = {
      {{{"gcode_state", "RUNNING"},
        {"subtask_name", "benchy"},
        {"mc_percent", 41},
        {"mc_remaining_time", " 12 "},
        {"layer_num", 7.9},
        {"total_layer_num", 100}},
       "printing",
       "benchy",
       41,
       12,
       7,
       100},
      {{{"gcode_state", "PREPARE"}, {"subtask_name", "a"}, {"total_layer_num", 0}}, "preparing", "a", {}, {}, {}, {}},
      {{{"gcode_state", "INIT"}}, "preparing", ""},
      {{{"gcode_state", "SLICING"}}, "preparing", ""},
      {{{"gcode_state", "PAUSE"}, {"mc_remaining_time", 3}}, "paused", "", {}, 3},
      {{{"gcode_state", "FINISH"}, {"mc_percent", 100}, {"mc_remaining_time", 0}}, "finished", "", 100, {}},
      {{{"gcode_state", "FAILED"}, {"subtask_name", "x"}}, "failed", "x"},
      // Idle shows no job and no numbers; unknown words and other case are idle.
      {{{"gcode_state", "IDLE"}, {"subtask_name", "old"}, {"mc_percent", 100}, {"layer_num", 3}}, "idle", ""},
      {{{"gcode_state", "finish"}}, "idle", ""},
      {{{"gcode_state", 7}}, "idle", ""},
      {json::object(), "idle", ""},
      // Wrong types count as absent; numbers as strings and strings as numbers are read.
      {{{"gcode_state", "RUNNING"},
        {"subtask_name", 12},
        {"mc_percent", "x"},
        {"layer_num", json::array()},
        {"total_layer_num", "-3"},
        {"mc_remaining_time", true}},
       "printing",
       "12"},
  };
  for (auto& c : cases) {
    Status s = deriveStatus(c.print);
    SCOPED_TRACE(c.print.dump());
    EXPECT_EQ(s.State, c.state);
    EXPECT_EQ(s.Job, c.job);
    EXPECT_EQ(s.Progress, c.progress);
    EXPECT_EQ(s.RemainingMinutes, c.remaining);
    EXPECT_EQ(s.Layer, c.layer);
    EXPECT_EQ(s.TotalLayers, c.total);
  }
}

TEST(Status, ErrorsFunctionsAndCard) {
  struct Case {
    json print;
    std::string error;
    bool canPrint, developerKnown, sdcard;
  } cases[] = {
      {{{"print_error", 0x0500C010}}, "The printer reports error 0500C010.", true, false, true},
      {{{"print_error", "42"}}, "The printer reports error 0000002A.", true, false, true},
      {{{"print_error", 0}, {"sdcard", false}}, "", true, false, false},
      {{{"fun", "20000000"}}, "", false, true, true},
      {{{"fun", "3FFFFFFF"}, {"sdcard", "no"}}, "", false, true, true},
      {{{"fun", "0"}}, "", true, true, true},
      {{{"fun", "DFFFFFFF"}}, "", true, true, true},
      {{{"fun", "zz"}}, "", true, false, true},
      {{{"fun", ""}}, "", true, false, true},
      {{{"fun", "0x20000000"}}, "", true, false, true},
  };
  for (auto& c : cases) {
    Status s = deriveStatus(c.print);
    SCOPED_TRACE(c.print.dump());
    EXPECT_EQ(s.Error, c.error);
    EXPECT_EQ(s.CanPrint, c.canPrint);
    EXPECT_EQ(s.DeveloperKnown, c.developerKnown);
    EXPECT_EQ(s.SDCard, c.sdcard);
  }
}

TEST(Status, TraysFromTheAMSAndTheExternalSpool) {
  json print = {
      {"ams",
       {{"ams",
         {amsUnit(0, {slot(0, "pla", "ff8000ff", -1), slot(1, "", "000000"), slot(2, "PETG", "00FF00", 101)}),
          amsUnit(1, {slot(2, "PLA Matte", "fff", 100)}), "not a unit",
          json{{"tray", {json{{"tray_type", "ABS"}}}}}}}}},
      {"vir_slot",
       {json{{"tray_type", ""}}, json{{"id", "254"}, {"tray_type", "tpu"}, {"tray_color", "zzzzzz"}},
        json{{"tray_type", "PLA"}}}},
      {"vt_tray", {{"tray_type", "ASA"}}},
  };
  Status s = deriveStatus(print);
  std::vector<Tray> want = {{0, "PLA", "FF8000", -1},
                            {2, "PETG", "00FF00", -1},
                            {6, "PLA MATTE", "FFF", 100},
                            {0, "ABS", "", -1},
                            {254, "TPU", "ZZZZZZ", -1}};
  EXPECT_EQ(s.Trays, want);
  EXPECT_TRUE(s.HasAMS);

  // Without "vir_slot" the single "vt_tray" is the external spool; no AMS slot with a type: no AMS.
  Status v = deriveStatus({{"vt_tray", {{"tray_type", "asa"}, {"tray_color", "112233"}, {"remain", "7"}}},
                           {"ams", {{"ams", {amsUnit(0, {slot(0, "", "")})}}}}});
  EXPECT_EQ(v.Trays, (std::vector<Tray>{{254, "ASA", "112233", 7}}));
  EXPECT_FALSE(v.HasAMS);
  EXPECT_TRUE(deriveStatus({{"ams", "zz"}, {"vt_tray", 3}}).Trays.empty());
}

TEST(Status, ReportsMergeDeeplyAndByIdentifier) {
  json first = {{"gcode_state", "RUNNING"},
                {"mc_percent", 10},
                {"ams",
                 {{"ams",
                   {amsUnit(0, {slot(0, "PLA", "FFFFFF"), slot(1, "PLA", "000000"), slot(2, "PLA", "FF0000", 30),
                                slot(3, "PETG", "0000FF")}),
                    amsUnit(1, {slot(0, "ABS", "111111")})}}}}};
  // A later report naming unit 0 only, and in it slot 2 only (its id a number this time).
  json later = {{"mc_percent", 11}, {"ams", {{"ams", {json{{"id", 0}, {"tray", {json{{"id", 2}, {"remain", 80}}}}}}}}}};
  Status s = after({first, later});
  ASSERT_EQ(s.Trays.size(), 5u);
  EXPECT_EQ(s.Trays[2], (Tray{2, "PLA", "FF0000", 80}));
  EXPECT_EQ(s.Trays[0], (Tray{0, "PLA", "FFFFFF", 50}));
  EXPECT_EQ(s.Trays[3], (Tray{3, "PETG", "0000FF", 50}));
  EXPECT_EQ(s.Trays[4], (Tray{4, "ABS", "111111", 50}));

  // An empty unit list replaces the stored one; a new unit is appended.
  EXPECT_TRUE(after({first, {{"ams", {{"ams", json::array()}}}}}).Trays.empty());
  Status added = after({first, {{"ams", {{"ams", {amsUnit(2, {slot(1, "TPU", "222222")})}}}}}});
  ASSERT_EQ(added.Trays.size(), 6u);
  EXPECT_EQ(added.Trays[5].ID, 9);

  // The first report is stored as it comes, duplicates included; a list
  // whose elements lack "id" replaces the stored one.
  json dup = {{"ams", {{"ams", {amsUnit(0, {slot(1, "PLA", "AAAAAA"), slot(1, "PLA", "BBBBBB")})}}}}};
  EXPECT_EQ(after({dup}).Trays.size(), 2u);
  Status replaced = after({dup, {{"ams", {{"ams", {json{{"tray", {slot(0, "ABS", "CCCCCC")}}}}}}}}});
  EXPECT_EQ(replaced.Trays, (std::vector<Tray>{{0, "ABS", "CCCCCC", 50}}));
}

// What the watcher keeps of odd texts is what reading each report into a
// document and merging that gives.
TEST(Status, ReportsAreReadAsDocuments) {
  const std::vector<std::vector<std::string>> sequences = {
      // Numbers as a document reads them: -0 signed, fractions and exponents
      // double, 20 digits past 64 bits, out of range refused with the report.
      {R"({"a":-0,"b":1.50,"c":2e3,"d":12345678901234567890,"e":-9223372036854775809,"f":18446744073709551615})",
       R"({"a":7,"g":1e999})", R"({"a":1e-400,"h":-1})"},
      // Escapes, non-ASCII text, a lone surrogate (refused), names escaped and repeated.
      {R"({"s":"a\"b\\c\/d\n","t":"\u00e9\ud83d\ude00","u":"é"})", R"({"s":"\ud800"})",
       R"({"s":"x","s":"y","o":{"k":1},"o":{"l":2}})", R"({"o":{"k":5,"k":6}})", R"({"a\/b":3})",
       R"({"o":{"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"k":{"y":2},"k":{"z":3}}})"},
      // Shapes change: scalars over objects and lists, objects over scalars.
      {R"({"o":{"p":{"q":1}},"l":[1,2],"n":null})", R"({"o":3,"l":{"x":[]},"n":{"m":true}})",
       R"({"o":{"r":false},"l":{"x":[{"id":1}]},"n":"s"})"},
      // Lists by identifier: numbers and strings alike, 2.5 and "2.5", repeats
      // on both sides, empty lists (with space inside), elements without id.
      {R"({"ams":{"ams":[{"id":"0","tray":[{"id":"0","r":1},{"id":"1","r":2},{"id":"1","r":3}]},{"id":1}]}})",
       R"({"ams":{"ams":[{"id":0,"tray":[{"id":1,"r":9},{"id":"1","x":1},{"id":2.5}]},{"id":"2"}]}})",
       R"({"ams":{"ams":[{"id":"0","tray":[{"id":"2.5","r":4},{"r":5}]}]}})",
       R"({"ams":{"ams":[ ]},"l":[{"id":null},{"id":[]}]})", R"({"l":[{"id":{}},{"id":false},{"id":""}]})"},
      // Not reports: other commands, "print" not an object, no JSON, a command escaped.
      {R"({"print":{"command":"push_status","a":1},"print":{"command":"x","a":2}})", R"({"print":[]})", R"(nope)",
       R"({"print":{"command":"push_st\u0061tus","a":3}})", R"({"print":{"command":"push_status","a":4},"x":1e999})"},
  };
  for (auto& sequence : sequences) {
    Watcher w(Printer{.Serial = "S"});
    json want = json::object();
    for (std::string text : sequence) {
      // Plain objects are the "print" of a status report.
      if (text.starts_with("{\"") && !text.starts_with("{\"print\""))
        text = R"({"print":{"command":"push_status",)" + text.substr(1) + "}";
      SCOPED_TRACE(text);
      json doc = json::parse(text, nullptr, false);
      bool report = doc.is_object() && doc["print"].is_object() && doc["print"].value("command", "") == "push_status";
      if (report) deepMerge(want, doc["print"]);
      EXPECT_EQ(w.take(text), report);
      EXPECT_EQ(w.report().dump(), want.dump());
    }
  }
}

TEST(Status, TheKeptReportStaysWithinItsLimit) {
  const size_t limit = 16 * 1024;
  Watcher w(Printer{.Serial = "S"}, WatcherOptions{.reportLimit = limit});
  json first = {{"command", "push_status"}, {"ams", {{"ams", {amsUnit(0, {slot(0, "PLA", "FFFFFF")})}}}}};
  ASSERT_TRUE(w.take(json{{"print", first}}.dump()));
  EXPECT_EQ(w.Status().Trays.size(), 1u);
  // A printer that names 1 KiB of new members in every report: 200 KiB of them in all.
  size_t largest = 0;
  for (int i = 0; i < 200; i++) {
    const char* state = i % 2 ? "PAUSE" : "RUNNING";
    json print = {{"command", "push_status"}, {"gcode_state", state}};
    for (int k = 0; k < 8; k++) print[fmt::format("new_{}_{}", i, k)] = std::string(120, 'x');
    ASSERT_TRUE(w.take(json{{"print", print}}.dump()));
    largest = std::max(largest, w.report().dump().size());
    ASSERT_EQ(w.Status().GcodeState, state);  // the status follows every report
  }
  EXPECT_LE(largest, limit);
  // Past the limit the picture started again from one report, without the
  // AMS of the first.
  EXPECT_TRUE(w.Status().Trays.empty());
}

TEST(Status, OnlyStatusReportsChangeIt) {
  // Every report is already too old: the status shows offline.
  Watcher w(Printer{.Serial = "S"}, WatcherOptions{.offlineAfter = base::Duration(-1)});
  auto [replies, stopListening] = w.listen();
  auto [changed, stopWatching] = w.Subscribe();
  EXPECT_TRUE(w.take(R"({"print":{"command":"push_status","gcode_state":"RUNNING","mc_percent":5}})"));
  EXPECT_TRUE(changed.Take());
  EXPECT_FALSE(w.take(R"({"print":{"command":"project_file","result":"FAIL","gcode_state":"IDLE"}})"));
  EXPECT_TRUE(changed.Take());
  auto reply = replies.TryPop();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["result"], "FAIL");
  // Not JSON, no "print" object, too deep: ignored, nobody told.
  for (std::string bad : {std::string("not json"), std::string(R"({"print":3})"), std::string(R"({"pushing":{}})"),
                          std::string(R"([1,2])"), "{\"print\":" + std::string(100, '[') + std::string(100, ']') + "}"})
    EXPECT_FALSE(w.take(bad));
  EXPECT_FALSE(changed.Take());
  EXPECT_FALSE(replies.TryPop());
  // Eight replies fit; the ninth is dropped, never waited for.
  for (int i = 0; i < 9; i++) w.take(R"({"print":{"command":"x"}})");
  EXPECT_EQ(replies.Size(), 8u);
  stopListening();
  stopWatching();

  // Offline, with the derived fields kept but the job and numbers hidden.
  Status s = w.Status();
  EXPECT_EQ(s.State, "offline");
  EXPECT_FALSE(s.Connected);
  EXPECT_EQ(s.Job, "");
  EXPECT_FALSE(s.Progress);
  EXPECT_EQ(s.GcodeState, "RUNNING");
  EXPECT_EQ(w.next(), "1");
  EXPECT_EQ(w.next(), "2");
  EXPECT_FALSE(w.request({{"print", {}}}));
  EXPECT_EQ(w.request({}).error().Text(), "the printer is not connected");
}

}  // namespace
}  // namespace ovrin::bambu
