/*
 * Appends log lines to a file and sets it aside when full. Once installed, Write runs inside Log,
 * under the log's lock, and takes none of its own for fd_ and size_. size_ follows the file's
 * length, so the limit is checked without asking the system.
 */
#include "internal/base/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/base/fs.h"
#include "internal/base/log.h"

namespace ovrin::base {

namespace {
int openLog(const std::string& path, int more) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | more, 0600);
  // A file that was there before is made private too.
  if (fd >= 0) (void)::fchmod(fd, 0600);
  return fd;
}
}  // namespace

Result<std::unique_ptr<LogFile>> LogFile::Open(std::string path, Options o) {
  int fd = openLog(path, 0);
  if (fd < 0) return Fail(fs::PathError("open", path, errno));
  struct stat st {};
  size_t size = ::fstat(fd, &st) == 0 ? size_t(st.st_size) : 0;
  return std::unique_ptr<LogFile>(new LogFile(std::move(path), o, fd, size));
}

LogFile::LogFile(std::string path, Options o, int fd, size_t size)
    : path_(std::move(path)), o_(o), fd_(fd), size_(size) {}

LogFile::~LogFile() {
  // This takes the log's lock, so a Write under way ends first and no later one meets the closed
  // descriptor.
  if (installed_) SetLogTee(nullptr);
  if (fd_ >= 0) ::close(fd_);
}

void LogFile::Install() {
  installed_ = true;
  SetLogTee([this](std::string_view line) { Write(line); });
}

void LogFile::rotate() {
  if (fd_ >= 0) ::close(fd_);
  auto aside = [this](int n) { return path_ + "." + std::to_string(n); };
  if (o_.keep > 0) {
    (void)::unlink(aside(o_.keep).c_str());
    // Highest number first: with keep at 3, .2 moves to .3 before .1 becomes .2, which would
    // otherwise be overwritten.
    for (int n = o_.keep - 1; n >= 1; --n) (void)::rename(aside(n).c_str(), aside(n + 1).c_str());
    (void)::rename(path_.c_str(), aside(1).c_str());
  }
  // With keep at 0 nothing was renamed, and truncating is what empties the file.
  fd_ = openLog(path_, O_TRUNC);
  size_ = 0;
}

void LogFile::Write(std::string_view line) {
  if (size_ > 0 && size_ + line.size() > o_.maxBytes) rotate();
  if (fd_ < 0) return;
  while (!line.empty()) {
    ssize_t w = ::write(fd_, line.data(), line.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    size_ += size_t(w);
    line.remove_prefix(size_t(w));
  }
}

}  // namespace ovrin::base
