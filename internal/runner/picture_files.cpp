// Reading picture files and finding the pictures an agent left in its work folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <utility>

#include "internal/base/platform.h"
#include "internal/base/text.h"
#include "internal/runner/pictures.h"

namespace ovrin::runner {

namespace {

constexpr std::array<std::string_view, 5> kEndings = {".png", ".jpg", ".jpeg", ".gif", ".webp"};
constexpr std::array<std::string_view, 9> kSkipped = {"node_modules", "vendor",      "dist", "build",      "target",
                                                      "coverage",     "__pycache__", "Pods", "DerivedData"};

// Whether a file name (the last path element) ends in a picture ending, in any case.
bool pictureName(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ending = name.substr(dot);
  for (auto e : kEndings) {
    if (base::EqualFoldASCII(ending, e)) return true;
  }
  return false;
}

// Whether bytes start like one of the picture formats the endings name. A
// name alone is not enough: a link called shot.png may point at any file.
bool pictureContent(std::string_view b) {
  auto starts = [&](std::string_view p, size_t at = 0) {
    return b.size() >= at + p.size() && b.substr(at, p.size()) == p;
  };
  return starts("\x89PNG\r\n\x1a\n") || starts("\xFF\xD8\xFF") || starts("GIF87a") || starts("GIF89a") ||
         (starts("RIFF") && starts("WEBP", 8));
}

std::chrono::system_clock::time_point modTime(const struct stat& st) { return base::platform::ModTime(st); }

struct found {
  std::string rel;
  std::chrono::system_clock::time_point modified;
};

struct walker {
  std::chrono::system_clock::time_point start;
  const PictureTimings& t;
  std::vector<found> out;

  struct entry {
    std::string name;
    unsigned char type;
  };

  // Walks the open folder fd (taken over) whose path below the top is rel,
  // level folders down (0 for the top).
  void walk(int fd, const std::string& rel, size_t level) {
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
      ::close(fd);
      return;
    }
    std::vector<entry> entries;
    while (struct dirent* e = readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      entries.push_back(entry{std::string(name), e->d_type});
    }
    std::sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) { return a.name < b.name; });

    int dfd = dirfd(d);
    for (auto& e : entries) {
      unsigned char type = e.type;
      struct stat st {};
      bool statted = false;
      if (type == DT_UNKNOWN) {
        if (fstatat(dfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        statted = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      std::string path = rel.empty() ? e.name : rel + "/" + e.name;
      if (type == DT_DIR) {
        if (level + 1 > t.depth || e.name[0] == '.' ||
            std::find(kSkipped.begin(), kSkipped.end(), e.name) != kSkipped.end())
          continue;
        int child = openat(dfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) walk(child, path, level + 1);
        continue;
      }
      if (type != DT_REG || !pictureName(e.name)) continue;
      if (!statted && fstatat(dfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // An empty file would take a place among the newest and then not be uploaded.
      if (!S_ISREG(st.st_mode) || st.st_size == 0 || static_cast<uint64_t>(st.st_size) > t.fileLimit) continue;
      auto modified = modTime(st);
      if (modified > start) out.push_back(found{std::move(path), modified});
    }
    closedir(d);
  }
};

}  // namespace

std::string readPicture(const std::string& path, size_t limit) {
  std::string_view name = path;
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  if (!pictureName(name)) return {};

  // Look before opening: opening a fifo or a device may block or act.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  std::string data;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && static_cast<uint64_t>(st.st_size) <= limit) {
    // Read to the end, but never past the limit, even if the file grows meanwhile.
    data.resize(static_cast<size_t>(st.st_size) + 1);
    size_t got = 0;
    while (got < data.size()) {
      ssize_t n = read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (got == data.size() && data.size() <= limit) data.resize(std::min(data.size() * 2, limit + 1));
    }
    data.resize(got);
    if (got > limit || !pictureContent(data)) data.clear();
  }
  ::close(fd);
  return data;
}

std::vector<std::string> findPictures(const std::string& folder, std::chrono::system_clock::time_point start,
                                      const PictureTimings& t) {
  if (folder.empty()) return {};
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  walker w{start, t, {}};
  w.walk(fd, "", 0);
  std::stable_sort(w.out.begin(), w.out.end(), [](const found& a, const found& b) { return a.modified > b.modified; });
  std::vector<std::string> rels;
  for (size_t i = 0; i < w.out.size() && i < t.found; ++i) rels.push_back(std::move(w.out[i].rel));
  return rels;
}

}  // namespace ovrin::runner
