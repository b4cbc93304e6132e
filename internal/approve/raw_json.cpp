#include "internal/approve/raw_json.h"

#include <nlohmann/json.hpp>

namespace ovrin::approve {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The scanner below runs only over text that has been checked to be valid
// JSON, so it needs to find boundaries, not to diagnose faults; it still never
// reads past the end.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  void skipSpace() {
    while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
  }
  bool take(char c) {
    skipSpace();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

  // The raw text of the string starting here, quotes included.
  std::string_view string() {
    size_t start = i_;
    skipString();
    return s_.substr(start, i_ - start);
  }

  // The raw text of the value starting here.
  std::string_view value() {
    skipSpace();
    size_t start = i_;
    char c = peek();
    if (c == '"') {
      skipString();
    } else if (c == '{' || c == '[') {
      size_t depth = 0;
      while (i_ < s_.size()) {
        char d = s_[i_];
        if (d == '"') {
          skipString();
          continue;
        }
        ++i_;
        if (d == '{' || d == '[') {
          ++depth;
        } else if (d == '}' || d == ']') {
          if (--depth == 0) break;
        }
      }
    } else {
      while (i_ < s_.size() && !isSpace(s_[i_]) && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']') ++i_;
    }
    return s_.substr(start, i_ - start);
  }

 private:
  void skipString() {
    ++i_;  // the opening quote
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '\\') {
        ++i_;
      } else if (c == '"') {
        return;
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

std::optional<std::string> decodeString(std::string_view raw) {
  try {
    return nlohmann::json::parse(raw).get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<RawMembers> rawObject(std::string_view text) {
  if (!nlohmann::json::accept(text)) return std::nullopt;
  Scanner sc(text);
  if (!sc.take('{')) return std::nullopt;
  RawMembers members;
  if (sc.take('}')) return members;
  do {
    sc.skipSpace();
    auto key = decodeString(sc.string());
    if (!key || !sc.take(':')) return std::nullopt;
    members.emplace_back(std::move(*key), sc.value());
  } while (sc.take(','));
  if (!sc.take('}')) return std::nullopt;
  return members;
}

std::string_view rawMember(const RawMembers& members, std::string_view key) {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return it->second;
  }
  return {};
}

std::optional<std::string> textMember(const RawMembers& members, std::string_view key) {
  std::string_view raw = rawMember(members, key);
  if (raw.empty() || raw == "null") return std::string();
  if (raw.front() != '"') return std::nullopt;
  return decodeString(raw);
}

}  // namespace ovrin::approve
