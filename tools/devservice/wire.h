// The wire records as the development service reads and writes them. They are
// written here from the protocol's keys rather than borrowed from the api
// module, so that a wrong key in the client shows up as a refused request
// instead of being mirrored on both sides. Decoding is strict: every key the
// runner sends must be there with its type, and no other key may be.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/api/api.h"
#include "internal/base/error.h"

namespace ovrin::devservice::wire {

using json = nlohmann::ordered_json;

enum class Type { String, Bool, Int, List, Object, StringOrNull };

struct Field {
  const char* key;
  Type type;
  bool required = true;
};

// Nothing when j is an object with exactly the required keys of the right
// types, optionally some of the others, and no key besides; else what is wrong
// ("\"events\" is not a list"). `what` names the object in the text.
std::optional<std::string> Check(const json& j, std::initializer_list<Field> fields, std::string_view what);

// Strict decoders of request bodies; the error text says what is wrong.
base::Result<api::Machine> DecodeMachine(const json& j);
base::Result<api::Event> DecodeEvent(const json& j);
base::Result<api::Outcome> DecodeOutcome(const json& j);
base::Result<api::Device> DecodeDevice(const json& j);
// The task fields the control API takes (every key optional; types checked);
// `extra` keys are allowed besides the task's own.
base::Result<api::Task> DecodeTask(const json& j, std::initializer_list<const char*> extra = {});

// Whether id names one of the agents a runner can report.
bool IsProgram(std::string_view id);

json EncodeTask(const api::Task& t);
json EncodeEvent(const api::Event& e);
json EncodeOutcome(const api::Outcome& o);
json EncodeMachine(const api::Machine& m);
json EncodeDevice(const api::Device& d);

// RFC 3339 in UTC, whole seconds: "2024-05-01T12:00:00Z".
std::string FormatTime(std::chrono::system_clock::time_point t);

// Query-string unescaping ("+" is a blank); nothing on a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view s);
// The value of key in a query or form body ("a=1&b=2"), unescaped; nothing when absent.
// `malformed` is set when any part cannot be unescaped.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key, bool* malformed = nullptr);

}  // namespace ovrin::devservice::wire
