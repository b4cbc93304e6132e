// Sliced files as Inspect reads them: the input is written as a file and
// opened as a zip archive (seeds are real small sliced archives; the fuzzer
// mutates their entries, directory and compressed streams).
#include <unistd.h>

#include <cstdlib>

#include "fuzz/support.h"
#include "internal/bambu/print.h"
#include "internal/base/fs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ovrin;
  // Kept for the whole run (never destroyed), and removed when the run ends.
  static const std::string& path = []() -> const std::string& {
    const char* tmp = std::getenv("TMPDIR");
    auto* p = new std::string(std::string(tmp && *tmp ? tmp : "/tmp") + "/inspect-fuzz-" + std::to_string(::getpid()) +
                              ".3mf");
    std::atexit([] { ::unlink(path.c_str()); });
    return *p;
  }();
  if (!base::fs::WriteFile(path, fuzz::Text(data, size))) return 0;
  // Small caps, so that a zip bomb costs the run nothing.
  auto p = bambu::Inspect(path, {.gcode = 1 << 20, .sliceInfo = 1 << 16});
  if (!p) return 0;
  OVRIN_CHECK(p->MD5.size() == 32, "digest {}", p->MD5);
  OVRIN_CHECK(p->Gcode.rfind("Metadata/plate_", 0) == 0, "plate entry {}", p->Gcode);
  for (size_t i = 0; i < p->Filaments.size(); i++) {
    OVRIN_CHECK(p->Filaments[i].ID >= 1 && p->Filaments[i].ID <= 32, "filament {}", p->Filaments[i].ID);
    if (i > 0) OVRIN_CHECK(p->Filaments[i - 1].ID <= p->Filaments[i].ID, "filaments out of order at {}", i);
  }
  return 0;
}
