// Reading JSON from outside (agents, the service, files, git's helpers), in
// two forms.
//
// The raw reader validates a text once and keeps its values as spans of that
// text, decoded only when asked: agent output lines carry megabytes of base64
// that the runner mostly passes over, and an MCP request's "id" and a tool's
// input go back and into a digest exactly as they came. It reads strictly
// (RFC 8259) or, for peers that write what a strict reader refuses,
// tolerantly: bytes that are not UTF-8 become U+FFFD, lone surrogate escapes
// decode to U+FFFD, and numbers of any size are kept as their text.
//
//   json::Value line;
//   if (!json::Parse(text, line)) return;                 // not JSON: skipped
//   json::Members(line, [&](std::string_view key, json::Value v) {
//     if (key == "type") ok = json::String(v, type);        // null leaves it empty
//     return true;                                          // go on
//   });
//
// The field reader reads the fields of a decoded nlohmann value the way a
// typed record decoder does: a missing or null field keeps its default, a
// field of another kind is a fault (never converted), a whole number must fit
// its type. nlohmann::json stays the tool for small documents and for writing.
//
//   if (auto fault = json::Read(obj, "token", cfg.Token)) return Fail(*fault);  // "token is a number, not a text"
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ovrin::base::json {

enum class Kind : uint8_t { Missing, Null, Bool, Number, String, Array, Object };

// A value inside a validated text (or Missing). Raw() is its text.
class Value {
 public:
  Value() = default;
  explicit Value(std::string_view raw) : raw_(raw) {}
  Kind kind() const;
  std::string_view Raw() const { return raw_; }
  bool Missing() const { return raw_.empty(); }
  bool IsNull() const { return kind() == Kind::Null; }

 private:
  std::string_view raw_;
};

// Where and why a text is not JSON. Names no part of the text itself, so it
// is safe in any error text.
struct Fault {
  size_t offset = 0;      // bytes before the fault
  std::string_view what;  // "the text ends early", "a control character in a text", ...
  // "<what> at byte <offset>"
  std::string Text() const;
};

// Validates text as one JSON value (RFC 8259: no comments, no trailing
// commas, strings of valid UTF-8 without raw control characters, white space
// around the value allowed; escapes of lone surrogates are grammatical and
// pass). On success root is the value without the white space; on failure
// fault, when given, says where and why.
bool Parse(std::string_view text, Value& root, Fault* fault = nullptr);
inline bool Valid(std::string_view text) {
  Value v;
  return Parse(text, v);
}

// As Parse, but a text that holds bytes that are not UTF-8 is read as the
// text with each such byte sequence replaced by U+FFFD: storage then holds
// that text and root points into it (otherwise root points into text).
bool ParseTolerant(std::string_view text, std::string& storage, Value& root, Fault* fault = nullptr);

namespace detail {
// Positions inside validated text.
inline const char* skipSpace(const char* p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  return p;
}
// The end of the value (or string) starting at p.
const char* skipValue(const char* p, const char* end);
const char* skipString(const char* p, const char* end);
}  // namespace detail

// The decoded text of a string value (lone surrogate escapes become U+FFFD).
std::string Decode(Value string);
// The string's contents when they hold no escapes (a view of the text);
// false when decoding is needed or v is no string.
bool Plain(Value string, std::string_view& out);

// Calls f(key, value) with each member of an object, in order (the key
// decoded; duplicates each in turn); f returns false to stop, and then so
// does Members. Nothing for other kinds. f is called directly (a template),
// which keeps the hot path free of indirect calls.
template <class F>
bool Members(Value object, F&& f) {
  if (object.kind() != Kind::Object) return true;
  std::string_view raw = object.Raw();
  const char* p = raw.data() + 1;
  const char* end = raw.data() + raw.size();
  std::string decoded;
  p = detail::skipSpace(p, end);
  while (p < end && *p == '"') {
    const char* keyEnd = detail::skipString(p, end);
    Value key(std::string_view(p, size_t(keyEnd - p)));
    std::string_view name;
    if (!Plain(key, name)) {
      decoded = Decode(key);
      name = decoded;
    }
    p = detail::skipSpace(detail::skipSpace(keyEnd, end) + 1, end);  // past the colon
    const char* valueEnd = detail::skipValue(p, end);
    if (!f(name, Value(std::string_view(p, size_t(valueEnd - p))))) return false;
    p = detail::skipSpace(valueEnd, end);
    if (p < end && *p == ',') p = detail::skipSpace(p + 1, end);
  }
  return true;
}

// Calls f(value) with each element of an array, stopping when f returns false.
template <class F>
bool Elements(Value array, F&& f) {
  if (array.kind() != Kind::Array) return true;
  std::string_view raw = array.Raw();
  const char* p = raw.data() + 1;
  const char* end = raw.data() + raw.size() - 1;  // the closing bracket
  p = detail::skipSpace(p, end);
  while (p < end) {
    const char* valueEnd = detail::skipValue(p, end);
    if (!f(Value(std::string_view(p, size_t(valueEnd - p))))) return false;
    p = detail::skipSpace(valueEnd, end);
    if (p < end && *p == ',') p = detail::skipSpace(p + 1, end);
  }
  return true;
}

// The last member named key (as a decoder keeps the last of duplicates), or
// Missing.
Value Find(Value object, std::string_view key);

// Decoding into typed fields the way a record decoder does: null or missing
// leaves out untouched and is fine; a value of another kind is a fault.
bool String(Value v, std::string& out);
bool Bool(Value v, bool& out);
// True for an object, null or missing; false for any other kind.
bool ObjectOrNull(Value v);
bool ArrayOrNull(Value v);

// ---- The field reader of decoded values (nlohmann::json or ordered_json).

// A decoded value's kind in words: "null", "true or false", "a number",
// "a text", "a list", "an object".
template <class J>
std::string_view KindOf(const J& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "true or false";
  if (v.is_number()) return "a number";
  if (v.is_string()) return "a text";
  if (v.is_array()) return "a list";
  if (v.is_object()) return "an object";
  return "binary data";
}

// "<path> is <kind of v>, not <want>".
std::string FieldFault(std::string_view path, std::string_view got, std::string_view want);

// The value under key, or nullptr when it is missing or null (or obj is no
// object).
template <class J>
const J* Field(const J& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Reads the field key of obj into out. Missing or null: out keeps its value
// and nothing is returned. Otherwise the fault's text when the value is of
// another kind or, for numbers, not whole or out of out's range; `where`
// goes before the key in it ("folders[2].").
template <class J, class T>
std::optional<std::string> Read(const J& obj, std::string_view key, T& out, std::string_view where = "") {
  const J* v = Field(obj, key);
  if (!v) return std::nullopt;
  auto fault = [&](std::string_view want) {
    std::string path(where);
    path += key;
    return FieldFault(path, KindOf(*v), want);
  };
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v->is_string()) return fault("a text");
    out = v->template get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v->is_boolean()) return fault("true or false");
    out = v->template get<bool>();
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (!v->is_array()) return fault("a list of texts");
    std::vector<std::string> items;
    items.reserve(v->size());
    for (const J& item : *v) {
      if (!item.is_string()) return fault("a list of texts");
      items.push_back(item.template get<std::string>());
    }
    out = std::move(items);
  } else {
    static_assert(std::is_integral_v<T>, "Read takes texts, flags, lists of texts and whole numbers");
    if (v->is_number_unsigned()) {
      auto u = v->template get<uint64_t>();
      if (u > uint64_t(std::numeric_limits<T>::max())) return fault("a smaller number");
      out = T(u);
    } else if (v->is_number_integer()) {
      auto i = v->template get<int64_t>();
      if (i < int64_t(std::numeric_limits<T>::min()) ||
          (i > 0 && uint64_t(i) > uint64_t(std::numeric_limits<T>::max()))) {
        return fault("a smaller number");
      }
      out = T(i);
    } else {
      return fault("a whole number");
    }
  }
  return std::nullopt;
}

// An optional field: set when present and not null.
template <class J, class T>
std::optional<std::string> Read(const J& obj, std::string_view key, std::optional<T>& out,
                                std::string_view where = "") {
  if (!Field(obj, key)) return std::nullopt;
  T v{};
  if (auto fault = Read(obj, key, v, where)) return fault;
  out = std::move(v);
  return std::nullopt;
}

}  // namespace ovrin::base::json
