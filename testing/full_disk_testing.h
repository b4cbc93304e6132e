// A small file system of a test's own that it can fill up and empty again:
// a tmpfs mounted in a private mount namespace of the test's thread, so that
// nothing outside the test process (and nothing after it) sees it. Threads
// and child processes the test starts after mounting see it too; threads
// started before do not. Needs root (CAP_SYS_ADMIN); tests skip without it.
//
//   auto disk = test::SmallDisk::Mount(256 * 1024);
//   if (!disk) GTEST_SKIP() << disk.error().Text();
//   auto store = config::Store::OpenAt(disk->Dir() + "/config");
//   disk->Fill();       // from now on, every write finds no room
//   disk->MakeRoom();
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "testing/temp_dir_testing.h"

namespace ovrin::test {

class SmallDisk {
 public:
  // A tmpfs of `bytes` at a new folder under TempRoot(), in a mount
  // namespace of this thread's own. Error: why it cannot be had here (no
  // root, no namespaces in this container).
  static base::Result<std::unique_ptr<SmallDisk>> Mount(size_t bytes) {
    auto dir = base::fs::MakeTempDir(TempRoot(), "small-disk-");
    if (!dir) return base::Fail(dir.error());
    auto fail = [&](const char* what) -> base::Result<std::unique_ptr<SmallDisk>> {
      std::string why = std::string("a small file system of the test's own cannot be had (") + what + ": " +
                        std::strerror(errno) + ")";
      ::rmdir(dir->c_str());
      return base::Fail(why);
    };
    if (::unshare(CLONE_NEWNS) != 0) return fail("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("private mounts");
    std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", dir->c_str(), "tmpfs", 0, options.c_str()) != 0) return fail("mount");
    return std::unique_ptr<SmallDisk>(new SmallDisk(*dir));
  }
  ~SmallDisk() {
    ::umount2(dir_.c_str(), MNT_DETACH);
    ::rmdir(dir_.c_str());
  }

  const std::string& Dir() const { return dir_; }
  // Writes a file until the disk has no room left.
  void Fill() const {
    int fd = ::open((dir_ + "/fill").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string chunk(64 * 1024, 'f');
    for (size_t n = chunk.size(); n > 0; n /= 2) {
      while (::write(fd, chunk.data(), n) == ssize_t(n)) {
      }
    }
    ::close(fd);
  }
  void MakeRoom() const { ::unlink((dir_ + "/fill").c_str()); }

 private:
  explicit SmallDisk(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

}  // namespace ovrin::test
