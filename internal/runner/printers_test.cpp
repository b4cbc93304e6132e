// The pieces of the printers' support that need no printer: the file a print
// task names, the sliced files a task leaves, the texts, and when a device
// list is sent.
#include "internal/runner/printers.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "internal/base/fs.h"
#include "testing/temp_dir_testing.h"

namespace ovrin::runner {
namespace {

using namespace std::chrono_literals;
namespace fs = base::fs;

// Tests the pieces on real files in a temporary folder and on plain values, with no network and no
// waiting. The fixture puts the work folder one level below the temporary root, so that files
// beside it can play the part of files outside the work. File ages are set by hand and the send
// rules get their clock as an argument, which keeps the order of files and the passing of minutes
// independent of how fast the test runs.
class Folder : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs::MakeDirs(work)); }
  void file(const std::string& path, time_t modified = 0) {
    ASSERT_TRUE(fs::MakeDirs(fs::DirName(path)));
    ASSERT_TRUE(fs::WriteFile(path, "x"));
    // With 0 the file keeps the time of writing. Files written in quick succession could share a
    // time, so tests that depend on newest first must pass one.
    if (modified) {
      utimbuf t{modified, modified};
      ASSERT_EQ(::utime(path.c_str(), &t), 0);
    }
  }
  test::TempDir dir_{"printers-test-"};
  const std::string root = dir_.path, work = root + "/work";
};

TEST_F(Folder, TheFileToPrintMustBeAThreeMFInsideTheWork) {
  file(root + "/x.gcode.3mf");  // beside the work folder
  file(work + "/part.gcode.3mf");
  file(work + "/sub/Part.3MF");
  file(work + "/notes.txt");
  ASSERT_TRUE(fs::MakeDirs(work + "/dir.3mf"));
  // Three links for three outcomes: one leads out of the work and is refused, one leads to a file
  // beside it and yields that file's path, one leads nowhere and reads as a missing file. Relative
  // targets are resolved from the link's own folder.
  ASSERT_EQ(::symlink((root + "/x.gcode.3mf").c_str(), (work + "/out.3mf").c_str()), 0);
  ASSERT_EQ(::symlink("part.gcode.3mf", (work + "/in.3mf").c_str()), 0);
  ASSERT_EQ(::symlink("gone.3mf", (work + "/dangling.3mf").c_str()), 0);
  // An empty err marks a case that must succeed. want is the path after links and ".." are
  // resolved, so it equals work plus a name only while the temporary folder's own path contains no
  // links.
  struct Case {
    std::string file, want, err;
  } cases[] = {
      {"part.gcode.3mf", work + "/part.gcode.3mf", ""},
      {"sub/../sub/Part.3MF", work + "/sub/Part.3MF", ""},
      {"in.3mf", work + "/part.gcode.3mf", ""},
      {"", "", "no file to print"},
      {"/tmp/x.3mf", "", "no file to print"},
      {"../x.gcode.3mf", "", "../x.gcode.3mf is outside this work's folder"},
      {"out.3mf", "", "out.3mf is outside this work's folder"},
      {"missing.3mf", "", "missing.3mf is not in this work's folder any more"},
      {"dangling.3mf", "", "dangling.3mf is not in this work's folder any more"},
      {"dir.3mf", "", "dir.3mf is not a file"},
      {"notes.txt", "", "notes.txt is not a .3mf file"},
  };
  for (auto& c : cases) {
    auto r = inside(work, c.file);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.file << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.file;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  EXPECT_FALSE(inside(root + "/no-such-folder", "part.gcode.3mf"));
}

TEST_F(Folder, PrintablesAreTheTenNewestWithinThreeLevels) {
  // Ages rise with the number, so plate11 is the newest of the twelve. With the deep file ahead of
  // them, the ten places go to deep and plate11 down to plate3; plate2, plate1 and plate0 drop
  // out.
  for (int i = 0; i < 12; i++) file(work + "/plate" + std::to_string(i) + ".gcode.3mf", 1000000 + i * 10);
  file(work + "/a/b/c/deep.gcode.3mf", 2000000);      // three levels down: found
  // This file and the ones after it are newer than everything that should be found, so one let
  // through by mistake would take first place and fail the checks.
  file(work + "/a/b/c/d/deeper.gcode.3mf", 2000001);  // four: not
  file(work + "/node_modules/m.gcode.3mf", 2000002);
  file(work + "/.cache/h.gcode.3mf", 2000003);
  file(work + "/vendor/v.gcode.3mf", 2000004);
  file(work + "/model.3mf", 2000005);  // not sliced
  auto found = findPrintables(work);
  ASSERT_EQ(found.size(), 10u);
  EXPECT_EQ(found[0], (api::Printable{"a/b/c/deep.gcode.3mf", 1}));
  EXPECT_EQ(found[1].Name, "plate11.gcode.3mf");
  EXPECT_EQ(found[9].Name, "plate3.gcode.3mf");
  EXPECT_TRUE(findPrintables(root + "/none").empty());
}

TEST(PrinterTexts, DurationsNamesAndTheQuestion) {
  struct {
    int64_t seconds;
    const char* text;
  } durations[] = {{0, "an unknown time"}, {-5, "an unknown time"}, {1, "1 min"},        {61, "2 min"},
                   {3540, "59 min"},       {3599, "1 h 0 min"},     {3600, "1 h 0 min"}, {5401, "1 h 31 min"}};
  // Minutes are rounded up before hours are split off: 3599 seconds become 60 minutes and so "1 h
  // 0 min", never "60 min", and 5401 become 91 minutes, "1 h 31 min".
  for (auto& d : durations) EXPECT_EQ(duration(d.seconds), d.text) << d.seconds;

  config::Config cfg;
  // Covers a quote inside a name, which must come out escaped, a record without a model, where the
  // serial decides, and a model that is not known, which falls back to "printer".
  cfg.Printers = {{.Name = "Desk \"P1S\"", .Serial = "01P00A1", .Model = "C12"},
                  {.Name = "Garage", .Serial = "01S00B2"},
                  {.Name = "Odd", .Serial = "ZZZ", .Model = "Q9"}};
  EXPECT_EQ(printerNames(cfg),
            (std::vector<std::string>{"\"Desk \\\"P1S\\\"\" (a Bambu Lab P1S)", "\"Garage\" (a Bambu Lab P1P)",
                                      "\"Odd\" (a Bambu Lab printer)"}));

  bambu::Plan plan;
  plan.Project.Plate = 2;
  plan.Project.Seconds = 5400;
  plan.Project.Grams = 12.4;
  // Each feed pairs what the plate needs with the tray that supplies it. Tray 2 reads as "slot 3"
  // because slots count from 1, and 254 reads as the external spool.
  plan.Feeds = {{{1, "PLA", "FF0000", 10}, {2, "PLA", "FF0000", 50}},
                {{3, "PETG", "000000", 2.5}, {254, "PETG", "", -1}}};
  EXPECT_EQ(printQuestion("Desk", "out/cube.gcode.3mf", plan).dump(),
            R"({"printer":"Desk","file":"out/cube.gcode.3mf","plate":2,"time":"1 h 30 min",)"
            R"("filament":"PLA from AMS slot 3, PETG from the external spool","weight":"12 g"})");
  // An unknown weight removes its key, while a plan without feeds keeps "filament" as an empty
  // string.
  plan.Project.Grams = 0;
  plan.Feeds.clear();
  EXPECT_FALSE(printQuestion("Desk", "a.3mf", plan).contains("weight"));
  EXPECT_EQ(printQuestion("Desk", "a.3mf", plan)["filament"], "");
}

TEST(DeviceSends, ProgressWaitsAMinuteOtherChangesGoAtOnce) {
  auto t0 = base::Clock::now();
  api::Device printing{.Kind = "printer",
                       .Identifier = "01S",
                       .Name = "P",
                       .Model = "P1S",
                       .CanPrint = true,
                       .Status = "printing",
                       .Job = "cube",
                       .Progress = 41,
                       .RemainingMinutes = 30,
                       .Layer = 4,
                       .TotalLayers = 90};
  // at42 differs from the sent list in progress numbers only, paused in its status only, so each
  // takes a different branch of due().
  auto at42 = printing;
  at42.Progress = 42;
  at42.Layer = 5;
  auto paused = printing;
  paused.Status = "paused";

  deviceSends s;
  EXPECT_TRUE(s.due({printing}, t0));  // nothing sent yet
  s.sent({printing}, t0);
  struct Case {
    const char* name;
    std::vector<api::Device> list;
    base::Duration after;
    bool due;
  } cases[] = {
      {"unchanged", {printing}, 5s, false},
      {"unchanged for five minutes", {printing}, 301s, true},
      {"41 to 42 percent within the minute", {at42}, 55s, false},
      {"41 to 42 percent after the minute", {at42}, 61s, true},
      {"printing to paused", {paused}, 5s, true},
      {"a printer added", {printing, paused}, 5s, true},
      {"all gone", {}, 5s, true},
  };
  // due() changes nothing, so each case is measured against the same list sent at t0 and their
  // order does not matter. The times sit on either side of the limits: 55 and 61 seconds around
  // 60, and 301 just past 300.
  for (auto& c : cases) EXPECT_EQ(s.due(c.list, t0 + c.after), c.due) << c.name;
}

}  // namespace
}  // namespace ovrin::runner
