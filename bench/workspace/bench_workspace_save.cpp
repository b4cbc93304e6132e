// Save of a change whose diff is about 1 GiB (eight 64 MiB text files with
// every line changed): the runner's peak resident memory while saving, against
// the size of the full diff that git prints in the same run, and the check
// that the returned diff is git's own first bytes, cut so that clipping it for
// the outcome marks it cut. Prints one line; exits 1 when a check fails.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "bench/workspace/bench_common.h"
#include "internal/base/fs.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"
#include "internal/workspace/workspace.h"

namespace {

using namespace ovrin;
namespace fs = base::fs;
namespace proc = base::proc;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 8;
constexpr size_t kFileBytes = 64u << 20;  // below git's big-file threshold, so each is diffed as text
constexpr size_t kLine = 64;
constexpr double kMiB = 1 << 20;

// Writes a file of kFileBytes in lines of kLine bytes, a small buffer at a time.
void writeLines(const std::string& path, const char* word) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  std::string buf;
  for (size_t line = 0; line < kFileBytes / kLine; ++line) {
    std::string l = fmt::format("{} line {:010d} ", word, line);
    l.append(kLine - 1 - l.size(), 'x');
    buf += l + "\n";
    if (buf.size() >= (1u << 20)) {
      (void)proc::WriteAll(fd, buf);
      buf.clear();
    }
  }
  (void)proc::WriteAll(fd, buf);
  ::close(fd);
}

// A figure in kB from /proc/self/status ("VmHWM", "VmRSS").
long statusKB(const char* name) {
  auto text = fs::ReadFile("/proc/self/status", 1 << 20);
  if (!text) return -1;
  auto at = text->find(std::string(name) + ":");
  if (at == std::string::npos) return -1;
  return std::strtol(text->c_str() + at + std::strlen(name) + 1, nullptr, 10);
}

// Resets VmHWM to the current resident size (Linux: "5" to clear_refs).
void resetPeak() { (void)fs::WriteFile("/proc/self/clear_refs", "5"); }

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_workspace_save: %s\n", why.c_str());
  std::exit(1);
}

}  // namespace

int main() {
  ovrin::test::TempDir dir("ovrin-bench-save-");
  std::string tmp = bench::setUp(dir);
  std::string repo = tmp + "/repo", home = tmp + "/home";
  (void)fs::MakeDirs(repo, 0755);
  for (int i = 0; i < kFiles; ++i) writeLines(fmt::format("{}/data{}.txt", repo, i), "old");
  bench::plainGit(repo, {"init", "--quiet", "--initial-branch=main"});
  bench::plainGit(repo, {"add", "--all"});
  bench::plainGit(repo, {"commit", "--quiet", "-m", "data"});

  auto ws = workspace::Prepare(base::Context::Background(), home, repo, 1);
  if (!ws) die("Prepare: " + ws.error().Text());
  for (int i = 0; i < kFiles; ++i) writeLines(fmt::format("{}/data{}.txt", ws->Dir, i), "new");

  resetPeak();
  long before = statusKB("VmHWM");
  auto t0 = Clock::now();
  auto diff = ws->Save(base::Context::Background(), "Ovrin task 1: rewrite every line");
  double saveSecs = secs(Clock::now() - t0);
  long after = statusKB("VmHWM");
  if (!diff) die("Save: " + diff.error().Text());

  // The anchor: git printing the whole diff, counted as it streams by.
  proc::Spec spec;
  spec.path = "git";
  spec.args = {"diff", "--no-color", "--no-ext-diff", "--no-textconv", ws->base, "HEAD"};
  spec.dir = ws->root;
  spec.stdoutMode = proc::Out::Pipe;
  auto t1 = Clock::now();
  auto p = proc::Process::Start(spec);
  if (!p) die("git diff: " + p.error().Text());
  std::string head, buf(1 << 20, '\0');
  size_t total = 0;
  base::Signal never;
  for (ssize_t n; (n = proc::ReadFd((*p)->StdoutFd(), buf.data(), buf.size(), never)) > 0;) {
    if (head.size() < workspace::kMaxDiff) head.append(buf, 0, std::min(size_t(n), workspace::kMaxDiff - head.size()));
    total += size_t(n);
  }
  bool gitOk = (*p)->Wait().Ok();
  double fullSecs = secs(Clock::now() - t1);

  std::string clipped = base::Clip(diff->Diff, 500000);
  bool cutRight = gitOk && diff->Diff == head && diff->Diff.size() == workspace::kMaxDiff && clipped.size() <= 500000 &&
                  base::EndsWith(clipped, "\n[cut]");
  double grewMiB = double(after - before) / 1024;
  std::printf(
      "bench_workspace_save: Save of a %.0f MiB diff: peak memory +%.1f MiB (limit 64 MiB), %.4f of the diff; "
      "returned %zu bytes, cut %s; Save %.1f s (add, commit, capped diff), full git diff %.1f s\n",
      double(total) / kMiB, grewMiB, grewMiB * kMiB / double(total), diff->Diff.size(), cutRight ? "right" : "WRONG",
      saveSecs, fullSecs);
  return cutRight && grewMiB < 64 && total >= (1u << 30) - (1u << 20) ? 0 : 1;
}
