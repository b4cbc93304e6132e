// Which of Pi's tool calls run without asking the user: reads, searches,
// listings and edits that stay inside the task folder once every symbolic
// link is resolved, and never an edit under .git or .pi (hooks and Pi's
// project settings would run code later).
#include <sys/stat.h>

#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/program/pi.h"

namespace ovrin::program {

namespace rj = base::json;

std::optional<std::string> realPath(const std::string& path) {
  std::string current = base::fs::Clean(path);
  std::string rest;
  for (;;) {
    auto resolved = base::fs::RealPath(current);
    if (resolved) return rest.empty() ? *resolved : base::fs::Join(*resolved, rest);
    // Only a path that is not there yet is followed up to its parent. A
    // dangling link is there: whatever it points at would be written.
    struct stat st {};
    if (!base::Is(resolved.error(), base::fs::NotExist()) || ::lstat(current.c_str(), &st) == 0) return std::nullopt;
    std::string parent = base::fs::DirName(current);
    if (parent == current) return std::nullopt;
    std::string last = base::fs::Base(current);
    rest = rest.empty() ? last : base::fs::Join(last, rest);
    current = std::move(parent);
  }
}

bool piAllows(const std::string& folder, std::string_view tool, std::string_view input) {
  const bool changes = tool == "edit" || tool == "write";
  if (!changes && tool != "read" && tool != "grep" && tool != "find" && tool != "ls") return false;

  rj::Value root;
  if (!rj::Parse(input, root) || !rj::ObjectOrNull(root)) return false;
  std::string path;
  bool ok = rj::Members(root, [&](std::string_view key, rj::Value v) { return key != "path" || rj::String(v, path); });
  if (!ok) return false;
  if (path.empty()) {
    if (tool == "read" || changes) return false;
    path = ".";
  }
  // Pi reads these itself: "~" is a home folder, "@" a mention, "file:" an address.
  if (base::StartsWith(path, "~") || base::StartsWith(path, "@") || path.find("file:") != std::string::npos) {
    return false;
  }
  if (path[0] != '/') path = base::fs::Join(folder, path);

  auto inside = base::fs::RealPath(folder);
  if (!inside) return false;
  auto target = realPath(path);
  if (!target) return false;
  auto rel = base::fs::Rel(*inside, *target);
  if (!rel || *rel == ".." || base::StartsWith(*rel, "../")) return false;
  if (changes) {
    for (const auto& part : base::Split(base::ToLowerASCII(*rel), '/')) {
      if (part == ".git" || part == ".pi") return false;
    }
  }
  return true;
}

}  // namespace ovrin::program
