/*
 * Feeds the line reader through real pipes and checks the lines it returns, the size of its buffer
 * and how it ends. Two tests write from a second thread, because their data is more than a pipe
 * holds by default and a lone thread would block. The last test uses one thread, so that what is
 * waiting in the pipe at each read is known exactly.
 */
#include "internal/program/lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <thread>

#include <gtest/gtest.h>

namespace ovrin::program {
namespace {

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    closeWrite();
    ::close(r);
  }
  // Sets w to -1, so that the destructor does not close the same descriptor number twice.
  void closeWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  void write(std::string_view data) const {
    while (!data.empty()) {
      ssize_t n = ::write(w, data.data(), data.size());
      ASSERT_GT(n, 0);
      data.remove_prefix(size_t(n));
    }
  }
};

TEST(LineReader, LinesAcrossAnyChunking) {
  std::mt19937 rng(3);
  std::vector<std::string> want;
  std::string all;
  for (int i = 0; i < 300; ++i) {
    size_t n = i % 50 == 0 ? 300000 : rng() % 200;
    std::string line(n, char('a' + i % 26));
    line += '\n';
    want.push_back(line);
    all += line;
  }
  want.push_back("last without a feed");
  all += want.back();

  Pipe p;
  // Declared after the pipe, so the thread is joined before the pipe's descriptors are closed.
  std::jthread writer([&] {
    for (size_t at = 0; at < all.size();) {
      size_t n = std::min(all.size() - at, size_t(1 + rng() % 100000));
      p.write(std::string_view(all).substr(at, n));
      at += n;
    }
    p.closeWrite();
  });
  base::Signal never;
  lineReader lines(p.r, never);
  std::vector<std::string> got;
  while (auto l = lines.Next()) got.emplace_back(*l);
  EXPECT_EQ(got, want);
  EXPECT_LE(lines.Capacity(), 2 * 300001 + 65536);
}

TEST(LineReader, MemoryStaysNearTheLongestLine) {
  const size_t size = 20 * 1024 * 1024;
  Pipe p;
  std::jthread writer([&] {
    p.write(std::string(size, 'x') + "\n");
    for (int i = 0; i < 1000; ++i) p.write("short\n");
    p.closeWrite();
  });
  base::Signal never;
  lineReader lines(p.r, never);
  size_t count = 0, longest = 0;
  while (auto l = lines.Next()) {
    ++count;
    longest = std::max(longest, l->size());
  }
  EXPECT_EQ(count, 1001u);
  EXPECT_EQ(longest, size + 1);
  // The buffer doubles from 64 KiB, so this line ends in 32 MiB, under the limit of 40 MiB.
  EXPECT_LE(lines.Capacity(), 2 * size);
}

TEST(LineReader, StopReadsWhatIsWaitingThenEnds) {
  Pipe p;
  base::Signal stop;
  lineReader lines(p.r, stop);
  p.write("one\ntwo\nhalf");
  ASSERT_EQ(lines.Next().value_or(""), "one\n");
  stop.Close();
  // "two" is already in the reader's buffer; "half" is completed only by a read made after the
  // stop.
  p.write("-and-more\nend");  // already there when the reader looks again
  EXPECT_EQ(lines.Next().value_or(""), "two\n");
  EXPECT_EQ(lines.Next().value_or(""), "half-and-more\n");
  EXPECT_FALSE(lines.Next());  // the writer is still open: an unfinished line is not handed out
  EXPECT_FALSE(lines.Next());
}

}  // namespace
}  // namespace ovrin::program
