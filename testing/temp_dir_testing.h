// Temporary folders for tests and benchmarks: each a new private folder
// under $TMPDIR (else /tmp), removed with everything in it when its owner
// goes, whatever way the test ends.
//
//   test::TempDir dir("config-test-");
//   auto store = config::Store::OpenAt(dir / "config");
//   std::string sock = dir.path + "/s";
#pragma once

#include <string>
#include <string_view>

namespace ovrin::test {

// The folder temporary files go in: $TMPDIR, else /tmp.
std::string TempRoot();

class TempDir {
 public:
  // Makes prefix + a random part under TempRoot() (mode 0700). Throws
  // std::runtime_error when it cannot be made (a test reports that as its
  // failure).
  explicit TempDir(std::string_view prefix = "ovrin-test-");
  // Removes the folder and everything in it.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // path + "/" + name.
  std::string operator/(std::string_view name) const;

  // The folder, symbolic links in it resolved.
  const std::string path;
};

}  // namespace ovrin::test
