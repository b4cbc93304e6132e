// The runner under load: many tasks through one loop leave nothing behind,
// and an unreliable service loses no progress and no outcome.

#include <dirent.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "testing/runner_e2e_testing.h"

namespace ovrin::runner::testing {
namespace {

// Counts the names in dir that begin with prefix; the empty default counts them all but "." and
// "..". A folder that cannot be opened gives 0. A count of /proc/self/fd includes the descriptor
// that opendir holds meanwhile, which is there in each count, so comparisons still hold.
size_t entries(const std::string& dir, const std::string& prefix = "") {
  size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != ".." && base::StartsWith(name, prefix)) ++n;
    }
    ::closedir(d);
  }
  return n;
}

// Processes whose parent is this process.
size_t children() {
  size_t n = 0;
  std::string self = std::to_string(::getpid());
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
      std::string line;
      std::getline(stat, line);
      // The command name stands in parentheses and may hold spaces or a ")" itself, so the fields
      // are taken from after the last one. A process that ended since readdir leaves the line
      // empty and is skipped.
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      // From "42 (a b) S 7 ..." this splits "S 7 ...", so fields[1] is the parent's number, 7.
      auto fields = base::Split(line.substr(close + 2), ' ');
      if (fields.size() > 1 && fields[1] == self) ++n;
    }
    ::closedir(d);
  }
  return n;
}

// One reading of what tasks could leave behind. count fills it by position, so the order of the
// fields matters.
struct Counts {
  size_t threads, fds, kids, privates, sockets;
  bool operator==(const Counts&) const = default;
};

TEST_F(RunnerE2E, TwoHundredTasksLeaveNothingBehind) {
  script("ok", {sessionLine("s"), textLine("Working."), writeFile("out.txt", "x\n"), resultLine("Done.")});
  script("crash", {{{"stderr", "boom\n"}}, {{"exit", 3}}});
  script("bad", {{{"print", "not json"}}, resultLine("Bad lines skipped.")});
  auto count = [&] {
    return Counts{entries("/proc/self/task"), entries("/proc/self/fd"), children(), entries(home, "task-"),
                  entries("/tmp", "ovrin-gh-")};
  };
  Timings t = test::FastRunner();
  // Runs n tasks through a Runner of its own, then stops it. Thread IDs repeat after 50, and as 50
  // is a multiple of 5, a thread gets the same sort of task each time.
  auto once = [&](int n, int64_t firstThread) {
    Runner r(*store, t);
    auto run = start(r);
    std::vector<int64_t> ids;
    for (int i = 0; i < n; ++i) {
      api::Task task{.ThreadID = firstThread + i % 50};
      switch (i % 5) {
        case 0: task.Prompt = "ok then"; break;
        case 1: task.Prompt = "crash now"; break;
        case 2: task.Prompt = "bad output"; break;
        case 3:
          task.Prompt = "ok";
          task.Kind = "sculpt";
          break;
        case 4:
          task.Prompt = "ok";
          task.GitHubOwners = {"acme"};
          task.NewFolder = fmt::format("p{}", i % 7);
          break;
      }
      // Threads repeat; keep two tasks of one thread from meeting.
      ids.push_back(enqueue(task));
      if (i % 50 == 49) {
        for (auto id : ids) outcome(id, 60s);
      }
    }
    // The warm-up's single task never reaches the wait above, which first comes at i = 49, so it
    // is awaited here.
    for (auto id : ids) {
      auto o = outcome(id, 60s);
      EXPECT_FALSE(o.Status.empty());
    }
    run->stop();
  };
  // The service closes its side of finished connections on its own threads:
  // count once the numbers have settled.
  auto settled = [&] {
    // Reads every 50 ms until two readings in a row agree, for about 2 seconds at most; after that
    // the last reading stands, settled or not.
    Counts last = count();
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(50ms);
      Counts now = count();
      if (now == last) break;
      last = now;
    }
    return last;
  };
  once(1, 1000);  // warm up: lazily made process-wide threads and handles
  Counts before = settled();
  once(200, 2000);
  Counts after = settled();
  EXPECT_LE(after.threads, before.threads);
  EXPECT_LE(after.fds, before.fds);
  EXPECT_EQ(after.kids, 0u);
  EXPECT_EQ(after.privates, 0u);
  // /tmp is shared with the whole machine, so this is held against the earlier reading and not
  // against zero.
  EXPECT_EQ(after.sockets, before.sockets);
  size_t done = 0, failed = 0;
  for (auto& rec : svc.Tasks()) {
    if (!rec.outcome) continue;
    ++done;
    failed += rec.outcome->Status == "failed";
  }
  EXPECT_EQ(done, 201u);
  // Of the 200 tasks, 40 have i % 5 == 1 and 40 have i % 5 == 3. The warm-up task has i = 0 and
  // succeeds.
  EXPECT_EQ(failed, 80u);  // the crashes and the unknown kind
  EXPECT_TRUE(svc.Violations().empty()) << base::Join(svc.Violations(), "\n");
}

TEST_F(RunnerE2E, UnreliableServiceLosesNoProgressAndNoOutcome) {
  std::vector<json> steps = {sessionLine("s")};
  // The faults pass while the agents still work: what fails at the very end
  // of a task is given up by design.
  for (int i = 0; i < 8; ++i) {
    steps.push_back(textLine(fmt::format("step {}", i)));
    steps.push_back({{"sleep_ms", 80}});
  }
  steps.push_back(resultLine("Finished."));
  script("chatty", steps);
  Timings t = test::FastRunner();
  t.reporter.sendLimit = 2s;
  // Bounds each single Finish call in sendOnce, so an attempt left without an answer gives way to
  // the next.
  t.deliverLimit = 2s;
  Runner r(*store, t);
  auto run = start(r);
  const std::string progress = "/api/v1/runner/tasks/\\d+/progress";
  const std::string finish = "/api/v1/runner/tasks/\\d+/finish";
  svc.InjectFault({.method = "POST", .path = progress, .count = 15, .status = 500});
  svc.InjectFault({.method = "POST", .path = progress, .count = 10, .status = 429});
  svc.InjectFault({.method = "POST", .path = progress, .count = 6, .drop = true});
  svc.InjectFault({.method = "POST", .path = progress, .count = 6, .delay = 300ms});
  // sendOnce tries again after a 503 without cutting anything; only 413 and 422 make it shorten
  // the outcome.
  svc.InjectFault({.method = "POST", .path = finish, .count = 6, .status = 503});
  svc.InjectFault({.method = "POST", .path = finish, .count = 3, .drop = true});
  svc.InjectFault({.method = "POST", .path = "/api/v1/runner/tasks/claim", .count = 3, .status = 500});
  std::vector<int64_t> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(enqueue({.ThreadID = 300 + i, .Prompt = "chatty task"}));
  for (auto id : ids) {
    auto o = outcome(id, 60s);
    EXPECT_EQ(o.Status, "succeeded") << id << ": " << o.Error;
    auto evs = events(id);
    std::vector<std::string> texts;
    for (size_t k = 0; k < evs.size(); ++k) {
      // Numbers that match the positions from 0 show that resending left no gap and stored nothing
      // twice.
      EXPECT_EQ(evs[k].Sequence, int64_t(k));
      if (evs[k].Kind == "text") texts.push_back(evs[k].Body);
    }
    ASSERT_EQ(texts.size(), 8u) << "task " << id;
    for (size_t k = 0; k < texts.size(); ++k) EXPECT_EQ(texts[k], fmt::format("step {}", k));
  }
  EXPECT_TRUE(svc.Violations().empty()) << base::Join(svc.Violations(), "\n");
}

}  // namespace
}  // namespace ovrin::runner::testing
