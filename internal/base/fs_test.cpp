/*
 * Exercises the file helpers against a real temporary folder, and the path helpers on strings
 * alone. The FsTest fixture makes a fresh folder for each test and removes it afterwards, using
 * MakeTempDir, RealPath and RemoveAll themselves. Modes and listings are checked through lstat and
 * /bin/ls rather than through the code under test. Tests that change the umask or HOME, which
 * belong to the whole process, put them back.
 */
#include "internal/base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/proc.h"
#include "internal/base/text.h"
#include "testing/temp_dir_testing.h"

namespace ovrin::base::fs {
namespace {

using namespace std::chrono_literals;

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type. lstat
// reports on a link itself.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Lists with ls -A so that dot files show up too and a leftover temporary file cannot hide. The
// final newline yields an empty piece, which is skipped.
std::vector<std::string> names(const std::string& dir) {
  proc::Spec s;
  s.path = "/bin/ls";
  s.args = {"-A", dir};
  s.stdoutMode = proc::Out::Capture;
  auto out = proc::Run(Context::Background(), s, 5s);
  EXPECT_TRUE(out);
  std::vector<std::string> list;
  for (auto& n : Split(out ? out->out : "", '\n')) {
    if (!n.empty()) list.push_back(n);
  }
  return list;
}

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = MakeTempDir(test::TempRoot(), "fs-test-");
    ASSERT_TRUE(t);
    EXPECT_EQ(modeOf(*t), 0700u);
    EXPECT_TRUE(StartsWith(Base(*t), "fs-test-"));
    // Links in the temporary root are resolved here because tests compare RealPath results and
    // error texts with strings built from tmp_.
    tmp_ = *RealPath(*t);
  }
  void TearDown() override {
    ASSERT_TRUE(RemoveAll(tmp_));
    EXPECT_FALSE(Exists(tmp_));
  }
  std::string tmp_;
};

TEST_F(FsTest, WriteAtomicReplacesPrivatelyAndLeavesNothingBehind) {
  // With no umask, the modes seen below come from the code alone.
  mode_t old = ::umask(0);
  const std::string path = tmp_ + "/config.json";
  // Starts out as 0644 so that the 0600 check below proves the replacement takes its own mode, not
  // the old file's.
  ASSERT_TRUE(WriteFile(path, "old", 0644));
  ASSERT_TRUE(WriteAtomic(path, "new content", "config-"));
  ::umask(old);
  EXPECT_EQ(*ReadFile(path), "new content");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_THAT(names(tmp_), ::testing::ElementsAre("config.json"));

  // A failed replace (the target is a folder) keeps the target and removes
  // the temporary file.
  ASSERT_TRUE(MakeDirs(tmp_ + "/taken/inner"));
  // Writing the temporary file works and only the rename onto a folder fails, hence an error text
  // that names the temporary file.
  auto failed = WriteAtomic(tmp_ + "/taken", "x", "config-");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(), ::testing::StartsWith("rename " + tmp_ + "/config-"));
  EXPECT_THAT(names(tmp_), ::testing::UnorderedElementsAre("config.json", "taken"));
  // Here the temporary file cannot even be created, and the error names the target instead.
  auto missing = WriteAtomic(tmp_ + "/missing/file", "x", "config-");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), ::testing::StartsWith("open " + tmp_ + "/missing/file: "));
}

TEST_F(FsTest, FilesAndFolders) {
  // This umask would cut 0755 down to 0700, so the checks hold only because MakeDirs sets the mode
  // again after mkdir.
  mode_t old = ::umask(0077);
  ASSERT_TRUE(MakeDirs(tmp_ + "/a/b/c", 0755));
  ::umask(old);
  EXPECT_EQ(modeOf(tmp_ + "/a"), 0755u);  // the umask is not applied
  EXPECT_EQ(modeOf(tmp_ + "/a/b/c"), 0755u);
  EXPECT_TRUE(MakeDirs(tmp_ + "/a/b"));  // existing: fine, unchanged
  EXPECT_EQ(modeOf(tmp_ + "/a/b"), 0755u);
  ASSERT_TRUE(WriteFile(tmp_ + "/a/f", "data"));
  EXPECT_EQ(modeOf(tmp_ + "/a/f"), 0600u);
  // The walk up finds f/g missing, then meets the regular file f, so the error names f and not the
  // path asked for.
  EXPECT_EQ(MakeDirs(tmp_ + "/a/f/g").error().Text(), "mkdir " + tmp_ + "/a/f: not a directory");

  EXPECT_EQ(*ReadFile(tmp_ + "/a/f", 4), "data");
  EXPECT_FALSE(ReadFile(tmp_ + "/a/f", 3));
  EXPECT_EQ(ReadFile(tmp_ + "/none").error().Text(), "open " + tmp_ + "/none: no such file or directory");

  // RealPath resolves links; RemoveAll removes links, not what they point to,
  // and gets through folders without permissions.
  ASSERT_EQ(::symlink((tmp_ + "/a").c_str(), (tmp_ + "/link").c_str()), 0);
  // The link is followed before ".." applies: link/b is a/b, and its parent is a. A lexical Clean
  // would give link/f instead.
  EXPECT_EQ(*RealPath(tmp_ + "/link/b/../f"), tmp_ + "/a/f");
  EXPECT_FALSE(RealPath(tmp_ + "/link/none"));
  EXPECT_TRUE(IsDir(tmp_ + "/link"));
  ASSERT_TRUE(MakeDirs(tmp_ + "/gone/locked/deep"));
  ASSERT_TRUE(WriteFile(tmp_ + "/gone/locked/deep/x", "x"));
  ASSERT_EQ(::symlink((tmp_ + "/a").c_str(), (tmp_ + "/gone/to-a").c_str()), 0);
  ::chmod((tmp_ + "/gone/locked").c_str(), 0);
  // The folder locked has mode 0, so for an ordinary user the first open fails and removal depends
  // on the chmod and second try.
  ASSERT_TRUE(RemoveAll(tmp_ + "/gone"));
  EXPECT_FALSE(Exists(tmp_ + "/gone"));
  EXPECT_TRUE(Exists(tmp_ + "/a/f"));
  // Removing a path that is already gone succeeds, and so does an empty path.
  EXPECT_TRUE(RemoveAll(tmp_ + "/gone"));
  EXPECT_TRUE(RemoveAll(""));

  auto before = ModTime(tmp_ + "/a/f");
  ASSERT_TRUE(before);
  // Leaves the access time alone and sets the modification time to 1000 seconds after the epoch,
  // an old value that TouchNow must visibly replace.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (tmp_ + "/a/f").c_str(), times, 0), 0);
  EXPECT_EQ(*ModTime(tmp_ + "/a/f"), std::chrono::system_clock::from_time_t(1000));
  ASSERT_TRUE(TouchNow(tmp_ + "/a/f"));
  // The hour of slack absorbs coarse file times while still ruling out the old value.
  EXPECT_GT(*ModTime(tmp_ + "/a/f"), std::chrono::system_clock::now() - 1h);
}

TEST_F(FsTest, ReadFileRefusesWhatItShouldNotRead) {
  std::string file = tmp_ + "/f", fifo = tmp_ + "/pipe";
  ASSERT_TRUE(WriteFile(file, "12345"));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(*ReadFile(file, 5), "12345");
  struct Case {
    std::string path;
    size_t limit;
    const Error* cause;
  };
  // Each case must carry its own cause: five bytes against a limit of 4, a FIFO, and a missing
  // file. The path must appear in the text as well.
  for (auto& c :
       std::vector<Case>{{file, 4, &TooLarge()}, {fifo, 100, &NotRegular()}, {tmp_ + "/none", 100, &NotExist()}}) {
    auto r = ReadFile(c.path, c.limit);  // a FIFO must not block here
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(Is(r.error(), *c.cause)) << r.error().Text();
    EXPECT_NE(r.error().Text().find(c.path), std::string::npos);
  }
}

TEST(Paths, LexicalOperations) {
  // Pairs of input and cleaned path. They cover the empty path, repeated slashes, ".." at the
  // root, and ".." that a relative path has to keep.
  const std::vector<std::pair<std::string, std::string>> clean = {
      {"", "."},    {"/", "/"},        {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
      {"/..", "/"}, {"a/../..", ".."}, {"../a/..", ".."},   {"./", "."},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(Clean(in), want) << in;

  EXPECT_EQ(Join("/a", "b/c"), "/a/b/c");
  EXPECT_EQ(Join("/a", "../x"), "/x");
  EXPECT_EQ(Join("", "b"), "b");
  EXPECT_EQ(Base("/a/b/"), "b");
  EXPECT_EQ(Base("/"), "/");
  EXPECT_EQ(Base(""), ".");
  EXPECT_EQ(DirName("/a/b"), "/a");
  EXPECT_EQ(DirName("/a"), "/");
  EXPECT_EQ(DirName("a"), ".");
  EXPECT_EQ(Absolute("/x/../y"), "/y");
  EXPECT_EQ(Absolute("rel")[0], '/');

  struct Rel_ {
    std::string base, target;
    std::optional<std::string> want;
  };
  // "/a/b" to "/ab" guards against matching by characters instead of whole parts. The two nullopt
  // rows are a base that climbs out by "..", and an absolute base with a relative target.
  const std::vector<Rel_> rel = {
      {"/a", "/a", "."},         {"/a", "/a/b/c", "b/c"},   {"/a/b", "/a", ".."},        {"/a/b", "/a/c", "../c"},
      {"/", "/x", "x"},          {"/x", "/", ".."},         {"/a/b", "/ab", "../../ab"}, {"a", "b", "../b"},
      {"..", "a", std::nullopt}, {"/a", "b", std::nullopt}, {"/a/", "/a/b/", "b"},
  };
  for (const auto& c : rel) EXPECT_EQ(Rel(c.base, c.target), c.want) << c.base << " -> " << c.target;
}

TEST(Paths, HomeDir) {
  const char* old = ::getenv("HOME");
  // Copied because setenv may invalidate the pointer getenv returned; after that, old is only
  // tested for null.
  std::string saved = old ? old : "";
  ::setenv("HOME", "/some/home", 1);
  EXPECT_EQ(HomeDir(), "/some/home");
  ::setenv("HOME", "", 1);
  // An empty HOME counts as unset.
  auto fromPasswd = HomeDir();  // the password database's entry
  EXPECT_TRUE(fromPasswd && !fromPasswd->empty());
  if (old) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

// flock belongs to the open file description, so two opens of one path compete even within a
// single process, which lets one test play both sides.
TEST_F(FsTest, FileLockIsPerOpenFile) {
  const std::string path = tmp_ + "/run.lock";
  auto first = FileLock::Open(path);
  auto second = FileLock::Open(path);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_TRUE(*first->TryLock());
  EXPECT_TRUE(*first->TryLock());  // the holder may take it again
  EXPECT_FALSE(*second->TryLock());

  // A waiting Lock gets it once the holder closes.
  std::atomic<bool> locked{false};
  std::jthread waiter([&] {
    EXPECT_TRUE(second->Lock());
    locked = true;
  });
  // Gives the waiter time to block in Lock while first still holds the lock.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(locked);
  // This must come before the join: the waiter cannot finish until the lock is released.
  first->Close();
  waiter.join();
  EXPECT_TRUE(locked);

  auto third = FileLock::Open(path);
  ASSERT_TRUE(third);
  EXPECT_FALSE(*third->TryLock());
  // second gives up its descriptor, so closing moved is enough to free the lock for third.
  FileLock moved = std::move(*second);  // the lock moves with the file
  EXPECT_FALSE(*third->TryLock());
  moved.Close();
  EXPECT_TRUE(*third->TryLock());

  // Opening creates the lock file but not a missing parent folder.
  EXPECT_EQ(FileLock::Open(tmp_ + "/none/x.lock").error().Text(),
            "open " + tmp_ + "/none/x.lock: no such file or directory");
}

}  // namespace
}  // namespace ovrin::base::fs
