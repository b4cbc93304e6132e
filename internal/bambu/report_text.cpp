// Merging a report straight from its text.
//
// A printing printer reports every second or faster, and a report mostly
// repeats what is stored: reading it into a document only to move its values
// over the stored ones cost more than everything else on the link. So the
// text is indexed once and the merge writes each value in its stored place;
// only new members and values of a new shape become documents. A text on
// which nlohmann and this index could disagree is left to the document
// reader (SameReading), so both ways store the same.
#include <charconv>
#include <cmath>
#include <functional>
#include <unordered_map>

#include "internal/bambu/report_text.h"
#include "internal/bambu/watcher.h"

namespace ovrin::bambu {

using nlohmann::json;
namespace raw = base::json;
using Kind = raw::Kind;

namespace {

// A number as nlohmann reads it: integers without a sign unsigned, negative
// ones signed, the rest double. Nothing where its reading may differ:
// integers of 19 digits or more (it falls back to double on overflow) and
// doubles out of range (it refuses the text).
std::optional<json> numberValue(std::string_view t) {
  const char* end = t.data() + t.size();
  if (t.find_first_of(".eE") == std::string_view::npos) {
    bool negative = t[0] == '-';
    if (t.size() - negative > 18) return std::nullopt;
    if (negative) {
      int64_t v = 0;
      std::from_chars(t.data(), end, v);
      return json(v);
    }
    uint64_t v = 0;
    std::from_chars(t.data(), end, v);
    return json(v);
  }
  double d = 0;
  auto r = std::from_chars(t.data(), end, d);
  if (r.ec != std::errc() || r.ptr != end || !std::isfinite(d)) return std::nullopt;
  return json(d);
}

std::string_view body(const ReportText::Token& t) { return t.text.substr(1, t.text.size() - 2); }

// A string token's contents.
std::string decoded(const ReportText::Token& t) {
  if (!t.escaped) return std::string(body(t));
  return raw::Decode(raw::Value(t.text));
}

bool isDelimiter(char c) { return c == ',' || c == '}' || c == ']' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether a name occurs twice among names.
bool repeats(const std::vector<std::string_view>& names, std::vector<uint32_t>& table) {
  size_t n = names.size();
  if (n <= 8) {
    for (size_t i = 0; i < n; i++)
      for (size_t j = i + 1; j < n; j++)
        if (names[i] == names[j]) return true;
    return false;
  }
  size_t size = 16;
  while (size < 2 * n) size *= 2;
  table.assign(size, 0);
  for (size_t i = 0; i < n; i++) {
    for (size_t h = std::hash<std::string_view>{}(names[i]) & (size - 1);; h = (h + 1) & (size - 1)) {
      if (table[h] == 0) {
        table[h] = uint32_t(i + 1);
        break;
      }
      if (names[table[h] - 1] == names[i]) return true;
    }
  }
  return false;
}

// The merge over an index that passed SameReading: names are plain, numbers
// read as nlohmann reads them.
struct Merger {
  const ReportText& t;

  json document(uint32_t at) const {
    const auto& tok = t[at];
    switch (tok.kind) {
      case Kind::Object: {
        json o = json::object();
        for (uint32_t i = at + 1; i < tok.end; i = t[i + 1].end) o.emplace(std::string(body(t[i])), document(i + 1));
        return o;
      }
      case Kind::Array: {
        json a = json::array();
        for (uint32_t i = at + 1; i < tok.end; i = t[i].end) a.push_back(document(i));
        return a;
      }
      case Kind::String:
        return decoded(tok);
      case Kind::Number:
        return *numberValue(tok.text);
      case Kind::Bool:
        return tok.text[0] == 't';
      default:
        return nullptr;
    }
  }

  // Stores the value over dst, reusing a stored string's room.
  void assign(json& dst, uint32_t at) const {
    const auto& tok = t[at];
    if (tok.kind == Kind::String && dst.is_string() && !tok.escaped) {
      dst.get_ref<std::string&>().assign(body(tok));
      return;
    }
    dst = document(at);
  }

  bool allHaveID(uint32_t list) const {
    for (uint32_t i = list + 1; i < t[list].end; i = t[i].end)
      if (t[i].kind != Kind::Object || t.Find(i, "id") == ReportText::kNone) return false;
    return true;
  }

  static bool allHaveID(const json& list) {
    for (auto& e : list)
      if (!e.is_object() || !e.contains("id")) return false;
    return true;
  }

  std::string id(uint32_t at) const {
    const auto& tok = t[at];
    if (tok.kind == Kind::String) return decoded(tok);
    if (tok.kind == Kind::Number) return idText(*numberValue(tok.text));
    return "";
  }

  void merge(json& stored, uint32_t object) const {
    for (uint32_t i = object + 1; i < t[object].end; i = t[i + 1].end) {
      const uint32_t v = i + 1;
      std::string_view name = body(t[i]);
      auto it = stored.find(name);
      const bool have = it != stored.end();
      const Kind kind = t[v].kind;
      if (kind == Kind::Array && have && it->is_array() && t[v].end > v + 1 && !it->empty() && allHaveID(v) &&
          allHaveID(*it)) {
        mergeByID(*it, v);
      } else if (kind == Kind::Object && have && it->is_object()) {
        merge(*it, v);
      } else if (have) {
        assign(*it, v);
      } else {
        stored.emplace(std::string(name), document(v));
      }
    }
  }

  // Known elements merge deeply, new ones are appended, the others stay
  // where they are; a later stored element with the same identifier takes
  // the entry.
  void mergeByID(json& stored, uint32_t list) const {
    std::unordered_map<std::string, size_t> at;
    for (size_t i = 0; i < stored.size(); i++) at[idText(stored[i]["id"])] = i;
    for (uint32_t e = list + 1; e < t[list].end; e = t[e].end) {
      auto found = at.find(id(t.Find(e, "id")));
      if (found != at.end())
        merge(stored[found->second], e);
      else
        stored.push_back(document(e));
    }
  }
};

}  // namespace

void ReportText::Index(std::string_view text) {
  tokens_.clear();
  open_.clear();
  depth_ = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  auto add = [&](Kind kind, const char* from, const char* to, bool escaped = false) {
    tokens_.push_back(Token{kind, escaped, uint32_t(tokens_.size() + 1), std::string_view(from, size_t(to - from))});
  };
  while (p < end) {
    switch (*p) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
      case ',':
      case ':':
        p++;
        break;
      case '{':
      case '[':
        open_.push_back(uint32_t(tokens_.size()));
        depth_ = std::max(depth_, open_.size());
        add(*p == '{' ? Kind::Object : Kind::Array, p, p + 1);
        p++;
        break;
      case '}':
      case ']':
        tokens_[open_.back()].end = uint32_t(tokens_.size());
        open_.pop_back();
        p++;
        break;
      case '"': {
        // A valid text closes every string.
        const char* q = p + 1;
        bool escaped = false;
        while (*q != '"') {
          if (*q == '\\') {
            escaped = true;
            q++;
          }
          q++;
        }
        add(Kind::String, p, q + 1, escaped);
        p = q + 1;
        break;
      }
      default: {
        const char* q = p;
        while (q < end && !isDelimiter(*q)) q++;
        add(*p == 't' || *p == 'f' ? Kind::Bool : *p == 'n' ? Kind::Null : Kind::Number, p, q);
        p = q;
        break;
      }
    }
  }
}

uint32_t ReportText::Find(uint32_t object, std::string_view name) const {
  uint32_t found = kNone;
  if (object >= tokens_.size() || tokens_[object].kind != Kind::Object) return found;
  for (uint32_t i = object + 1; i < tokens_[object].end; i = tokens_[i + 1].end)
    if (Is(i, name)) found = i + 1;
  return found;
}

bool ReportText::Is(uint32_t at, std::string_view s) const {
  if (at >= tokens_.size() || tokens_[at].kind != Kind::String) return false;
  const Token& t = tokens_[at];
  return t.escaped ? decoded(t) == s : body(t) == s;
}

bool ReportText::SameReading() {
  for (uint32_t at = 0; at < tokens_.size(); at++) {
    const Token& t = tokens_[at];
    if (t.kind == Kind::Number && !numberValue(t.text)) return false;
    // nlohmann refuses lone surrogates, which the raw reader lets through.
    if (t.kind == Kind::String && t.escaped && t.text.find("\\u") != std::string_view::npos) return false;
    if (t.kind == Kind::Object) {
      names_.clear();
      for (uint32_t i = at + 1; i < t.end; i = tokens_[i + 1].end) {
        if (tokens_[i].escaped) return false;
        names_.push_back(body(tokens_[i]));
      }
      // A document keeps only the last of repeated names.
      if (repeats(names_, table_)) return false;
    }
  }
  return true;
}

void ReportText::Shrink() {
  if (tokens_.capacity() > 4096) tokens_ = {};
  if (open_.capacity() > 64) open_ = {};
  if (names_.capacity() > 1024) names_ = {};
  if (table_.capacity() > 2048) table_ = {};
}

void ReportText::MergeInto(json& stored, uint32_t object) const { Merger{*this}.merge(stored, object); }

}  // namespace ovrin::bambu
