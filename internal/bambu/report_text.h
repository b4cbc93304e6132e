// A report's text indexed for merging it without building a document of it
// (report_text.cpp). Module-internal: the watcher's take uses it.
//
//   ReportText text;
//   text.Index(validated);                       // base::json::Parse accepted it
//   uint32_t print = text.Find(0, "print");
//   if (text.SameReading()) text.MergeInto(stored, print);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"

namespace ovrin::bambu {

// The identifier text of a value: numbers in their shortest decimal form
// without exponent, strings as they are, anything else empty.
std::string idText(const nlohmann::json& v);

// A JSON text indexed in one pass, for merging reports without building a
// document of each: every value is a token, an object's members are a name
// token followed by the value's tokens, and each token knows where its value
// ends, so walks never scan the text again.
class ReportText {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Token {
    base::json::Kind kind = base::json::Kind::Missing;
    bool escaped = false;   // a string with a backslash in it
    uint32_t end = 0;       // the first token after this value
    std::string_view text;  // strings with their quotes; containers only their bracket
  };

  // Indexes text, which base::json::Parse has accepted; the root is token 0.
  void Index(std::string_view text);
  const Token& operator[](uint32_t at) const { return tokens_[at]; }
  // How deep lists and objects nest (the root object counts 1).
  size_t Depth() const { return depth_; }
  // The value of the last member called name of the object at token
  // object (a document keeps the last of repeated names), or kNone.
  uint32_t Find(uint32_t object, std::string_view name) const;
  // Whether the token at is a string holding s.
  bool Is(uint32_t at, std::string_view s) const;
  // Whether nlohmann reads the text exactly as this index does: no \u
  // escapes, no names escaped or repeated within an object, no numbers it
  // reads otherwise (integers of 19 digits or more, doubles out of range).
  bool SameReading();
  // Merges the object at token object into stored as deepMerge would merge
  // its document; only for a text that passed SameReading.
  void MergeInto(nlohmann::json& stored, uint32_t object) const;
  // Gives back the room of a text far larger than a report.
  void Shrink();

 private:
  std::vector<Token> tokens_;
  std::vector<uint32_t> open_;  // Index's open containers
  size_t depth_ = 0;
  std::vector<std::string_view> names_;  // SameReading's names of one object
  std::vector<uint32_t> table_;
};

}  // namespace ovrin::bambu
