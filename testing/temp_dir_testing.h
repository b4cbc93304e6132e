// Temporary folders for tests and benchmarks: each a new private folder
// under $TMPDIR (else /tmp), removed with everything in it when its owner
// goes, whatever way the test ends.
//
//   test::TempDir dir("config-test-");
//   auto store = config::Store::OpenAt(dir / "config");
#pragma once

#include <string>
#include <string_view>

namespace ovrin::test {

// The folder temporary files go in: $TMPDIR, else /tmp.
std::string TempRoot();

class TempDir {
 public:
  // Makes prefix + a random part under TempRoot() (mode 0700), its path
  // with symbolic links resolved. Throws std::runtime_error when it cannot
  // be made (a test reports it as its failure).
  explicit TempDir(std::string_view prefix = "ovrin-test-");
  // Removes the folder and everything in it.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string operator/(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace ovrin::test
