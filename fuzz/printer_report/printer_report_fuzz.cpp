// Printer reports, one after another (split at NUL bytes), merged by the
// watcher into its picture of the printer and read back as its status. The
// picture must be the one a document reader and the document merge give.
#include "fuzz/support.h"
#include "internal/bambu/watcher.h"

namespace {

// Whether the value nests lists and objects more than limit deep.
bool deeper(const nlohmann::json& v, int limit) {
  if (!v.is_structured()) return false;
  if (limit == 0) return true;
  for (auto& e : v)
    if (deeper(e, limit - 1)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ovrin;
  using nlohmann::json;
  std::string_view in = fuzz::Text(data, size);
  bambu::Watcher w(bambu::Printer{.Serial = "S"});
  json want = json::object();
  while (!in.empty()) {
    size_t cut = in.find('\0');
    std::string_view one = in.substr(0, cut);
    bool taken = w.take(one);
    json doc = json::parse(one, nullptr, false);
    bool report = false;
    if (doc.is_object() && doc.contains("print") && doc["print"].is_object()) {
      json& print = doc["print"];
      auto command = print.find("command");
      // Past the depth the watcher takes, a report is ignored.
      report = command != print.end() && *command == "push_status" && !deeper(doc, 64);
      if (report) bambu::deepMerge(want, print);
    }
    OVRIN_CHECK(taken == report, "taken {} for {}", taken, fuzz::Show(one));
    in = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  }
  OVRIN_CHECK(w.report().dump() == want.dump(), "merged {} instead of {}", fuzz::Show(w.report().dump()),
              fuzz::Show(want.dump()));
  bambu::Status s = w.Status();
  for (auto& t : s.Trays) {
    OVRIN_CHECK(t.Remain >= -1 && t.Remain <= 100, "remain {}", t.Remain);
    OVRIN_CHECK(t.Color.size() <= 6 * 4, "colour of {} bytes", t.Color.size());
    OVRIN_CHECK(!t.Type.empty(), "a tray without a type");
  }
  return 0;
}
