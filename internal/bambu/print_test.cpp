/*
 * Tests reading sliced files, planning a print, naming it and building its start command. The
 * Files fixture writes real zip archives to a temporary folder for Inspect to open. The planning
 * tests need no files: they start from a Status and a Project that raise no problems and change
 * one thing at a time. Expected messages are mostly written out in full, so a change of wording in
 * the code has to be made here as well.
 */
#include "internal/bambu/print.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zip.h>

#include "internal/base/fs.h"
#include "internal/base/text.h"
#include "testing/temp_dir_testing.h"

namespace ovrin::bambu {
namespace {

namespace fs = base::fs;

// Computes the expected digest in one call, in the upper-case form of Project::MD5, to compare
// with the one Inspect builds up chunk by chunk.
std::string md5(std::string_view s) {
  unsigned char d[16];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  std::string hex = base::Hex(std::string_view(reinterpret_cast<char*>(d), n));
  for (auto& c : hex) c = char(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

// A folder of sliced files made by the tests.
class Files : public testing::Test {
 protected:
  // Writes an archive with the entries in the given order and returns its path. The order matters
  // to tests that check which plate is chosen.
  std::string zip(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string path = dir + "/" + name;
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    for (auto& [n, body] : entries) {
      // zip_source_buffer is told not to take ownership (the final 0), and libzip reads the bytes
      // only in zip_close. The copy in kept keeps them alive until then.
      auto* copy = new std::string(body);
      kept.emplace_back(copy);
      zip_file_add(z, n.c_str(), zip_source_buffer(z, copy->data(), copy->size(), 0), ZIP_FL_ENC_UTF_8);
    }
    // The archive is written to disk here; before this call there is nothing for Inspect to open.
    zip_close(z);
    return path;
  }
  // Declared before dir, which is initialised from its path.
  test::TempDir tmp{"print-test-"};
  const std::string dir = tmp.path;
  std::vector<std::unique_ptr<std::string>> kept;
};

std::string sliceInfo(const std::string& plates) { return "<?xml version=\"1.0\"?><config>" + plates + "</config>"; }

// The first plate lists its filaments out of order and in mixed case, with one number above 32 and
// one that is not a number. The second plate has a filament of its own that must not turn up in
// plate 1's result.
const std::string kPlate1 =
    R"(<plate><metadata key="index" value="1"/><metadata key="prediction" value="5400"/>)"
    R"(<metadata key="weight" value="12.5"/><metadata key="printer_model_id" value="C12"/>)"
    R"(<metadata key="nozzle_diameters" value="0.4"/>)"
    R"(<filament id="3" type="petg" color="#00ff00" used_g="2.5"/>)"
    R"(<filament id="1" type="PLA" color="#FF0000" used_g="10"/>)"
    R"(<filament id="33" type="PLA" color="#000000" used_g="1"/><filament id="x" type="PLA"/></plate>)"
    R"(<plate><metadata key="index" value="2"/><filament id="2" type="ABS" color="#FFFFFF" used_g="4"/></plate>)";

TEST_F(Files, InspectPicksThePlateAndReadsTheDetails) {
  std::string gcode = "G28\nG1 X10\n";
  // plate_10 is stored first and plate_1 second, so taking the first entry, or the last, would
  // give the wrong plate.
  auto p = Inspect(zip("a.gcode.3mf", {{"Metadata/plate_10.gcode", "ten"},
                                       {"Metadata/plate_1.gcode", gcode},
                                       {"Metadata/plate_2.gcode", "two"},
                                       {"Metadata/slice_info.config", sliceInfo(kPlate1)}}));
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Plate, 1);
  EXPECT_EQ(p->Gcode, "Metadata/plate_1.gcode");
  EXPECT_EQ(p->MD5, md5(gcode));
  // From the "prediction" value, as the weight on the next line is from "weight".
  EXPECT_EQ(p->Seconds, 5400);
  EXPECT_DOUBLE_EQ(p->Grams, 12.5);
  EXPECT_EQ(p->Model, "C12");
  EXPECT_EQ(p->Nozzle, "0.4");
  // Sorted by ID, in upper case and without "#". The filaments numbered 33 and "x" are gone, and
  // so is the one from plate 2.
  EXPECT_EQ(p->Filaments, (std::vector<Filament>{{1, "PLA", "FF0000", 10}, {3, "PETG", "00FF00", 2.5}}));
  EXPECT_FALSE(p->TooLarge);

  // Plate 2 beats plate 10; without details nothing more is known.
  auto two = Inspect(zip("b.gcode.3mf", {{"Metadata/plate_10.gcode", "ten"}, {"Metadata/plate_2.gcode", "two"}}));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->Plate, 2);
  EXPECT_TRUE(two->Filaments.empty());
  EXPECT_EQ(two->Model, "");

  // Past the digest's cap the plate is marked, and only the cap is digested.
  auto big = Inspect(zip("c.gcode.3mf", {{"Metadata/plate_1.gcode", "0123456789abc"}}), {.gcode = 10});
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->TooLarge);
  EXPECT_EQ(big->MD5, md5("0123456789"));
  // Exactly as long as the limit, so the extra read finds nothing and the plate is not marked.
  EXPECT_FALSE(Inspect(zip("d.gcode.3mf", {{"Metadata/plate_1.gcode", "0123456789"}}), {.gcode = 10})->TooLarge);
}

TEST_F(Files, InspectRefusesWhatItCannotPrint) {
  ASSERT_TRUE(fs::WriteFile(dir + "/not.3mf", "plain text"));
  // A long run of opening brackets is not a document; Inspect has to return an error for it and
  // not crash.
  std::string deep = std::string(100000, '<');
  // The model code here is a reference to a nested entity declared in the DTD. Expanded, it would
  // be much longer than the three characters of "&b;".
  std::string laughs =
      R"(<?xml version="1.0"?><!DOCTYPE l [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;">]>)"
      R"(<config><plate><metadata key="index" value="1"/><metadata key="printer_model_id" value="&b;"/></plate></config>)";
  // Only the start of each message is compared, because what follows comes from libzip or the XML
  // parser. The names in lower.3mf each miss the plate pattern in one way: a lower-case folder, no
  // digits, no folder. In huge.3mf, 5 MiB of padding exceeds the default limit of 4 MiB, so the
  // closing tag is cut off.
  struct Case {
    std::string path, prefix;
  } cases[] = {
      {dir + "/not.3mf", dir + "/not.3mf is not a .3mf file: "},
      {dir + "/missing.3mf", dir + "/missing.3mf is not a .3mf file: "},
      {zip("lower.3mf", {{"metadata/plate_1.gcode", "x"}, {"Metadata/plate_.gcode", "x"}, {"plate_1.gcode", "x"}}),
       "this file is not sliced, so it has no G-code to print; slice it for this printer first (Bambu Studio's "
       "\"Export plate sliced file\" makes a .gcode.3mf)"},
      {zip("cut.3mf", {{"Metadata/plate_1.gcode", "x"}, {"Metadata/slice_info.config", "<config><plate>"}}),
       "the file's slicing details are not readable: "},
      {zip("huge.3mf",
           {{"Metadata/plate_1.gcode", "x"}, {"Metadata/slice_info.config", sliceInfo(std::string(5 << 20, ' '))}}),
       "the file's slicing details are not readable: "},
      {zip("deep.3mf", {{"Metadata/plate_1.gcode", "x"}, {"Metadata/slice_info.config", deep}}),
       "the file's slicing details are not readable: "},
  };
  for (auto& c : cases) {
    auto p = Inspect(c.path);
    ASSERT_FALSE(p) << c.path;
    EXPECT_EQ(p.error().Text().rfind(c.prefix, 0), 0u) << p.error().Text();
  }
  // Entities of a DTD are never expanded.
  auto p = Inspect(zip("laughs.3mf", {{"Metadata/plate_1.gcode", "x"}, {"Metadata/slice_info.config", laughs}}));
  ASSERT_TRUE(p) << p.error().Text();
  // Three characters is the unexpanded "&b;"; a longer model code would mean the entity had been
  // replaced.
  EXPECT_LE(p->Model.size(), 3u);
}

// An idle printer that raises no problem of its own, so a case's expected list holds just what
// that case is about.
Status connected(std::vector<Tray> trays, bool ams) {
  Status s;
  s.Connected = true;
  s.State = "idle";
  s.CanPrint = true;
  s.SDCard = true;
  s.Trays = std::move(trays);
  s.HasAMS = ams;
  return s;
}

// With no model given, Plan skips the comparison of models. The digest is left empty, since
// planning does not read it.
Project project(std::vector<Filament> f, std::string model = "") {
  Project p;
  p.Plate = 1;
  p.Gcode = "Metadata/plate_1.gcode";
  p.Filaments = std::move(f);
  p.Model = std::move(model);
  return p;
}

// Runs Plan over a table of printer states and projects, and checks the problems, the mapping and
// the chosen trays of each. Problems must match in order as well as in text.
TEST(Plan, ProblemsAndSlots) {
  // A model with a start URL, so it does not add the problem of a printer that can only be
  // watched.
  const Model p1s = ModelOf("", "C12");
  // IDs 0 and 2 are AMS slots and 254 is the external spool.
  const Tray white{0, "PLA", "FFFFFF", 80}, red{2, "PLA", "FF0000", 50}, spoolPETG{254, "PETG", "000000", -1};
  Status busy = connected({}, false);
  busy.State = "printing";
  busy.Job = "benchy";
  Status paused = busy;
  paused.State = "paused";
  // With no job name the message falls back to "another print".
  paused.Job = "";
  Status locked = connected({}, false);
  locked.CanPrint = false;
  locked.SDCard = false;
  locked.Error = "The printer reports error 0500C010.";
  // Connected is left unset, so missing permission and a missing card must not be reported; just
  // the lost connection and the error text are.
  Status away;
  away.State = "offline";
  away.Error = "dial tcp 10.0.0.2:8883: i/o timeout";
  struct Case {
    const char* name;
    Status status;
    Project project;
    Model model;
    std::vector<std::string> problems;
    // Indexed by filament number minus 1, with -1 where nothing from an AMS feeds it. Filaments 1
    // and 3 therefore need three values, even though the file uses two.
    std::vector<int> mapping;
    // Can differ from the mapping: without an AMS the mapping holds -1 while the feed names tray
    // 254. A filament with no matching tray has no entry here.
    std::vector<int> feeds;  // tray IDs
  } cases[] = {
      {"red PLA from slot 2",
       connected({white, red, spoolPETG}, true),
       project({{1, "PLA", "EE1100", 5}}),
       p1s,
       {},
       {2},
       {2}},
      {"PETG only on the external spool",
       connected({white, red, spoolPETG}, true),
       project({{1, "PETG", "000000", 5}}),
       p1s,
       {"No PETG is loaded."},
       {-1},
       {}},
      {"PLA MATTE is PLA; PLA-CF is not",
       connected({{1, "PLA MATTE", "000000", 5}}, true),
       project({{1, "PLA", "000000", 1}, {3, "PLA-CF", "000000", 1}}),
       p1s,
       {"No PLA-CF is loaded."},
       {1, -1, -1},
       {1}},
      {"empty colour: the first slot of its type",
       connected({red, white}, true),
       project({{1, "PLA", "", 1}}),
       p1s,
       {},
       {2},
       {2}},
      {"no AMS, nothing known of the spool",
       connected({}, false),
       project({{1, "PLA", "FF0000", 1}}),
       p1s,
       {},
       {-1},
       {254}},
      {"no AMS, two filaments",
       connected({spoolPETG}, false),
       project({{1, "PETG", "000000", 1}, {2, "PLA", "FF0000", 1}}),
       p1s,
       {"The file uses 2 filaments, and this printer has no AMS to switch between them.", "No PLA is loaded."},
       {-1, -1},
       {254}},
      {"busy with a job", busy, project({}), p1s, {"The printer is busy with \"benchy\"."}, {}, {}},
      {"paused, no job", paused, project({}), p1s, {"The printer is busy with another print."}, {}, {}},
      {"locked, no card, an error",
       locked,
       project({}),
       p1s,
       {"The printer only accepts prints from Bambu's own apps. To print from Ovrin, turn on LAN Only mode and then "
        "Developer Mode on the printer.",
        "The printer has no storage card in it.", "The printer reports error 0500C010."},
       {},
       {}},
      {"unreachable",
       away,
       project({}),
       p1s,
       {"The printer cannot be reached.", "dial tcp 10.0.0.2:8883: i/o timeout"},
       {},
       {}},
      {"sliced for another model",
       connected({}, false),
       project({}, "c12"),
       ModelOf("", "BL-P001"),
       {"The file was sliced for P1S, not for this X1 Carbon."},
       {},
       {}},
      {"sliced for an unknown model",
       connected({}, false),
       project({}, "Q9"),
       ModelOf("", "BL-P001"),
       {"The file was sliced for Q9, not for this X1 Carbon."},
       {},
       {}},
      {"a model we only watch",
       connected({}, false),
       project({}, "O1D"),
       ModelOf("", "O1D"),
       {"Ovrin does not start prints on the H2D yet; it can only watch it."},
       {},
       {}},
  };
  for (auto& c : cases) {
    // Adds the case's name to a failure message, since the checks below are shared by all cases.
    SCOPED_TRACE(c.name);
    Plan plan = c.status.Plan(c.project, c.model);
    EXPECT_EQ(plan.Problems, c.problems);
    EXPECT_EQ(plan.Mapping, c.mapping);
    std::vector<int> feeds;
    for (auto& f : plan.Feeds) feeds.push_back(f.Tray.ID);
    EXPECT_EQ(feeds, c.feeds);
    // Must follow the printer, not the project, and hold even when there are problems.
    EXPECT_EQ(plan.UseAMS, c.status.HasAMS);
  }
  Project big = project({});
  big.TooLarge = true;
  // Exactly one problem, the size, because everything else about this printer and project is in
  // order.
  EXPECT_EQ(connected({}, false).Plan(big, p1s).Problems.size(), 1u);
}

// Covers the stored name and the job name side by side, as they treat the same path differently:
// the first is cleaned and shortened, the second keeps spaces, accents and its full length. For
// 200 letters plus ".gcode.3mf", 210 bytes are cut to 120, which leaves 110 letters before the
// ending.
TEST(Names, RemoteJobAndSlot) {
  struct Case {
    std::string path, remote, job;
  } cases[] = {
      {"/w/My Part (rev 2).gcode.3mf", "My_Part_rev_2_.gcode.3mf", "My Part (rev 2)"},
      {"model.gcode", "model.gcode.3mf", "model"},
      {"benchy.gcode.3mf", "benchy.gcode.3mf", "benchy"},
      {"benchy.3mf", "benchy.3mf", "benchy"},
      {"benchy.3MF", "benchy.3MF", "benchy.3MF"},
      {"a/../../ünï.gcode.3mf", "_n_.gcode.3mf", "ünï"},
      {std::string(200, 'x') + ".gcode.3mf", std::string(110, 'x') + ".gcode.3mf", std::string(200, 'x')},
  };
  for (auto& c : cases) {
    EXPECT_EQ(RemoteName(c.path), c.remote) << c.path;
    EXPECT_EQ(JobName(c.path), c.job) << c.path;
  }
  // Slots are counted from 1 for people and from 0 in the ID; the unit is named from the second
  // AMS on.
  EXPECT_EQ((Tray{0}).Label(), "AMS slot 1");
  EXPECT_EQ((Tray{3}).Label(), "AMS slot 4");
  EXPECT_EQ((Tray{6}).Label(), "AMS 2 slot 3");
  EXPECT_EQ((Tray{254}).Label(), "the external spool");
}

TEST(Start, CommandAndRefusals) {
  // Two filaments without an AMS is itself a problem in the plan, but printCommand builds the
  // message regardless. Both places in the mapping are -1.
  Plan plan = connected({}, false).Plan(project({{1, "PLA", "", 1}, {2, "PLA", "", 1}}), ModelOf("", "N7"));
  // Set by hand, because project() leaves the digest empty.
  plan.Project.MD5 = "ABC";
  auto cmd = printCommand("7", plan, ModelOf("", "N7"), "a.gcode.3mf", "a");
  EXPECT_EQ(cmd, nlohmann::json::parse(R"({"print":{"sequence_id":"7","command":"project_file",
    "param":"Metadata/plate_1.gcode","url":"ftp:///a.gcode.3mf","subtask_name":"a","md5":"ABC","project_id":"0",
    "profile_id":"0","task_id":"0","subtask_id":"0","bed_type":"auto","timelapse":false,"bed_leveling":true,
    "flow_cali":true,"vibration_cali":true,"layer_inspect":true,"use_ams":false,"ams_mapping":[-1,-1]}})"));
  EXPECT_EQ(refusedPrint(""), "the printer refused to start the print");
  // The capital V shows that the search for "verif" ignores case, while the reason itself is
  // repeated unchanged.
  EXPECT_EQ(refusedPrint("Failed to Verify the file"),
            "the printer refused to start the print: Failed to Verify the file. It accepts prints from Ovrin only in "
            "LAN Only mode with Developer Mode on");
  EXPECT_EQ(refusedPrint("code 0500 4003"),
            "the printer refused to start the print: code 0500 4003. It accepts prints from Ovrin only in LAN Only "
            "mode with Developer Mode on");
  // A reason with neither marker gets no hint about Developer Mode, which would send the user the
  // wrong way.
  EXPECT_EQ(refusedPrint("bed busy"), "the printer refused to start the print: bed busy");
}

}  // namespace
}  // namespace ovrin::bambu
