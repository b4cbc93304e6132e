#include "internal/base/errtext.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/base/mutex.h"
#include "internal/base/text.h"

namespace ovrin::base::errtext {

namespace {

// An immutable view of the kept secrets made for scanning: a bit per pair of
// first bytes, so that most positions of a text cost one lookup, and for each
// pair the secrets that begin with it, longest first.
struct Matcher {
  std::array<uint64_t, 65536 / 64> pairs{};
  std::unordered_map<uint16_t, std::vector<std::string>> byPair;

  static uint16_t pairAt(std::string_view s, size_t i) {
    return uint16_t((static_cast<unsigned char>(s[i]) << 8) | static_cast<unsigned char>(s[i + 1]));
  }
  bool maybe(uint16_t p) const { return (pairs[p >> 6] >> (p & 63)) & 1; }

  // The length of the longest secret at s[i], or 0.
  size_t match(std::string_view s, size_t i) const {
    if (i + 1 >= s.size()) return 0;
    uint16_t p = pairAt(s, i);
    if (!maybe(p)) return 0;
    for (const std::string& secret : byPair.at(p)) {
      if (s.compare(i, secret.size(), secret) == 0) return secret.size();
    }
    return 0;
  }
};

struct Kept {
  uint64_t when = 0;  // when it was last kept
  size_t holds = 0;   // Holds alive for it
};

struct Registry {
  Mutex mu;
  uint64_t clock OVRIN_GUARDED_BY(mu) = 0;
  std::unordered_map<std::string, Kept> kept OVRIN_GUARDED_BY(mu);
  std::shared_ptr<const Matcher> matcher OVRIN_GUARDED_BY(mu);  // rebuilt whenever the set changes
};

Registry& registry() {
  // Never destroyed: error texts are still built by the destructors of other
  // static objects (a server closed at exit) after this one would be gone.
  static Registry* r = new Registry;
  return *r;
}

std::shared_ptr<const Matcher> build(const std::unordered_map<std::string, Kept>& secrets) {
  auto m = std::make_shared<Matcher>();
  for (const auto& [secret, when] : secrets) {
    uint16_t p = Matcher::pairAt(secret, 0);
    m->pairs[p >> 6] |= uint64_t(1) << (p & 63);
    m->byPair[p].push_back(secret);
  }
  for (auto& [p, list] : m->byPair) {
    std::sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  }
  return m;
}

std::shared_ptr<const Matcher> current() {
  Registry& r = registry();
  MutexLock l(r.mu);
  return r.matcher;
}

bool schemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Where an address's authority ends: at its path, query or fragment, or where
// the text around it takes over (white space, quotes, brackets of prose).
bool endsAuthority(char c) {
  return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '"' ||
         c == '\'' || c == '<' || c == '>' || c == '`' || c == '\\';
}

// Masks the user information of every "scheme://user:password@host" in text.
std::string maskUserInfo(std::string text) {
  size_t from = 0;
  for (size_t sep; (sep = text.find("://", from)) != std::string::npos;) {
    size_t start = sep + 3;
    size_t end = start;
    while (end < text.size() && !endsAuthority(text[end])) ++end;
    from = end;
    size_t s = sep;
    while (s > 0 && schemeChar(text[s - 1])) --s;
    if (s == sep) continue;  // no scheme before "://"
    std::string_view authority(text.data() + start, end - start);
    size_t at = authority.rfind('@');
    if (at == std::string_view::npos || authority.substr(0, at).find_first_not_of('*') == std::string_view::npos) {
      continue;  // none, or masked already
    }
    // Never longer than what it masks, so that a text within a size limit
    // stays within it.
    std::string_view mask = kMask.substr(0, std::min(at, kMask.size()));
    text.replace(start, at, mask);
    from = end - at + mask.size();
  }
  return text;
}

// Keeps value (renewing it when it is kept already), with `hold` more
// holds on it.
void keep(std::string_view value, size_t hold) {
  if (value.size() < kMinSecret) return;
  Registry& r = registry();
  MutexLock l(r.mu);
  ++r.clock;
  if (auto it = r.kept.find(std::string(value)); it != r.kept.end()) {
    it->second.when = r.clock;
    it->second.holds += hold;
    return;
  }
  if (r.kept.size() >= kMaxSecrets) {
    // The least recently kept of those nobody holds; none when all are held.
    auto oldest = r.kept.end();
    for (auto it = r.kept.begin(); it != r.kept.end(); ++it) {
      if (it->second.holds == 0 && (oldest == r.kept.end() || it->second.when < oldest->second.when)) oldest = it;
    }
    if (oldest != r.kept.end()) r.kept.erase(oldest);
  }
  r.kept.emplace(value, Kept{r.clock, hold});
  r.matcher = build(r.kept);
}

void release(const std::string& value) {
  if (value.size() < kMinSecret) return;
  Registry& r = registry();
  MutexLock l(r.mu);
  if (auto it = r.kept.find(value); it != r.kept.end() && it->second.holds > 0) --it->second.holds;
}

}  // namespace

void KeepSecret(std::string_view value) { keep(value, 0); }

Hold::Hold(std::string_view value) : value_(value) { keep(value_, 1); }
Hold::Hold(const Hold& o) : value_(o.value_) { keep(value_, 1); }
Hold::Hold(Hold&& o) noexcept : value_(std::exchange(o.value_, std::string())) {}
Hold& Hold::operator=(Hold o) noexcept {
  std::swap(value_, o.value_);
  return *this;
}
Hold::~Hold() { release(value_); }

std::string Scrub(std::string_view text) {
  std::string out;
  auto m = current();
  if (!m) {
    out.assign(text);
  } else {
    out.reserve(text.size());
    size_t plain = 0;  // start of the text not yet copied
    for (size_t i = 0; i + 1 < text.size();) {
      if (size_t n = m->match(text, i); n > 0) {
        out.append(text.substr(plain, i - plain)).append(kMask);
        i += n;
        plain = i;
      } else {
        ++i;
      }
    }
    out.append(text.substr(plain));
  }
  if (out.find("://") == std::string::npos) return out;
  return maskUserInfo(std::move(out));
}

std::string Quote(std::string_view text, size_t limit) {
  std::string clean = Scrub(text);
  if (clean.size() <= limit) return base::Quote(clean);
  return base::Quote(CutBytes(clean, limit)) + "...";
}

std::string At(std::string_view input, size_t offset, std::string_view kind) {
  offset = std::min(offset, input.size());
  std::string_view before = input.substr(0, offset);
  size_t line = 1 + size_t(std::count(before.begin(), before.end(), '\n'));
  size_t lineStart = before.rfind('\n');
  size_t column = offset - (lineStart == std::string_view::npos ? 0 : lineStart + 1) + 1;
  return fmt::format("line {}, column {}: {}", line, column, kind);
}

std::string JSON(const std::exception& e) {
  std::string_view w = e.what();
  constexpr std::string_view tagStart = "[json.exception.";
  size_t tagEnd = w.find("] ");
  if (!StartsWith(w, tagStart) || tagEnd == std::string_view::npos) return Clip(Scrub(w), 300);
  std::string_view tag = w.substr(tagStart.size(), tagEnd - tagStart.size());
  w.remove_prefix(tagEnd + 2);
  // The lexer's quote of the token it failed on is the file's or the
  // answer's own text, and anything after it could be too.
  if (size_t quote = w.find("; last read:"); quote != std::string_view::npos) w = w.substr(0, quote);
  if (StartsWith(tag, "out_of_range.406")) return "number overflow";  // "... parsing '<the number>'"
  if (!StartsWith(tag, "parse_error.")) return Clip(Scrub(w), 300);

  // "parse error at line 3, column 14: syntax error while parsing value - invalid literal"
  std::string position;
  constexpr std::string_view parseError = "parse error";
  if (StartsWith(w, parseError)) w.remove_prefix(parseError.size());
  if (StartsWith(w, " at ")) {
    size_t colon = w.find(": ");
    position = std::string(w.substr(4, colon == std::string_view::npos ? w.size() : colon - 4));
    w = colon == std::string_view::npos ? std::string_view() : w.substr(colon + 2);
  } else if (StartsWith(w, ": ")) {
    w.remove_prefix(2);
  }
  // "syntax error while parsing value - " says less than what follows it.
  if (StartsWith(w, "syntax error ")) {
    if (size_t dash = w.find(" - "); dash != std::string_view::npos) w.remove_prefix(dash + 3);
  }
  std::string kind = Clip(Scrub(w), 300);
  return position.empty() ? kind : position + ": " + kind;
}

}  // namespace ovrin::base::errtext
