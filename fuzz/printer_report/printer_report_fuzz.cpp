// Printer reports, one after another (split at NUL bytes), merged by the
// watcher into its picture of the printer and read back as its status.
#include "fuzz/support.h"
#include "internal/bambu/watcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ovrin;
  std::string_view in = fuzz::Text(data, size);
  bambu::Watcher w(bambu::Printer{.Serial = "S"});
  while (!in.empty()) {
    size_t cut = in.find('\0');
    w.take(in.substr(0, cut));
    in = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  }
  bambu::Status s = w.Status();
  for (auto& t : s.Trays) {
    OVRIN_CHECK(t.Remain >= -1 && t.Remain <= 100, "remain {}", t.Remain);
    OVRIN_CHECK(t.Color.size() <= 6 * 4, "colour of {} bytes", t.Color.size());
    OVRIN_CHECK(!t.Type.empty(), "a tray without a type");
  }
  return 0;
}
