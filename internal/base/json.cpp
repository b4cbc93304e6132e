/*
 * Checks a JSON text in one pass and then hands out its values as views into that text, decoding
 * strings only on request. Parse and ParseTolerant run the same scan, which checks the grammar and
 * reports the position and reason of the first fault. The skipping, kind and decoding functions
 * rely on that scan: they look at few bytes and check little, so they must be given only values
 * from a validated text. The text, or the storage that holds its repaired copy, must outlive the
 * values that point into it.
 */
#include "internal/base/json.h"

#include <cstring>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace ovrin::base::json {

namespace {

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

using detail::skipSpace;

// Where a scan failed and why; set by the scanners when they return nullptr.
struct failure {
  const char* at = nullptr;
  std::string_view what;
  // Returns nullptr so that a scanner can record a fault and give up in one statement. In parse
  // the same pointer converts to false.
  const char* fail(const char* p, std::string_view why) {
    at = p;
    what = why;
    return nullptr;
  }
};

constexpr std::string_view kEnded = "the text ends early";
// ParseTolerant compares a fault's reason with this text to decide on a repair, so a scanner must
// report bad UTF-8 with this constant.
constexpr std::string_view kNotUTF8 = "bytes that are not UTF-8";
constexpr std::string_view kUnexpected = "an unexpected character";

inline bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the well-formed UTF-8 sequence at p (lead byte >= 0x80), or 0.
size_t utf8Length(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII characters. The
  // narrower bounds for the second byte below do the same for E0 and F0, and F4 stops at 8F so
  // that nothing exceeds U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no encoded surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed, and this test keeps the reads
  // below in bounds.
  if (size_t(end - p) < n) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return n;
}

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Nonzero exactly when some byte of v is zero. A borrow can also mark a byte above a real zero, so
// the result answers whether there is one, not reliably where.
inline uint64_t zeroBytes(uint64_t v) { return (v - kOnes) & ~v & kHighs; }

// Validates a string body; p is just after the opening quote. Returns the
// position after the closing quote, or nullptr.
const char* scanString(const char* p, const char* end, failure& f) {
  for (;;) {
    // Eight bytes at a time while none is a quote, a backslash, a control
    // character or part of a multi-byte character: base64 and plain text fly.
    while (end - p >= 8) {
      uint64_t x;
      std::memcpy(&x, p, 8);
      // XOR with a repeated character turns its matches into zero bytes. Subtracting 0x20 sets the
      // high bit of smaller bytes (0x1F becomes 0xFF), and the last term catches bytes from 0x80
      // up. A false mark needs a real one below it, so the test against zero is exact.
      uint64_t special = zeroBytes(x ^ (kOnes * '"')) | zeroBytes(x ^ (kOnes * '\\')) |
                         ((x - kOnes * 0x20) & ~x & kHighs) | (x & kHighs);
      // The code below handles one byte or sequence, then the outer loop tries eight at a time
      // again.
      if (special != 0) break;
      p += 8;
    }
    if (p >= end) return f.fail(p, kEnded);
    auto c = static_cast<unsigned char>(*p);
    if (c == '"') return p + 1;
    if (c == '\\') {
      if (end - p < 2) return f.fail(end, kEnded);
      char e = p[1];
      if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        p += 2;
      } else if (e == 'u') {
        // The length test comes first, so the four digits are read only when they are there.
        // Whether surrogates pair up is left to Decode.
        if (end - p < 6 || !isHex(p[2]) || !isHex(p[3]) || !isHex(p[4]) || !isHex(p[5])) {
          return f.fail(p, "an invalid escape in a text");
        }
        p += 6;
      } else {
        return f.fail(p, "an invalid escape in a text");
      }
      continue;
    }
    if (c < 0x20) return f.fail(p, "a control character in a text");
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n = utf8Length(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end));
    if (n == 0) return f.fail(p, kNotUTF8);
    p += n;
  }
}

// Takes the longest valid number and leaves what follows to the caller. "01" ends after the "0",
// and parse then reports the "1" as more after the value.
const char* scanNumber(const char* p, const char* end, failure& f) {
  const char* start = p;
  // Picks the reason by position: "-" alone ends early, "x" is an unexpected character since no
  // number began, and "-x" is a number that is not valid.
  auto bad = [&](const char* at) {
    if (at >= end) return f.fail(end, kEnded);
    return f.fail(at, at == start ? kUnexpected : "a number that is not valid");
  };
  if (p < end && *p == '-') ++p;
  if (p >= end) return bad(p);
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    while (p < end && isDigit(*p)) ++p;
  } else {
    return bad(p);
  }
  if (p < end && *p == '.') {
    ++p;
    if (p >= end || !isDigit(*p)) return bad(p);
    while (p < end && isDigit(*p)) ++p;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p >= end || !isDigit(*p)) return bad(p);
    while (p < end && isDigit(*p)) ++p;
  }
  return p;
}

const char* scanWord(const char* p, const char* end, std::string_view word, failure& f) {
  // Compares only the bytes that are there, so "tru" is reported as ending early but "trx" as an
  // unexpected character.
  size_t have = std::min(size_t(end - p), word.size());
  if (std::memcmp(p, word.data(), have) != 0) return f.fail(p, kUnexpected);
  if (have < word.size()) return f.fail(end, kEnded);
  return p + word.size();
}

// Does not check its input: the four characters must be hex digits, which scanString has made sure
// of. "00e9" gives 0xE9.
uint32_t hex4(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    char c = p[i];
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= uint32_t(c - '0');
    else if (c >= 'a' && c <= 'f')
      v |= uint32_t(c - 'a' + 10);
    else
      v |= uint32_t(c - 'A' + 10);
  }
  return v;
}

}  // namespace

namespace detail {

// The end of the string starting at p (a quote) in validated text.
const char* skipString(const char* p, const char* end) {
  const char* q = p + 1;
  for (;;) {
    q = static_cast<const char*>(std::memchr(q, '"', size_t(end - q)));
    if (!q) return end;
    // A quote is escaped only after an odd number of backslashes; with two, they escape each other
    // and the quote closes the string. The count stops at the opening quote.
    size_t slashes = 0;
    for (const char* b = q - 1; b > p && *b == '\\'; --b) ++slashes;
    if (slashes % 2 == 0) return q + 1;
    ++q;
  }
}

// The end of the value starting at p in validated text.
const char* skipValue(const char* p, const char* end) {
  switch (*p) {
    case '"': return skipString(p, end);
    case '{':
    case '[': {
      // One counter serves both kinds of bracket, because validated text nests them correctly.
      // Strings are skipped whole so that brackets inside them do not count.
      int depth = 0;
      while (p < end) {
        char c = *p;
        if (c == '"') {
          p = skipString(p, end);
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') {
          if (--depth == 0) return p + 1;
        }
        ++p;
      }
      return end;
    }
    default:
      while (p < end && *p != ',' && *p != '}' && *p != ']' && !isSpace(*p)) ++p;
      return p;
  }
}

}  // namespace detail

Kind Value::kind() const {
  // In validated text the first byte settles the kind; what is left for the default is a digit or
  // a minus sign.
  if (raw_.empty()) return Kind::Missing;
  switch (raw_[0]) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default: return Kind::Number;
  }
}

namespace {

// The scan proper; f says where and why it failed.
bool parse(std::string_view text, Value& root, failure& f) {
  const char* p = text.data();
  const char* end = p + text.size();
  std::string stack;  // '{' or '[' per open container
  p = skipSpace(p, end);
  const char* begin = p;
  for (;;) {
    // A value is expected at p.
    p = skipSpace(p, end);
    if (p >= end) return f.fail(end, kEnded);
    bool opened = false;
    switch (*p) {
      case '{':
        p = skipSpace(p + 1, end);
        // An empty container is already a complete value: it is never pushed, and control goes on
        // to the part that follows a value.
        if (p < end && *p == '}') {
          ++p;
          break;
        }
        stack.push_back('{');
        opened = true;
        break;
      case '[':
        p = skipSpace(p + 1, end);
        if (p < end && *p == ']') {
          ++p;
          break;
        }
        stack.push_back('[');
        opened = true;
        break;
      case '"': p = scanString(p + 1, end, f); break;
      case 't': p = scanWord(p, end, "true", f); break;
      case 'f': p = scanWord(p, end, "false", f); break;
      case 'n': p = scanWord(p, end, "null", f); break;
      default: p = scanNumber(p, end, f); break;
    }
    if (!p) return false;
    // An array expects a value next, so the loop starts over; an object falls through to read its
    // first key.
    if (opened && stack.back() == '[') continue;  // the first element
    if (!opened) {
      // After a complete value: close containers, or move to the next item.
      for (;;) {
        p = skipSpace(p, end);
        if (stack.empty()) {
          // Only white space may follow the root value.
          if (p != end) return f.fail(p, "more after the value");
          const char* last = end;
          while (last > begin && isSpace(last[-1])) --last;
          root = Value(std::string_view(begin, size_t(last - begin)));
          return true;
        }
        if (p >= end) return f.fail(end, kEnded);
        char close = stack.back() == '{' ? '}' : ']';
        if (*p == close) {
          stack.pop_back();
          ++p;
          continue;
        }
        if (*p != ',') return f.fail(p, kUnexpected);
        // After a comma another item is required: "[1,]" fails because "]" starts no value, and an
        // object's trailing comma fails because "}" is not the quote of a key.
        p = skipSpace(p + 1, end);
        break;
      }
      if (stack.back() == '[') continue;
    }
    // A member of an object: key and colon, then its value.
    if (p >= end) return f.fail(end, kEnded);
    if (*p != '"') return f.fail(p, kUnexpected);
    p = scanString(p + 1, end, f);
    if (!p) return false;
    p = skipSpace(p, end);
    if (p >= end) return f.fail(end, kEnded);
    if (*p != ':') return f.fail(p, kUnexpected);
    ++p;
  }
}

}  // namespace

std::string Fault::Text() const { return fmt::format("{} at byte {}", what, offset); }

bool Parse(std::string_view text, Value& root, Fault* fault) {
  failure f;
  if (parse(text, root, f)) return true;
  // The offset counts from the start of the text as given, leading white space included.
  if (fault) *fault = Fault{size_t(f.at - text.data()), f.what};
  return false;
}

bool ParseTolerant(std::string_view text, std::string& storage, Value& root, Fault* fault) {
  failure f;
  if (parse(text, root, f)) return true;
  // Only a first fault of this kind leads to a repair, so text that is valid at once costs one
  // scan and leaves storage alone.
  if (f.what == kNotUTF8) {
    // Read again with the text repaired; the first fault of the repaired text
    // is the one to report, since offsets in it are what the reader sees.
    storage = ValidUTF8(text);
    failure g;
    if (parse(storage, root, g)) return true;
    if (fault) *fault = Fault{size_t(g.at - storage.data()), g.what};
    return false;
  }
  if (fault) *fault = Fault{size_t(f.at - text.data()), f.what};
  return false;
}

Value Find(Value object, std::string_view key) {
  Value found;
  // Goes through every member without stopping, so that a later duplicate replaces an earlier one.
  Members(object, [&](std::string_view k, Value v) {
    if (k == key) found = v;
    return true;
  });
  return found;
}

std::string FieldFault(std::string_view path, std::string_view got, std::string_view want) {
  return fmt::format("{} is {}, not {}", path, got, want);
}

// The cheap way to read a string: the view excludes the quotes and copies nothing. On false, out
// is unchanged.
bool Plain(Value string, std::string_view& out) {
  std::string_view raw = string.Raw();
  if (raw.size() < 2 || raw[0] != '"') return false;
  std::string_view body = raw.substr(1, raw.size() - 2);
  if (body.find('\\') != std::string_view::npos) return false;
  out = body;
  return true;
}

std::string Decode(Value string) {
  std::string_view raw = string.Raw();
  if (raw.size() < 2 || raw[0] != '"') return {};
  const char* p = raw.data() + 1;
  const char* end = raw.data() + raw.size() - 1;
  std::string out;
  out.reserve(size_t(end - p));
  while (p < end) {
    const char* slash = static_cast<const char*>(std::memchr(p, '\\', size_t(end - p)));
    if (!slash) {
      out.append(p, size_t(end - p));
      break;
    }
    out.append(p, size_t(slash - p));
    p = slash + 1;
    // The scan has made sure that a character follows each backslash, so this needs no bounds
    // test.
    char e = *p++;
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        uint32_t cp = hex4(p);
        p += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
          uint32_t low = hex4(p + 2);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            p += 6;
          }
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // a lone surrogate
        AppendRune(out, char32_t(cp));
        break;
      }
      default: out.push_back(e); break;  // " \ /
    }
  }
  return out;
}

bool String(Value v, std::string& out) {
  switch (v.kind()) {
    case Kind::Missing:
    case Kind::Null: return true;
    case Kind::String: out = Decode(v); return true;
    default: return false;
  }
}

bool Bool(Value v, bool& out) {
  switch (v.kind()) {
    case Kind::Missing:
    case Kind::Null: return true;
    case Kind::Bool: out = v.Raw()[0] == 't'; return true;
    default: return false;
  }
}

bool ObjectOrNull(Value v) {
  Kind k = v.kind();
  return k == Kind::Missing || k == Kind::Null || k == Kind::Object;
}

bool ArrayOrNull(Value v) {
  Kind k = v.kind();
  return k == Kind::Missing || k == Kind::Null || k == Kind::Array;
}

}  // namespace ovrin::base::json
