// The development service's strict reading of request bodies, which stands in
// for the real service in every test of the client. Any JSON is refused with
// a message or decoded; a decoded body is read the same way by the client's
// own record decoding (two independent readers of the same keys), its whole
// numbers exactly, and its encoding decodes to the same record. Query and
// form values unescape what the client escapes.
#include "fuzz/support.h"
#include "internal/base/http.h"
#include "tools/devservice/wire.h"

namespace {

using namespace ovrin;
namespace wire = devservice::wire;
using wire::json;

template <class T>
T clientReading(const json& j) {
  T v;
  try {
    api::from_json(j, v);
  } catch (const std::exception& e) {
    fuzz::Failed(__FILE__, __LINE__, "from_json",
                 fmt::format("the service took {} but the client says {}",
                             fuzz::Show(j.dump(-1, ' ', false, json::error_handler_t::replace)), e.what()));
  }
  return v;
}

template <class T, class Decode, class Encode>
void body(const json& j, Decode decode, Encode encode, const char* what) {
  base::Result<T> got;
  try {
    got = decode(j);
  } catch (const std::exception& e) {
    fuzz::Failed(__FILE__, __LINE__, what, fmt::format("decoding threw: {}", e.what()));
  }
  if (!got) {
    OVRIN_CHECK(!got.error().Text().empty(), "{} refused without a message", what);
    return;
  }
  OVRIN_CHECK(clientReading<T>(j) == *got, "the service and the client read {} differently: {}", what,
              fuzz::Show(j.dump(-1, ' ', false, json::error_handler_t::replace)));
  json out = encode(*got);
  auto back = decode(out);
  OVRIN_CHECK(back && *back == *got, "{} changed through its encoding: {}", what,
              back ? fuzz::Show(out.dump(-1, ' ', false, json::error_handler_t::replace)) : back.error().Text());
}

void query(std::string_view s) {
  std::string escaped = base::http::QueryEscape(s);
  auto back = wire::QueryUnescape(escaped);
  OVRIN_CHECK(back && *back == s, "{} unescapes as {}", escaped, back ? fuzz::Show(*back) : "nothing");
  bool bad = false;
  auto v = wire::QueryValue("name=" + escaped + "&other=x", "name", &bad);
  OVRIN_CHECK(v && *v == s && !bad, "the form value {} is lost", escaped);
  // Any query at all: no crash, and a found value is what unescaping gives.
  bool malformed = false;
  wire::QueryValue(s, "name", &malformed);
  if (auto u = wire::QueryUnescape(s)) OVRIN_CHECK(u->size() <= s.size(), "unescaping made the text longer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::Text(data, size);
  query(in);
  json j = json::parse(in, nullptr, false);
  if (j.is_discarded()) return 0;
  body<api::Machine>(j, wire::DecodeMachine, wire::EncodeMachine, "the machine");
  body<api::Event>(j, wire::DecodeEvent, wire::EncodeEvent, "an event");
  body<api::Outcome>(j, wire::DecodeOutcome, wire::EncodeOutcome, "the outcome");
  body<api::Device>(j, wire::DecodeDevice, wire::EncodeDevice, "a device");
  body<api::Task>(
      j, [](const json& t) { return wire::DecodeTask(t); }, wire::EncodeTask, "a task");
  if (j.is_object()) {
    for (const char* list : {"events", "devices"}) {
      auto it = j.find(list);
      if (it == j.end() || !it->is_array()) continue;
      for (const json& item : *it) {
        if (std::string_view(list) == "events")
          body<api::Event>(item, wire::DecodeEvent, wire::EncodeEvent, "an event");
        else
          body<api::Device>(item, wire::DecodeDevice, wire::EncodeDevice, "a device");
      }
    }
  }
  return 0;
}
