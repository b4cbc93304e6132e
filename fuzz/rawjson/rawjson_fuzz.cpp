// The strict JSON reader behind the agents' output, against nlohmann::json:
// both accept the same texts (save what nlohmann refuses beyond the grammar:
// numbers out of a double's range, lone surrogate escapes; and the byte order
// mark and anything after a zero byte, which it skips), and an accepted text reads as the same values: kinds,
// decoded strings, numbers, members (the last of duplicates) and elements.
#include <map>

#include <nlohmann/json.hpp>

#include "fuzz/support.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace {

using namespace ovrin;
namespace rj = base::json;
using nlohmann::json;

// Nesting is compared this deep; the reader itself has no limit.
constexpr int kDepth = 64;

void compare(rj::Value v, const json& j, int depth) {
  switch (v.kind()) {
    case rj::Kind::Null: OVRIN_CHECK(j.is_null(), "null read as {}", j.type_name()); return;
    case rj::Kind::Bool: {
      bool b = false;
      OVRIN_CHECK(rj::Bool(v, b) && j.is_boolean() && j.get<bool>() == b, "{} read differently", fuzz::Show(v.Raw()));
      return;
    }
    case rj::Kind::Number:
      OVRIN_CHECK(j.is_number(), "{} is a number, nlohmann says {}", fuzz::Show(v.Raw()), j.type_name());
      OVRIN_CHECK(json::parse(v.Raw()) == j, "the number {} is not the one nlohmann read", fuzz::Show(v.Raw()));
      return;
    case rj::Kind::String: {
      OVRIN_CHECK(j.is_string(), "{} is a string, nlohmann says {}", fuzz::Show(v.Raw()), j.type_name());
      std::string s = rj::Decode(v);
      OVRIN_CHECK(s == j.get_ref<const std::string&>(), "{} decoded as {}", fuzz::Show(v.Raw()), fuzz::Show(s));
      std::string_view plain;
      if (rj::Plain(v, plain)) OVRIN_CHECK(plain == s, "the plain view of {} differs", fuzz::Show(v.Raw()));
      return;
    }
    case rj::Kind::Array: {
      OVRIN_CHECK(j.is_array(), "an array, nlohmann says {}", j.type_name());
      size_t i = 0;
      rj::Elements(v, [&](rj::Value e) {
        OVRIN_CHECK(i < j.size(), "more elements than nlohmann read in {}", fuzz::Show(v.Raw()));
        if (depth < kDepth) compare(e, j[i], depth + 1);
        ++i;
        return true;
      });
      OVRIN_CHECK(i == j.size(), "{} elements, nlohmann read {}", i, j.size());
      return;
    }
    case rj::Kind::Object: {
      OVRIN_CHECK(j.is_object(), "an object, nlohmann says {}", j.type_name());
      std::map<std::string, rj::Value> last;
      rj::Members(v, [&](std::string_view key, rj::Value m) {
        OVRIN_CHECK(base::IsValidUTF8(key), "a key that is not UTF-8");
        last[std::string(key)] = m;
        return true;
      });
      OVRIN_CHECK(last.size() == j.size(), "{} distinct keys, nlohmann read {}", last.size(), j.size());
      for (const auto& [key, m] : last) {
        auto it = j.find(key);
        OVRIN_CHECK(it != j.end(), "the key {} is not in nlohmann's object", fuzz::Show(key));
        if (depth < kDepth) compare(m, *it, depth + 1);
      }
      return;
    }
    case rj::Kind::Missing: fuzz::Failed(__FILE__, __LINE__, "kind", "a value inside valid JSON is missing");
  }
}

// Texts the grammar allows but nlohmann refuses.
bool beyondNlohmann(const std::string& why) {
  return why.find("number overflow") != std::string::npos || why.find("surrogate") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::Text(data, size);
  if (in.substr(0, 3) == "\xEF\xBB\xBF") return 0;  // nlohmann skips a byte order mark
  rj::Value root;
  bool ours = rj::Parse(in, root);
  json j;
  std::string why;
  try {
    j = json::parse(in);
  } catch (const json::parse_error& e) {
    why = e.what();
  } catch (const json::out_of_range& e) {
    why = e.what();
  }
  if (!why.empty()) {
    OVRIN_CHECK(!ours || beyondNlohmann(why), "accepted, while nlohmann says {}: {}", why, fuzz::Show(in));
    return 0;
  }
  if (size_t nul = in.find('\0'); nul != std::string_view::npos) {
    // nlohmann stops reading at a zero byte outside strings; JSON has none.
    OVRIN_CHECK(!ours, "accepted a zero byte: {}", fuzz::Show(in));
    in = in.substr(0, nul);
    ours = rj::Parse(in, root);
  }
  OVRIN_CHECK(ours, "refused, while nlohmann reads it: {}", fuzz::Show(in));
  OVRIN_CHECK(root.Raw() == base::TrimSpace(in), "the root is not the text without its white space");
  compare(root, j, 0);
  return 0;
}
