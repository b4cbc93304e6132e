// Files the runner keeps for itself: private files (0600) and folders (0700),
// atomic replacement (temporary file in the same folder, fsync, rename, fsync
// of the folder), advisory locks and symbolic-link resolution. Every
// descriptor is opened close-on-exec.
//
//   if (auto r = fs::WriteAtomic(dir + "/config.json", json, "config-"); !r) ...
//   auto lock = fs::FileLock::Open(dir + "/run.lock");
//   if (lock && !lock->TryLock()) ... held elsewhere
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace ovrin::base::fs {

// "op path: reason" from errno, as Go's os.PathError.
Error PathError(std::string_view op, std::string_view path, int err);

// Makes path and its missing parents with mode (the umask is not applied to
// folders made here). An existing folder is left as it is.
Result<void> MakeDirs(const std::string& path, mode_t mode = 0700);
// Makes a new folder parent/prefix + random part with mode 0700.
Result<std::string> MakeTempDir(const std::string& parent, std::string_view prefix);
// Removes path with everything in it; a missing path is no error.
Result<void> RemoveAll(const std::string& path);

// Distinguished causes, for base::Is: the path does not exist; a file is
// larger than a read's limit; a file to read is not a regular file; the
// disk (or the user's quota on it) is full.
const Error& NotExist();
const Error& TooLarge();
const Error& NotRegular();
const Error& NoSpace();

// Reads a whole regular file, refusing files larger than limit bytes
// (TooLarge) and anything but a regular file (NotRegular; a FIFO never
// blocks the reader). A missing file's error wraps NotExist.
Result<std::string> ReadFile(const std::string& path, size_t limit = SIZE_MAX);
// Writes a file (created with mode, truncated when it exists).
Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode = 0600);
// Replaces path in one step: writes a temporary file named prefix + random +
// ".tmp" in the same folder (mode), fsyncs it, renames it over path and fsyncs
// the folder. The temporary file never outlives a failure.
Result<void> WriteAtomic(const std::string& path, std::string_view data, std::string_view prefix, mode_t mode = 0600);

// Symbolic links resolved; the path must exist.
Result<std::string> RealPath(const std::string& path);
// Made absolute against the current folder, cleaned lexically (no resolving).
std::string Absolute(const std::string& path);
// Lexically cleaned: no "." parts, ".." applied, no double or final "/".
std::string Clean(const std::string& path);
std::string Join(std::string_view a, std::string_view b);
std::string Base(const std::string& path);
std::string DirName(const std::string& path);
// Lexical relative path from base to target (both absolute or both relative),
// or nothing when there is none.
std::optional<std::string> Rel(const std::string& base, const std::string& target);

bool Exists(const std::string& path);
bool IsDir(const std::string& path);  // following links
// The names in a folder but "." and "..", sorted; none when it cannot be read.
std::vector<std::string> Names(const std::string& dir);
// Modification time as wall-clock time.
Result<std::chrono::system_clock::time_point> ModTime(const std::string& path);
// Sets access and modification times to now.
Result<void> TouchNow(const std::string& path);
// The user's home folder ($HOME, else the password database), or nothing.
std::optional<std::string> HomeDir();

// An advisory whole-file lock (flock) on a file opened for reading and
// writing, created 0600 when missing. Closing the file (destruction) releases it.
class FileLock {
 public:
  static Result<FileLock> Open(const std::string& path);
  FileLock(FileLock&& o) noexcept;
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
  // Waits as long as it takes for the exclusive lock.
  Result<void> Lock();
  // False when another open file description holds it.
  Result<bool> TryLock();
  void Close();

 private:
  FileLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;  // for error texts
};

}  // namespace ovrin::base::fs
