/*
 * Keeps a stored report document current by merging newer reports into it, and derives a Status
 * from that document without changing it. Merging recurses: objects merge member by member, and
 * lists whose elements carry identifiers merge element by element. The small readers turn absent
 * or mistyped members into null, empty text or no value, so the derivation needs no error path and
 * falls back to defaults.
 */
#include <charconv>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/bambu/watcher.h"
#include "internal/base/text.h"

namespace ovrin::bambu {

using nlohmann::json;

namespace {

// The identifier text of a value: numbers in their shortest decimal form
// without exponent, strings as they are, anything else empty.
std::string idText(const json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>();
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_float()) {
    // The longest finite double in fixed form needs fewer than 350 characters, so it fits. A float
    // 1.0 comes out as "1" and so matches an integer identifier 1.
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof buf, v.get<double>(), std::chars_format::fixed);
    if (r.ec == std::errc()) return std::string(buf, r.ptr);
  }
  return "";
}

// The result points into obj and holds only while that member stays in place.
const json* member(const json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

std::string textOf(const json& obj, std::string_view name) {
  const json* v = member(obj, name);
  return v ? idText(*v) : "";
}

// Base-10 integer as Go's strconv.Atoi reads it.
std::optional<int64_t> parseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  // The sign is taken off by hand because from_chars refuses a leading plus, and any minus for an
  // unsigned value; "--5" therefore still fails below.
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  if (neg) {
    // The negative range reaches one further than the positive. That magnitude, 2^63, has no
    // positive int64_t to negate, so INT64_MIN is returned directly.
    if (v > uint64_t(INT64_MAX) + 1) return std::nullopt;
    return v == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(v);
  }
  if (v > uint64_t(INT64_MAX)) return std::nullopt;
  return int64_t(v);
}

// A number from the report: a JSON number's integer part, or a string read
// as a decimal integer; absent otherwise.
std::optional<int64_t> numberOf(const json* v) {
  if (!v) return std::nullopt;
  // nlohmann's is_number_integer is also true for unsigned numbers, which need their own range
  // check below.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > uint64_t(INT64_MAX)) return std::nullopt;
    return int64_t(u);
  }
  if (v->is_number_float()) {
    double d = std::trunc(v->get<double>());
    // Written as a negation so that NaN fails too. The bounds lie just inside the int64_t range,
    // which keeps the cast defined.
    if (!(d >= -9.2e18 && d <= 9.2e18)) return std::nullopt;
    return int64_t(d);
  }
  if (v->is_string()) return parseInt(base::TrimSpace(v->get_ref<const std::string&>()));
  return std::nullopt;
}

std::optional<int64_t> numberOf(const json& obj, std::string_view name) { return numberOf(member(obj, name)); }

std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

Tray makeTray(const json& slot, int id) {
  Tray t;
  t.ID = id;
  t.Type = upper(textOf(slot, "tray_type"));
  t.Color = base::CutRunes(upper(textOf(slot, "tray_color")), 6);
  auto r = numberOf(slot, "remain");
  // A missing or out-of-range value, such as 101, becomes -1.
  t.Remain = r && *r >= 0 && *r <= 100 ? int(*r) : -1;
  return t;
}

// An int for a tray identifier from a report number (kept in range).
int smallInt(std::optional<int64_t> v) {
  if (!v) return 0;
  // An eighth of the range leaves room for unit * 4 + slot: at most 268435455 * 5 = 1342177275,
  // which still fits an int.
  return int(std::clamp<int64_t>(*v, INT32_MIN / 8, INT32_MAX / 8));
}

bool allHaveID(const json& list) {
  for (auto& e : list)
    if (!e.is_object() || !e.contains("id")) return false;
  return true;
}

void mergeByID(json& stored, json&& incoming);

// The merge, moving from incoming (a report just parsed, not needed after).
void merge(json& stored, json&& incoming) {
  for (auto& [name, value] : incoming.items()) {
    auto it = stored.find(name);
    bool have = it != stored.end();
    // Lists merge by identifier only when both are non-empty and every element has one. Otherwise
    // the incoming list replaces the stored one whole, so an empty list clears it. Members the
    // report omits stay untouched.
    if (value.is_array() && have && it->is_array() && !value.empty() && !it->empty() && allHaveID(value) &&
        allHaveID(*it)) {
      mergeByID(*it, std::move(value));
    } else if (value.is_object() && have && it->is_object()) {
      merge(*it, std::move(value));
    } else if (have) {
      *it = std::move(value);
    } else {
      stored.emplace(name, std::move(value));
    }
  }
}

// In place: known elements merge deeply, new ones are appended, the others
// stay where they are. A later stored element with the same identifier
// takes the entry.
void mergeByID(json& stored, json&& incoming) {
  std::unordered_map<std::string, size_t> at;
  // Positions stay valid during the loop below because elements are only appended. With stored
  // identifiers 0 and 1 and incoming 1 and 2, element 1 is merged, 2 is appended and 0 stays.
  // Appended elements are not entered here, so a new identifier that comes twice is appended
  // twice.
  for (size_t i = 0; i < stored.size(); i++) at[idText(stored[i]["id"])] = i;
  for (auto& e : incoming) {
    auto it = at.find(idText(e.at("id")));
    if (it != at.end())
      merge(stored[it->second], std::move(e));
    else
      stored.push_back(std::move(e));
  }
}

}  // namespace

// Merges from a copy, as the merge moves values out of its source.
void deepMerge(json& stored, const json& incoming) { merge(stored, json(incoming)); }

void deepMerge(json& stored, json&& incoming) { merge(stored, std::move(incoming)); }

Status deriveStatus(const json& r) {
  Status s;
  s.GcodeState = textOf(r, "gcode_state");
  static const std::unordered_map<std::string, std::string> states = {
      {"INIT", "preparing"}, {"PREPARE", "preparing"}, {"SLICING", "preparing"}, {"RUNNING", "printing"},
      {"PAUSE", "paused"},   {"FAILED", "failed"},     {"FINISH", "finished"}};
  auto st = states.find(s.GcodeState);
  // An unknown or absent state counts as idle, and the job fields below then stay unset even if
  // the stored report still holds old ones.
  s.State = st == states.end() ? "idle" : st->second;
  const bool idle = s.State == "idle";
  if (!idle) {
    s.Job = textOf(r, "subtask_name");
    s.Progress = numberOf(r, "mc_percent");
    s.Layer = numberOf(r, "layer_num");
    auto total = numberOf(r, "total_layer_num");
    if (total && *total > 0) s.TotalLayers = total;
  }
  if (s.State == "printing" || s.State == "paused" || s.State == "preparing")
    s.RemainingMinutes = numberOf(r, "mc_remaining_time");
  // Read in every state, idle included. The number is shown as eight hex digits: 50364426 becomes
  // 0300800A.
  if (auto e = numberOf(r, "print_error"); e && *e != 0) s.Error = fmt::format("The printer reports error {:08X}.", *e);

  s.CanPrint = true;
  std::string fun = textOf(r, "fun");
  if (!fun.empty() && fun.size() <= 16) {
    uint64_t bits = 0;
    auto res = std::from_chars(fun.data(), fun.data() + fun.size(), bits, 16);
    if (res.ec == std::errc() && res.ptr == fun.data() + fun.size() && fun[0] != '-' && fun[0] != '+') {
      // Bit 29 set means no printing: "20000000" gives false, "0" gives true. Text that is not
      // plain hex of at most 16 digits leaves CanPrint true and DeveloperKnown untouched.
      s.CanPrint = (bits & (uint64_t(1) << 29)) == 0;
      s.DeveloperKnown = true;
    }
  }
  const json* sd = member(r, "sdcard");
  // Only an explicit false reports no card; a missing or non-boolean member counts as present.
  s.SDCard = sd && sd->is_boolean() ? sd->get<bool>() : true;

  if (const json* ams = member(r, "ams"); ams && ams->is_object()) {
    if (const json* units = member(*ams, "ams"); units && units->is_array()) {
      for (auto& unit : *units) {
        if (!unit.is_object()) continue;
        int uid = smallInt(numberOf(unit, "id"));
        const json* trays = member(unit, "tray");
        if (!trays || !trays->is_array()) continue;
        for (auto& slot : *trays) {
          if (!slot.is_object() || textOf(slot, "tray_type").empty()) continue;
          s.HasAMS = true;
          // Identifiers run on across units, four to each: unit 1, slot 2 gives 6. Slots without a
          // type were skipped above, so units with only such slots leave HasAMS unset.
          s.Trays.push_back(makeTray(slot, uid * 4 + smallInt(numberOf(slot, "id"))));
        }
      }
    }
  }
  // Returns whether a tray was added, which lets the loop below stop at the first filled slot, so
  // at most one tray gets identifier 254.
  auto external = [&](const json& v) {
    if (!v.is_object() || textOf(v, "tray_type").empty()) return false;
    s.Trays.push_back(makeTray(v, 254));
    return true;
  };
  // A vir_slot list takes precedence even when it yields no tray; vt_tray is consulted only
  // without such a list.
  if (const json* vir = member(r, "vir_slot"); vir && vir->is_array()) {
    for (auto& v : *vir)
      if (external(v)) break;
  } else if (const json* vt = member(r, "vt_tray")) {
    external(*vt);
  }
  return s;
}

}  // namespace ovrin::bambu
