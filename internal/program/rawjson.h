// A strict JSON reader that keeps values undecoded: a text is validated once,
// then its values are spans of that text, decoded only when asked. Agent
// output lines carry megabytes of base64 and tool output that the runner
// mostly passes over; this reads them without building a tree or copying
// strings. nlohmann::json stays the tool for small documents and for writing.
//
//   rawjson::Value line;
//   if (!rawjson::Parse(text, line)) return;          // not JSON: skipped
//   rawjson::Members(line, [&](std::string_view key, rawjson::Value v) {
//     if (key == "type") ok = rawjson::String(v, type);  // null leaves it empty
//   });
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ovrin::program::rawjson {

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

// Validates text as one JSON value (RFC 8259: no comments, no trailing
// commas, strings of valid UTF-8 without raw control characters; white space
// around it allowed). On success root is the value, without the white space.
bool Parse(std::string_view text, Value& root);
inline bool Valid(std::string_view text) {
  Value v;
  return Parse(text, v);
}

// Calls f with each member of an object (the key decoded, duplicates in
// order) and returns false when f does. Nothing for other kinds.
bool Members(Value object, const std::function<bool(std::string_view key, Value v)>& f);
// Calls f with each element of an array, stopping when f returns false.
bool Elements(Value array, const std::function<bool(Value v)>& f);

// The decoded text of a string value (lone surrogate escapes become U+FFFD).
std::string Decode(Value string);
// The string's contents when they hold no escapes (a view of the text), or
// nothing when decoding is needed.
bool Plain(Value string, std::string_view& out);

// Decoding into typed fields the way a record decoder does: null or missing
// leaves out untouched and is fine; a value of another kind is a fault.
bool String(Value v, std::string& out);
bool Bool(Value v, bool& out);
// True for an object, null or missing; false for any other kind.
bool ObjectOrNull(Value v);
bool ArrayOrNull(Value v);

}  // namespace ovrin::program::rawjson
