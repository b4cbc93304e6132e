#include "internal/runner/pictures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/fs.h"
#include "internal/base/text.h"
#include "testing/log_testing.h"
#include "testing/runner_task_testing.h"
#include "testing/temp_dir_testing.h"
#include "testing/timings_testing.h"

namespace ovrin::runner {
namespace {

namespace fs = base::fs;
using sysclock = std::chrono::system_clock;

const std::string kPNG = "\x89PNG\r\n\x1a\n";

// A picture's bytes of the given size (a PNG signature, then filler).
std::string png(size_t size, char fill = 'x') {
  std::string s = kPNG;
  s.resize(size, fill);
  return s.substr(0, size);
}

// A temporary folder tree, removed at the end.
class Tree {
 public:
  const std::string& root() const { return dir_.path; }
  std::string path(const std::string& rel) const { return fs::Join(dir_.path, rel); }

  // Writes rel with data, then sets its modification time.
  void file(const std::string& rel, const std::string& data, std::optional<sysclock::time_point> mtime = {}) {
    EXPECT_TRUE(fs::MakeDirs(fs::DirName(path(rel))));
    EXPECT_TRUE(fs::WriteFile(path(rel), data));
    if (mtime) touch(rel, *mtime);
  }
  // A file of size bytes that starts like a PNG (sparse beyond its start).
  void large(const std::string& rel, off_t size, std::optional<sysclock::time_point> mtime = {}) {
    file(rel, kPNG);
    ASSERT_EQ(truncate(path(rel).c_str(), size), 0);
    if (mtime) touch(rel, *mtime);
  }
  void link(const std::string& rel, const std::string& target) {
    EXPECT_TRUE(fs::MakeDirs(fs::DirName(path(rel))));
    ASSERT_EQ(symlink(target.c_str(), path(rel).c_str()), 0);
  }
  void touch(const std::string& rel, sysclock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
    ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
    ASSERT_EQ(utimensat(AT_FDCWD, path(rel).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << rel;
  }

 private:
  test::TempDir dir_{"pictures-test-"};
};

TEST(FindPictures, TakesNewPicturesOutsideSkippedFolders) {
  Tree tree;
  auto start = sysclock::now() - std::chrono::hours(1);
  auto newer = start + std::chrono::minutes(1);
  auto older = start - std::chrono::minutes(1);
  struct Case {
    std::string rel;
    bool found;
  };
  const std::vector<Case> cases = {
      {"shot.PNG", true},
      {".shot.png", true},  // only folders are skipped for a leading "."
      {"notes.txt", false},
      {"node_modules/a.png", false},
      {".cache/a.png", false},
      {"vendor/a.png", false},
      {"Pods/a.gif", false},
      {"DerivedData/a.jpg", false},
      {"dist/a.png", false},
      {"src/builds/a.jpeg", true},  // only the exact names are skipped
      {"a/b/c/d/four.webp", true},  // four levels down
      {"a/b/c/d/e/five.gif", false},
  };
  for (auto& c : cases) tree.file(c.rel, png(64), newer);
  tree.file("old.png", png(64), older);
  tree.file("empty.png", "", newer);
  tree.large("big.png", 12 << 20, newer);
  tree.large("exact.jpg", 10485760, newer);
  tree.link("link.png", "shot.PNG");
  tree.link("linked", "src");
  ASSERT_TRUE(fs::MakeDirs(tree.path("d.png")));  // a folder, not a picture

  std::vector<std::string> want = {"exact.jpg"};
  for (auto& c : cases)
    if (c.found) want.push_back(c.rel);
  auto got = findPictures(tree.root(), start);
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);

  // The work folder itself is searched whatever its name.
  EXPECT_EQ(findPictures(tree.path("dist"), start), std::vector<std::string>{"a.png"});
  EXPECT_TRUE(findPictures("", start).empty());
  EXPECT_TRUE(findPictures(tree.path("missing"), start).empty());
}

TEST(FindPictures, NewestFirstThenWalkOrder) {
  Tree tree;
  auto start = sysclock::now() - std::chrono::hours(1);
  // Twelve new pictures at distinct times, spread over folders: the 8 newest come back, newest first.
  for (int i = 0; i < 12; ++i) {
    std::string rel = (i % 3 == 0 ? "x/" : "") + std::string("p") + std::to_string(10 + i) + ".png";
    tree.file(rel, png(16), start + std::chrono::seconds(i + 1));
  }
  EXPECT_EQ(findPictures(tree.root(), start), (std::vector<std::string>{"p21.png", "p20.png", "x/p19.png", "p18.png",
                                                                        "p17.png", "x/p16.png", "p15.png", "p14.png"}));

  // Equal times keep the walk's order: entries sorted by name in each folder,
  // a folder's content where the folder's name sorts ("a" before "a.png").
  Tree same;
  auto t = start + std::chrono::seconds(5);
  for (auto rel : {"b.png", "a.png", "a/z.png", "a/b/y.png", "A.png"}) same.file(rel, png(16), t);
  same.file("c.png", png(16), t + std::chrono::seconds(1));
  EXPECT_EQ(findPictures(same.root(), start),
            (std::vector<std::string>{"c.png", "A.png", "a/b/y.png", "a/z.png", "a.png", "b.png"}));

  PictureTimings shallow;
  shallow.found = 2;
  shallow.depth = 0;
  EXPECT_EQ(findPictures(same.root(), start, shallow), (std::vector<std::string>{"c.png", "A.png"}));
}

TEST(ReadPicture, EndingsSizesAndLinks) {
  Tree tree;
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "jfif";
  const std::string gif = "GIF89a....";
  const std::string webp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16);
  tree.file("a.PNG", png(100));
  tree.file("b.jpeg", jpeg);
  tree.file("c.Webp", webp);
  tree.file("d.gif", gif);
  tree.file("e.png.txt", png(100));
  tree.file("noending", png(100));
  tree.file("empty.png", "");
  tree.file("text.png", "not a picture at all");
  tree.file("notes", "a secret");
  tree.file("dot.png/inner", png(100));
  tree.link("link.png", "a.PNG");
  tree.link("secret.png", "notes");
  tree.large("max.png", 10485760);
  tree.large("over.png", 10485761);
  ASSERT_EQ(mkfifo(tree.path("fifo.png").c_str(), 0600), 0);

  struct Case {
    std::string rel;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a.PNG", png(100)},    {"b.jpeg", jpeg},   {"c.Webp", webp}, {"d.gif", gif},        {"e.png.txt", ""},
      {"noending", ""},       {"empty.png", ""},  {"text.png", ""}, {"dot.png/inner", ""}, {"dot.png", ""},
      {"link.png", png(100)}, {"secret.png", ""}, {"over.png", ""}, {"fifo.png", ""},      {"missing.png", ""},
  };
  for (auto& c : cases) EXPECT_EQ(readPicture(tree.path(c.rel)), c.want) << c.rel;

  EXPECT_EQ(readPicture(tree.path("max.png")).size(), 10485760u);
  EXPECT_EQ(readPicture(tree.path("a.PNG"), 100), png(100));
  EXPECT_EQ(readPicture(tree.path("a.PNG"), 99), "");
}

// The uploader against the development service. Its reporter is closed after
// it, so the pictures' events reach the service.
class UploaderTest : public testing::TaskFixture {
 protected:
  // The runner's fast picture timings, with a short limit on an attempt.
  static PictureTimings timings() {
    PictureTimings t = test::FastRunner().pictures;
    t.attemptLimit = 5s;
    return t;
  }
  std::vector<std::string> captions() const {
    std::vector<std::string> out;
    for (auto& p : svc.Pictures(id)) out.push_back(p.caption);
    return out;
  }
  // A distinct picture for each n.
  static std::string pic(int n) { return png(64, static_cast<char>('a' + n % 26)) + std::to_string(n); }

  std::pair<base::Context, base::CancelCauseFunc> taskCtx = base::WithCancelCause(base::Context::Background());
};

TEST_F(UploaderTest, UploadsEachPictureOnceWithItsCaption) {
  Tree tree;
  tree.file("shot.png", pic(1));
  tree.link("same.png", "shot.png");
  reporter rep(client(), id, taskCtx.second);
  {
    auto up = newPictures(client(), id, rep, timings());
    up->add("  A shot \n", pic(1), "");
    up->add("the same, from its file", "", tree.path("shot.png"));
    up->add("and through a link", "", tree.path("same.png"));
    up->add(std::string(300, 'c'), pic(2), "");
    up->add("", pic(3), "");
    up->add("not a picture", "", tree.path("missing.png"));

    struct Pic {
      std::string Data, Path;
    };
    up->add("from a record", std::optional<Pic>(Pic{pic(4), ""}));
    up->add("absent", std::optional<Pic>());
    up->close();
  }
  rep.close();

  EXPECT_EQ(captions(),
            (std::vector<std::string>{"A shot", base::Clip(std::string(300, 'c'), 200), "", "from a record"}));
  auto pics = svc.Pictures(id);
  ASSERT_EQ(pics.size(), 4u);
  EXPECT_EQ(pics[0].bytes, pic(1));
  auto events = svc.Task(id)->events;
  ASSERT_EQ(events.size(), 4u);
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].Kind, "image");
    EXPECT_EQ(events[i].Image, std::to_string(pics[i].id));
  }
  EXPECT_EQ(events[0].Body, "A shot");
  EXPECT_EQ(events[2].Body, "Picture");
  EXPECT_THAT(svc.Violations(), ::testing::IsEmpty());
}

TEST_F(UploaderTest, KeepsToTheBudgetAndDropsWhatDoesNotFit) {
  test::Logs logs;
  reporter rep(client(), id, taskCtx.second);
  {
    // The budget, on the calling thread.
    pictures up(client(), id, rep, timings());
    for (int i = 0; i < 41; ++i) up.send("p" + std::to_string(i), pic(i), "");
    EXPECT_EQ(svc.Pictures(id).size(), 40u);
    EXPECT_EQ(captions().back(), "p39");
    up.add("over budget", pic(50), "");
    up.close();
    up.add("after close", pic(51), "");
  }
  rep.close();
  EXPECT_EQ(svc.Pictures(id).size(), 40u);
  EXPECT_EQ(svc.Task(id)->events.size(), 40u);
  EXPECT_THAT(logs.lines(), ::testing::IsEmpty());

  // A full queue: while the first upload hangs, one picture waits and the rest are left out.
  auto other = svc.Enqueue(token, api::Task{});
  ASSERT_TRUE(client().Claim(base::Context::Background()));
  PictureTimings tight = timings();
  tight.queue = 1;
  svc.InjectFault(testing::fault("images", 0, 1, 500ms));
  reporter rep2(client(), other, taskCtx.second);
  {
    pictures up(client(), other, rep2, tight);
    for (int i = 0; i < 6; ++i) up.add("q" + std::to_string(i), pic(100 + i), "");
    up.close();
  }
  rep2.close();
  auto uploaded = svc.Pictures(other).size();
  auto lines = logs.lines();
  EXPECT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.size() + uploaded, 6u);
  for (auto& l : lines)
    EXPECT_EQ(l, "task " + std::to_string(other) + ": a picture was left out, too many were waiting");
}

TEST_F(UploaderTest, RefusalsAndRetries) {
  struct Case {
    const char* name;
    devservice::Fault fault;
    size_t attempts;     // requests for the first picture
    bool firstUploaded;  // the first picture got through
    bool nextUploaded;   // a second picture after it got through
    std::string log;     // the log line, after "task %d: "
  };
  // A dropped connection that was reused may be retried once more by the HTTP
  // client itself, so for drops the requests are counted as "at least".
  const std::vector<Case> cases = {
      {"dropped connections, then through", testing::fault("images", 0, 2, 0ms, true), 3, true, true, ""},
      {"dropped connections throughout", testing::fault("images", 0, 100, 0ms, true), 3, false, true, ""},
      {"429 once", testing::fault("images", 429, 1), 2, true, true, ""},
      {"503 twice", testing::fault("images", 503, 2), 3, true, true, ""},
      {"503 throughout", testing::fault("images", 503, 100), 3, false, true, ""},
      {"422", testing::fault("images", 422, 1), 1, false, true, "a picture was refused: injected fault"},
      {"403", testing::fault("images", 403, 1), 1, false, false, ""},
      {"413", testing::fault("images", 413, 1), 1, false, false, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Logs logs;
    auto task = svc.Enqueue(token, api::Task{});
    ASSERT_TRUE(client().Claim(base::Context::Background()));
    svc.ClearRequests();
    svc.InjectFault(c.fault);
    reporter rep(client(), task, taskCtx.second);
    pictures up(client(), task, rep, timings());
    up.send("first", pic(1), "");
    svc.ClearFaults();
    auto first = requests("images", task).size();
    if (c.fault.drop) {
      EXPECT_GE(first, c.attempts);
      EXPECT_LE(first, 2 * c.attempts);
    } else {
      EXPECT_EQ(first, c.attempts);
    }
    up.send("again", pic(1), "");  // taken once, even when it failed
    EXPECT_EQ(requests("images", task).size(), first);
    up.send("next", pic(2), "");
    up.close();
    rep.close();

    std::vector<std::string> want;
    if (c.firstUploaded) want.push_back("first");
    if (c.nextUploaded) want.push_back("next");
    std::vector<std::string> got;
    for (auto& p : svc.Pictures(task)) got.push_back(p.caption);
    EXPECT_EQ(got, want);
    if (c.log.empty()) {
      EXPECT_THAT(logs.lines(), ::testing::IsEmpty());
    } else {
      EXPECT_THAT(logs.lines(), ::testing::ElementsAre("task " + std::to_string(task) + ": " + c.log));
    }
    // A machine has at most 3 tasks in progress: finish this one before the next claim.
    ASSERT_TRUE(client().Finish(base::Context::Background(), task, api::Outcome{.Status = "succeeded"}));
  }
  EXPECT_THAT(svc.Violations(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace ovrin::runner
