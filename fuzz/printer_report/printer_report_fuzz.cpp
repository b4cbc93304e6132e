// Printer reports, one after another (split at NUL bytes), taken by the
// watcher into its picture of the printer and read back as its status. A
// text is taken exactly when it is a status report; the picture then shows
// the report's values and keeps what the report does not name, and stays
// within its limit; the status stays within its ranges.
#include "fuzz/support.h"
#include "internal/bambu/watcher.h"

namespace {

using nlohmann::json;

constexpr size_t kLimit = 4096;  // small, so that pictures start again often

// Whether the value nests lists and objects more than limit deep.
bool deeper(const json& v, int limit) {
  if (!v.is_structured()) return false;
  if (limit == 0) return true;
  for (auto& e : v)
    if (deeper(e, limit - 1)) return true;
  return false;
}

bool listByID(const json& v) {
  if (!v.is_array() || v.empty()) return false;
  for (auto& e : v)
    if (!e.is_object() || !e.contains("id")) return false;
  return true;
}

// Where picture fails to show report merged over before: what the report
// says wins, objects merge member by member, lists that are not lists of
// objects with "id" replace, and what the report does not name stays. Lists
// by identifier are left to the merge's own tests. Empty when it shows it.
std::string misses(const json& before, const json& report, const json& picture, const std::string& at = "") {
  if (!picture.is_object()) return at + " is not an object";
  for (auto& [name, value] : report.items()) {
    std::string here = at + "/" + name;
    auto it = picture.find(name);
    if (it == picture.end()) return here + " is missing";
    const json* was = before.is_object() && before.contains(name) ? &before[name] : nullptr;
    if (value.is_object()) {
      std::string m = misses(was && was->is_object() ? *was : json::object(), value, *it, here);
      if (!m.empty()) return m;
    } else if (!(listByID(value) && was && listByID(*was)) && *it != value) {
      return here + " is not the report's";
    }
  }
  for (auto& [name, value] : before.items())
    if (!report.contains(name) && (!picture.contains(name) || picture[name] != value))
      return at + "/" + name + " changed";
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ovrin;
  std::string_view in = fuzz::Text(data, size);
  bambu::Watcher w(bambu::Printer{.Serial = "S"}, bambu::WatcherOptions{.reportLimit = kLimit});
  while (!in.empty()) {
    size_t cut = in.find('\0');
    std::string_view one = in.substr(0, cut);
    in = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
    json before = w.report();
    bool taken = w.take(one);
    json doc = json::parse(one, nullptr, false);
    bool report = false;
    if (doc.is_object() && doc.contains("print") && doc["print"].is_object()) {
      auto command = doc["print"].find("command");
      // Past the depth the watcher takes, a report is ignored.
      report = command != doc["print"].end() && *command == "push_status" && !deeper(doc, 64);
    }
    OVRIN_CHECK(taken == report, "taken {} for {}", taken, fuzz::Show(one));
    json picture = w.report();
    if (!report) {
      OVRIN_CHECK(picture == before, "{} changed the picture", fuzz::Show(one));
      continue;
    }
    const json& print = doc["print"];
    OVRIN_CHECK(picture.dump().size() <= std::max(kLimit, one.size()), "a picture of {} bytes", picture.dump().size());
    // Past the limit the picture starts again from the report alone.
    std::string m = misses(picture == print ? json::object() : before, print, picture);
    OVRIN_CHECK(m.empty(), "{}: {} over {}", m, fuzz::Show(one), fuzz::Show(before.dump()));
  }
  bambu::Status s = w.Status();
  for (auto& t : s.Trays) {
    OVRIN_CHECK(t.Remain >= -1 && t.Remain <= 100, "remain {}", t.Remain);
    OVRIN_CHECK(t.Color.size() <= 6 * 4, "colour of {} bytes", t.Color.size());
    OVRIN_CHECK(!t.Type.empty(), "a tray without a type");
  }
  return 0;
}
