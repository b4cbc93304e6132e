// The service's records as the client decodes them from its answers, and
// RFC 3339 times. Whatever the JSON, decoding either succeeds or throws
// nlohmann's type_error (nothing else); a decoded record survives encoding
// and decoding unchanged; whole numbers are taken exactly or refused; a
// parsed time prints as a text that parses to the same time.
#include <typeinfo>

#include <re2/re2.h>

#include "fuzz/support.h"
#include "internal/api/api.h"

namespace {

using namespace ovrin;
using api::json;

// The exact value of a whole number in the JSON, when it is one.
std::optional<int64_t> exact(const json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<uint64_t>() <= uint64_t(INT64_MAX)) return int64_t(it->get<uint64_t>());
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  return std::nullopt;
}

void sameNumber(const json& j, const char* key, int64_t got) {
  if (auto want = exact(j, key)) OVRIN_CHECK(*want == got, "\"{}\": {} was decoded as {}", key, *want, got);
}

void sameNumber(const json& j, const char* key, const std::optional<int>& got) {
  if (auto want = exact(j, key); want && got)
    OVRIN_CHECK(*want == *got, "\"{}\": {} was decoded as {}", key, *want, *got);
}

void numbers(const json&, const auto&) {}
void numbers(const json& j, const api::Task& v) {
  sameNumber(j, "id", v.ID);
  sameNumber(j, "thread_id", v.ThreadID);
}
void numbers(const json& j, const api::Approval& v) {
  sameNumber(j, "id", v.ID);
  sameNumber(j, "task_id", v.TaskID);
}
void numbers(const json& j, const api::Question& v) { sameNumber(j, "id", v.ID); }
void numbers(const json& j, const api::Pairing& v) {
  sameNumber(j, "interval", v.Interval);
  sameNumber(j, "expires_in", v.ExpiresIn);
}
void numbers(const json& j, const api::Device& v) {
  sameNumber(j, "progress", v.Progress);
  sameNumber(j, "remaining_minutes", v.RemainingMinutes);
  sameNumber(j, "layer", v.Layer);
  sameNumber(j, "total_layers", v.TotalLayers);
}

template <class T>
void record(const json& j) {
  T v;
  try {
    api::from_json(j, v);
  } catch (const json::type_error&) {
    return;  // refused, as the client reports it
  } catch (const std::exception& e) {
    fuzz::Failed(__FILE__, __LINE__, typeid(T).name(),
                 fmt::format("decoding threw {}: {}", typeid(e).name(), e.what()));
  }
  numbers(j, v);
  json out;
  api::to_json(out, v);
  T back;
  try {
    api::from_json(out, back);
  } catch (const std::exception& e) {
    fuzz::Failed(__FILE__, __LINE__, typeid(T).name(), fmt::format("re-decoding threw: {}\n{}", e.what(), out.dump()));
  }
  OVRIN_CHECK(back == v, "{} changed on the way through its JSON: {}", typeid(T).name(),
              fuzz::Show(out.dump(-1, ' ', false, json::error_handler_t::replace)));
}

void records(const json& j) {
  record<api::Task>(j);
  record<api::Event>(j);
  record<api::Printable>(j);
  record<api::Outcome>(j);
  record<api::Picture>(j);
  record<api::Folder>(j);
  record<api::Program>(j);
  record<api::Machine>(j);
  record<api::Device>(j);
  record<api::Approval>(j);
  record<api::Question>(j);
  record<api::GitHubToken>(j);
  record<api::Pairing>(j);
  record<api::Paired>(j);
  record<api::Relay>(j);
  record<api::AskedTerminal>(j);
}

// RFC 3339's form: the shape, then the ranges of each part.
bool wellFormedTime(std::string_view s) {
  static const RE2 shape(R"((\d{4})-(\d\d)-(\d\d)[Tt](\d\d):(\d\d):(\d\d)(?:\.\d+)?(?:[Zz]|[+-](\d\d):(\d\d)))");
  int y, mo, d, h, mi, sec;
  std::string oh, om;
  if (!RE2::FullMatch(re2::StringPiece(s.data(), s.size()), shape, &y, &mo, &d, &h, &mi, &sec, &oh, &om)) return false;
  if (h > 23 || mi > 59 || sec > 59) return false;
  if (!oh.empty() && (std::stoi(oh) > 23 || std::stoi(om) > 59)) return false;
  using namespace std::chrono;
  return year_month_day{year{y}, month{unsigned(mo)}, day{unsigned(d)}}.ok();
}

void time(std::string_view s) {
  auto t = api::ParseTime(s);
  OVRIN_CHECK(t.has_value() == wellFormedTime(s), "ParseTime {} of {}", t ? "accepts" : "refuses", fuzz::Show(s));
  if (!t) return;
  std::string text = api::FormatTime(*t);
  auto back = api::ParseTime(text);
  OVRIN_CHECK(back && *back == *t, "{} was printed as {}, which reads back differently", fuzz::Show(s), text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::Text(data, size);
  if (size <= 64) time(in);
  json j = json::parse(in, nullptr, false);
  if (j.is_discarded()) return 0;
  if (j.is_string() && j.get_ref<const std::string&>().size() <= 64) time(j.get_ref<const std::string&>());
  records(j);
  // The answer's envelope, and the lists the client reads item by item.
  if (j.is_object()) {
    if (auto it = j.find("data"); it != j.end()) {
      records(*it);
      if (it->is_array()) {
        for (const json& item : *it) records(item);
      }
    }
  } else if (j.is_array()) {
    for (const json& item : j) records(item);
  }
  return 0;
}
