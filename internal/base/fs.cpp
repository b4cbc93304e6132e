/*
 * Wraps POSIX file calls so that failures come back as Result values with an "op path: reason"
 * text built by PathError. Path arithmetic is purely lexical and rests on Clean, which MakeDirs,
 * DirName, Join, Absolute and Rel all go through. The writers share writeFd and differ in what a
 * failure leaves behind: WriteFile truncates in place, while WriteAtomic prepares a second file
 * and renames it. RemoveAll walks a tree through folder descriptors. FileLock owns one descriptor,
 * and its lock lasts until that descriptor is closed.
 */
#include "internal/base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "internal/base/platform.h"
#include "internal/base/random.h"
#include "internal/base/text.h"

namespace ovrin::base::fs {

// Takes err as a parameter because errno may change before the text is built, so callers that
// close a descriptor first must save it. ENOENT, ENOSPC and EDQUOT also wrap a shared cause that
// callers can test for; other codes give text only.
Error PathError(std::string_view op, std::string_view path, int err) {
  std::string why = std::strerror(err);
  if (!why.empty()) why[0] = char(std::tolower(static_cast<unsigned char>(why[0])));
  std::string text = fmt::format("{} {}: {}", op, path, why);
  if (err == ENOENT) return Error(std::move(text), NotExist());
  if (err == ENOSPC || err == EDQUOT) return Error(std::move(text), NoSpace());
  return Error(std::move(text));
}

// Walks up from path to the nearest existing folder, then creates downwards. With only /a present,
// /a/b/c collects [/a/b/c, /a/b], and the reverse loop makes /a/b before /a/b/c.
Result<void> MakeDirs(const std::string& path, mode_t mode) {
  std::string p = Clean(path);
  std::vector<std::string> missing;
  std::string cur = p;
  while (!cur.empty() && cur != "/" && cur != ".") {
    struct stat st {};
    // stat follows links, so a link to a folder counts as a folder. Whatever makes stat fail, the
    // name is treated as missing and mkdir reports the real reason.
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Fail(PathError("mkdir", cur, ENOTDIR));
      break;
    }
    missing.push_back(cur);
    cur = DirName(cur);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0) {
      // Someone else may have made the folder since the stat above. It is accepted, and the chmod
      // below is skipped so that its mode stays as its maker set it.
      if (errno == EEXIST && IsDir(*it)) continue;
      return Fail(PathError("mkdir", *it, errno));
    }
    ::chmod(it->c_str(), mode);
  }
  return Ok();
}

// mkdir itself tests whether the name is free, so there is no gap between check and creation. Only
// a taken name leads to another try, at most 100 in all.
Result<std::string> MakeTempDir(const std::string& parent, std::string_view prefix) {
  for (int i = 0; i < 100; ++i) {
    std::string p = Join(parent, std::string(prefix) + RandomName(10));
    if (::mkdir(p.c_str(), 0700) == 0) {
      ::chmod(p.c_str(), 0700);
      return p;
    }
    if (errno != EEXIST) return Fail(PathError("mkdir", p, errno));
  }
  return Fail(PathError("mkdir", Join(parent, std::string(prefix) + "*"), EEXIST));
}

namespace {
// Removes one entry, named relative to the open folder parentFd; shown is the full path and serves
// error texts only. A failure does not stop the siblings from being removed, but the first one is
// what gets returned.
Result<void> removeTree(int parentFd, const char* name, const std::string& shown) {
  struct stat st {};
  // A link is examined itself, not its target, so it takes the plain unlink branch below and the
  // target is left alone.
  if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(PathError("unlinkat", shown, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    // ENOENT means the entry vanished in the meantime, which is the outcome wanted anyway.
    if (::unlinkat(parentFd, name, 0) != 0 && errno != ENOENT) return Fail(PathError("unlinkat", shown, errno));
    return Ok();
  }
  int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // An unreadable folder: make it ours to read, then try once more.
    ::fchmodat(parentFd, name, 0700, 0);
    fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(PathError("open", shown, errno));
  }
  // From here the stream owns fd and closedir closes it; only when fdopendir fails must fd be
  // closed by hand.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return Fail(PathError("opendir", shown, errno));
  }
  // The names are collected before anything is deleted, because removing entries during readdir
  // leaves it unspecified what later reads return.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  Result<void> result = Ok();
  for (auto& n : names) {
    auto r = removeTree(::dirfd(d), n.c_str(), shown + "/" + n);
    if (!r && result) result = r;
  }
  ::closedir(d);
  // The folder can go only after its entries. If one of them failed, this call fails too, and
  // testing result keeps the entry's error instead of a less useful "directory not empty".
  if (::unlinkat(parentFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT && result) {
    result = Fail(PathError("unlinkat", shown, errno));
  }
  return result;
}
}  // namespace

// AT_FDCWD makes a relative path start at the current folder; an absolute path ignores it.
Result<void> RemoveAll(const std::string& path) {
  if (path.empty()) return Ok();
  return removeTree(AT_FDCWD, path.c_str(), path);
}

// The static is built on the first call and shared from then on; PathError wraps it for ENOENT.
const Error& NotExist() {
  static const Error e("file does not exist");
  return e;
}

const Error& NoSpace() {
  static const Error e("the disk is full");
  return e;
}

const Error& TooLarge() {
  static const Error e("file is too large");
  return e;
}

const Error& NotRegular() {
  static const Error e("not a regular file");
  return e;
}

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  // Non-blocking, so that a FIFO in the file's place cannot stall the reader.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(PathError("open", path, errno));
  // The type is checked on the open descriptor, not the path, so the file checked is the file read
  // even if the name is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so it is saved first.
    int e = errno;
    ::close(fd);
    return Fail(PathError("stat", path, e));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Fail(PathError("read", path, EISDIR));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Error(fmt::format("read {}: not a regular file", path), NotRegular()));
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(PathError("read", path, e));
    }
    if (n == 0) break;
    // Checked before appending, so data never grows past limit, and counted from bytes read, so a
    // file that grows meanwhile is bounded too. Five bytes pass with limit 5; with limit 4, 0 + 5
    // > 4 refuses them.
    if (data.size() + size_t(n) > limit) {
      ::close(fd);
      return Fail(Error(fmt::format("read {}: the file is larger than {} bytes", path, limit), TooLarge()));
    }
    data.append(buf, size_t(n));
  }
  ::close(fd);
  return data;
}

namespace {
// write may accept only part of the data: if it takes 4 of 10 bytes, the view shrinks to the last
// 6 and the loop goes on. The descriptor stays open on failure too; closing it is the caller's
// part.
Result<void> writeFd(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    data.remove_prefix(size_t(w));
  }
  return Ok();
}
}  // namespace

// Truncates before writing, so a failure can leave the file empty or partly written. The fchmod
// gives the exact mode despite the umask, and also to a file that already existed.
Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(PathError("open", path, errno));
  ::fchmod(fd, mode);
  auto r = writeFd(fd, data, path);
  // Some file systems report a failed write only at close. The close stands first in the condition
  // so that it runs in any case, while an earlier error is kept.
  if (::close(fd) != 0 && r) r = Fail(PathError("close", path, errno));
  return r;
}

// A file that cannot be made is named by the file it would replace.
Result<void> WriteAtomic(const std::string& path, std::string_view data, std::string_view prefix, mode_t mode) {
  // The temporary file must lie in the target's folder, since rename cannot cross file systems.
  std::string dir = DirName(path);
  std::string tmp;
  int fd = -1;
  for (int i = 0; i < 100 && fd < 0; ++i) {
    tmp = Join(dir, std::string(prefix) + RandomName(12) + ".tmp");
    // O_EXCL makes a taken name fail with EEXIST instead of opening somebody else's file; the loop
    // then draws another name.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return Fail(PathError("open", path, errno));
  }
  if (fd < 0) return Fail(PathError("open", path, EEXIST));
  ::fchmod(fd, mode);
  auto r = writeFd(fd, data, tmp);
  // The data must reach the disk before the rename; otherwise a crash could leave path naming a
  // file whose content was never stored.
  if (r && ::fsync(fd) != 0) r = Fail(PathError("sync", tmp, errno));
  if (::close(fd) != 0 && r) r = Fail(PathError("close", tmp, errno));
  if (r && ::rename(tmp.c_str(), path.c_str()) != 0) r = Fail(PathError("rename", tmp, errno));
  if (!r) {
    ::unlink(tmp.c_str());
    return r;
  }
  // Syncing the folder makes the rename itself durable. By now the replacement has happened, so a
  // failure here is not reported.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

Result<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return Fail(PathError("realpath", path, errno));
  return std::string(buf);
}

// Uses parts as a stack: ".." pops the last name, is dropped at the root, and is kept at the front
// of a relative path. "a/../.." pushes a, pops it, then keeps "..", while "/.." becomes "/".
std::string Clean(const std::string& path) {
  if (path.empty()) return ".";
  bool abs = path[0] == '/';
  std::vector<std::string> parts;
  for (auto& part : Split(path, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!abs) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(part);
  }
  // Built in two steps: g++ 12 at -O3 warns falsely (-Wrestrict) about
  // const char* + std::string&&.
  std::string out = base::Join(parts, "/");
  if (abs) out.insert(out.begin(), '/');
  return out.empty() ? "." : out;
}

// If the current folder cannot be determined, the result is only cleaned and stays relative.
std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return Clean(path);
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return Clean(path);
  return Clean(std::string(cwd) + "/" + path);
}

// A leading "/" in b does not restart the path: "/a" and "/b" give "/a//b", cleaned to "/a/b". But
// ".." in b can climb out of a.
std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return Clean(std::string(b));
  if (b.empty()) return Clean(std::string(a));
  return Clean(std::string(a) + "/" + std::string(b));
}

// Trailing slashes are trimmed but the path is not cleaned, so "a/.." gives "..". A path of
// slashes alone trims to nothing and gives "/".
std::string Base(const std::string& path) {
  std::string p = TrimRight(path, "/");
  if (p.empty()) return path.empty() ? "." : "/";
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string DirName(const std::string& path) {
  std::string p = Clean(path);
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

// Drops the common leading parts, then adds one ".." for each part left in base and the rest of
// target. From "/a/b" to "/ab" nothing is shared, since whole parts are compared, giving
// "../../ab".
std::optional<std::string> Rel(const std::string& base, const std::string& target) {
  std::string b = Clean(base), t = Clean(target);
  if ((b[0] == '/') != (t[0] == '/')) return std::nullopt;
  if (b == t) return ".";
  // The root, and "." below, stand for an empty list of parts, so they add no step up or down.
  auto bp = b == "/" ? std::vector<std::string>{} : Split(b[0] == '/' ? b.substr(1) : b, '/');
  auto tp = t == "/" ? std::vector<std::string>{} : Split(t[0] == '/' ? t.substr(1) : t, '/');
  if (b == ".") bp.clear();
  if (t == ".") tp.clear();
  size_t i = 0;
  while (i < bp.size() && i < tp.size() && bp[i] == tp[i]) ++i;
  for (size_t k = i; k < bp.size(); ++k) {
    // A ".." left in base cannot be undone lexically: the name of the folder it climbed out of is
    // unknown.
    if (bp[k] == "..") return std::nullopt;
  }
  std::vector<std::string> out;
  for (size_t k = i; k < bp.size(); ++k) out.push_back("..");
  for (size_t k = i; k < tp.size(); ++k) out.push_back(tp[k]);
  return out.empty() ? "." : base::Join(out, "/");
}

// Looks at the entry itself, so a dangling link exists here although IsDir, which follows links,
// says false.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::chrono::system_clock::time_point> ModTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  return platform::ModTime(st);
}

Result<void> TouchNow(const std::string& path) {
  // A null times argument sets both times to the current time.
  if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) != 0) return Fail(PathError("chtimes", path, errno));
  return Ok();
}

std::optional<std::string> HomeDir() {
  if (const char* h = ::getenv("HOME"); h && *h) return std::string(h);
  struct passwd pw {};
  struct passwd* out = nullptr;
  char buf[4096];
  // The call can succeed with out null when the user has no entry. pw_dir points into buf, so it
  // is copied before returning.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &out) == 0 && out && out->pw_dir && *out->pw_dir) {
    return std::string(out->pw_dir);
  }
  return std::nullopt;
}

// ---- FileLock

Result<FileLock> FileLock::Open(const std::string& path) {
  // There is no O_TRUNC, so opening the lock leaves existing content alone.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return FileLock(fd, path);
}

// The source is left with -1, so only one object ever closes the descriptor and a move does not
// release the lock.
FileLock::FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

// Closes the target's own file first, which gives up a lock held through it. Without the
// self-check, a self-move would close the descriptor it means to keep.
FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

FileLock::~FileLock() { Close(); }

// Resetting to -1 makes repeated calls harmless, including the destructor's after an explicit
// Close.
void FileLock::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// A signal can interrupt the wait; the loop then simply waits again.
Result<void> FileLock::Lock() {
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(PathError("flock", path_, errno));
  }
  return Ok();
}

// Being held elsewhere is a normal false value, not an error, so callers must check both the
// Result and the bool inside it.
Result<bool> FileLock::TryLock() {
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return Fail(PathError("flock", path_, errno));
  }
  return true;
}

}  // namespace ovrin::base::fs
