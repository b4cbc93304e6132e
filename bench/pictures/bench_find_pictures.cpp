// Times findPictures on a generated tree of 200,000 files (projects with
// node_modules, build output, a .git folder and deep sources) against GNU find
// doing the same search: the same pruning, depth, endings, size limits and
// "newer than" test. Both must find the same files. Prints one line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"
#include "internal/runner/pictures.h"
#include "testing/temp_dir_testing.h"

namespace {

using namespace ovrin;
namespace fs = base::fs;
using sysclock = std::chrono::system_clock;

// Splits evenly into 20 projects of 10,000 files. generate() uses integer division, so a count
// that is not a multiple of 20 would give a tree smaller than this number.
constexpr size_t kFiles = 200000;

// Writes the tree and keeps a record of it. root has to be set before generate(), because dir()
// and file() join their relative paths onto it. pictures holds root-relative paths in creation
// order, and main walks it by index to set the file times.
struct Generator {
  std::string root;
  // The fixed seed makes the endings, and so the set of pictures, the same on every run.
  std::mt19937 rng{20240611};
  size_t files = 0;
  std::vector<std::string> pictures;

  void dir(const std::string& rel) { mkdir(fs::Join(root, rel).c_str(), 0700); }
  // An empty file, or a small picture when the name says so.
  void file(const std::string& rel) {
    int fd = open(fs::Join(root, rel).c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    ++files;
    // Lowering the name first lets ".JPG" count as a picture, in line with the -iname tests given
    // to find.
    auto low = base::ToLowerASCII(rel);
    for (auto e : {".png", ".jpg", ".jpeg", ".gif", ".webp"}) {
      if (!base::EndsWith(low, e)) continue;
      pictures.push_back(rel);
      // The content matters only for being non-empty: find is told to skip files of zero bytes.
      if (fd >= 0 && write(fd, "\x89PNG\r\n\x1a\n", 8) != 8) fmt::print(stderr, "cannot write {}\n", rel);
    }
    if (fd >= 0) close(fd);
  }
  std::string name(int i) {
    static const char* endings[] = {".ts", ".js", ".json", ".md", ".png", ".JPG", ".svg", ".css", ".c", ".webp"};
    // One draw per file. Three of the ten endings (.png, .JPG, .webp) are pictures, so about 30%
    // of the files are.
    return fmt::format("f{:04d}{}", i, endings[rng() % 10]);
  }
  // n files spread over a folder and its subfolders, levels deep with fanout.
  void tree(const std::string& rel, size_t n, int levels, int fanout) {
    dir(rel);
    // Stops at the depth limit, or early when fewer than 8 files are left to share out. A share of
    // 0 still leaves an empty folder.
    if (levels == 0 || n < 8) {
      for (size_t i = 0; i < n; ++i) file(rel + "/" + name(static_cast<int>(i)));
      return;
    }
    size_t here = n / 4;
    for (size_t i = 0; i < here; ++i) file(rel + "/" + name(static_cast<int>(i)));
    size_t rest = n - here;
    for (int c = 0; c < fanout; ++c) {
      // The first subfolder takes the remainder, so no file is lost. With n = 312 and fanout 4, 78
      // files stay here and 234 go down: 60 to d00 and 58 to each of the other three.
      size_t share = rest / static_cast<size_t>(fanout) + (c == 0 ? rest % static_cast<size_t>(fanout) : 0);
      tree(rel + "/" + fmt::format("d{:02d}", c), share, levels - 1, fanout);
    }
  }
  void generate() {
    const int projects = 20;
    const size_t each = kFiles / projects;
    for (int p = 0; p < projects; ++p) {
      std::string proj = fmt::format("proj{:02d}", p);
      dir(proj);
      tree(proj + "/node_modules", each / 4, 3, 8);
      tree(proj + "/.git", each / 8, 2, 16);
      tree(proj + "/build", each / 16, 2, 4);
      tree(proj + "/.cache", each / 32, 1, 4);
      // src gets whatever the four divisions leave: 10000 - 2500 - 1250 - 625 - 312 = 5313, so
      // each project holds exactly 10,000 files.
      tree(proj + "/src", each - each / 4 - each / 8 - each / 16 - each / 32, 7, 3);
    }
  }
};

double millis(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main() {
  test::TempDir tmp("bench-pictures-");
  const std::string* root = &tmp.path;
  Generator g;
  g.root = *root;
  g.generate();

  // The reference time: half the pictures are older, half newer.
  std::string ref = fs::Join(*root, "ref");
  int rfd = open(ref.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (rfd >= 0) close(rfd);
  auto start = *fs::ModTime(ref);
  for (size_t i = 0; i < g.pictures.size(); ++i) {
    auto t = start + (i % 2 ? std::chrono::seconds(static_cast<int>(i % 1000) + 1) : -std::chrono::hours(1));
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    struct timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    utimensat(AT_FDCWD, fs::Join(*root, g.pictures[i]).c_str(), ts, AT_SYMLINK_NOFOLLOW);
  }

  std::vector<std::string> args = {*root, "-mindepth", "1", "-maxdepth", "5", "-type", "d", "(", "-name", ".*"};
  for (auto skip :
       {"node_modules", "vendor", "dist", "build", "target", "coverage", "__pycache__", "Pods", "DerivedData"}) {
    args.insert(args.end(), {"-o", "-name", skip});
  }
  args.insert(args.end(), {")", "-prune", "-o", "-type", "f", "("});
  bool first = true;
  for (auto e : {"*.png", "*.jpg", "*.jpeg", "*.gif", "*.webp"}) {
    if (!first) args.push_back("-o");
    args.insert(args.end(), {"-iname", e});
    first = false;
  }
  args.insert(args.end(), {")", "-newer", ref, "-size", "+0c", "-size", "-10485761c", "-print"});
  base::proc::Spec find;
  find.path = "find";
  find.args = args;
  find.stdoutMode = base::proc::Out::Capture;

  // Both must find the same files.
  runner::PictureTimings all;
  all.found = std::numeric_limits<size_t>::max();
  auto ours = runner::findPictures(*root, start, all);
  auto theirs = base::proc::Run(base::Context::Background(), find);
  if (!theirs || !theirs->exit.Ok()) {
    fmt::print(stderr, "find failed\n");
    return 1;
  }
  std::vector<std::string> found;
  for (auto& line : base::Split(theirs->out, '\n'))
    if (!line.empty()) found.push_back(line.substr(root->size() + 1));
  std::sort(ours.begin(), ours.end());
  std::sort(found.begin(), found.end());
  if (ours != found) {
    fmt::print(stderr, "findPictures found {} files, find {}\n", ours.size(), found.size());
    return 1;
  }

  // Alternating runs on a warm cache; the median of each.
  std::vector<double> us, them;
  for (int i = 0; i < 7; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = runner::findPictures(*root, start);
    auto t1 = std::chrono::steady_clock::now();
    auto f = base::proc::Run(base::Context::Background(), find);
    auto t2 = std::chrono::steady_clock::now();
    if (r.size() != std::min<size_t>(8, found.size()) || !f) return 1;
    us.push_back(millis(t1 - t0));
    them.push_back(millis(t2 - t1));
  }
  std::sort(us.begin(), us.end());
  std::sort(them.begin(), them.end());
  double a = us[us.size() / 2], b = them[them.size() / 2];
  fmt::print("find_pictures: {:.1f} ms on {} files ({} matches), GNU find {:.1f} ms; ratio {:.2f} (goal <= 1.50)\n", a,
             g.files, found.size(), b, a / b);
  return 0;
}
