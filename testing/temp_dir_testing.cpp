#include "testing/temp_dir_testing.h"

#include <stdexcept>

#include "internal/base/fs.h"
#include "internal/base/proc.h"

namespace ovrin::test {

std::string TempRoot() {
  std::string tmp = base::proc::Getenv("TMPDIR");
  return tmp.empty() ? "/tmp" : tmp;
}

namespace {
std::string makeTempDir(std::string_view prefix) {
  auto made = base::fs::MakeTempDir(TempRoot(), prefix);
  if (!made) throw std::runtime_error("no temporary folder: " + made.error().Text());
  // A TMPDIR behind a link would otherwise give paths that differ from what
  // the code under test resolves.
  auto real = base::fs::RealPath(*made);
  return real ? *real : *made;
}
}  // namespace

TempDir::TempDir(std::string_view prefix) : path(makeTempDir(prefix)) {}

TempDir::~TempDir() { (void)base::fs::RemoveAll(path); }

std::string TempDir::operator/(std::string_view name) const { return path + "/" + std::string(name); }

}  // namespace ovrin::test
