/*
 * Handles strings as bytes that may or may not be valid UTF-8: quoting, repairing, cutting,
 * trimming, splitting and encoding them. The character-aware functions walk their input through
 * decodeRune and advance by the width it returns, which is at least 1, so their loops end on
 * malformed input too. The only state kept between calls is a pair of constant base64 lookup
 * tables, built on first use. CutBytes and TrimSpace return views into their argument, whose bytes
 * must outlive the result; the other functions that yield text build new strings.
 */
#include "internal/base/text.h"

#include <array>
#include <stdexcept>

#include <fmt/format.h>

namespace ovrin::base {

namespace {

// This value alone does not prove an error: a genuine U+FFFD in the input decodes to it with width
// 3. Callers that must tell the two apart test for width 1 as well.
constexpr char32_t kRuneError = 0xFFFD;

// Decodes one code point at s[i] as Go does: an invalid or short sequence is
// U+FFFD of width 1.
std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i) {
  // Reads without a bounds check, so i must be below s.size(); cont compares k with the bytes left
  // before it reads.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  size_t left = s.size() - i;
  auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only spell values below 0x80, which have a one-byte
  // form.
  if (c >= 0xC2 && c <= 0xDF) {
    if (cont(1)) return {char32_t(((c & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  } else if (c >= 0xE0 && c <= 0xEF) {
    if (cont(1) && cont(2)) {
      char32_t r = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
      // Refuses overlong forms and surrogates: E0 80 80 would give 0 and ED A0 80 would give
      // 0xD800.
      if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
    }
  } else if (c >= 0xF0 && c <= 0xF4) {
    if (cont(1) && cont(2) && cont(3)) {
      char32_t r = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
      // The upper bound matters for lead byte F4: F4 90 80 80 would give 0x110000, past the last
      // code point.
      if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
    }
  }
  return {kRuneError, 1};
}

// Printable as Go's strconv.IsPrint, closely enough for quoting: controls,
// format characters, separators other than the blank, private use and
// non-characters are not printable.
bool isPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  // Other format characters (invisible, or steering the text's direction).
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x8E2 || r == 0x180E) return false;
  if (r == 0x110BD || r == 0x110CD || (r >= 0x13430 && r <= 0x1343F) || (r >= 0x1BCA0 && r <= 0x1BCA3)) return false;
  if ((r >= 0x1D173 && r <= 0x1D17A) || (r >= 0xE0000 && r <= 0xE007F)) return false;
  if (r >= 0xF0000) return false;
  // Matches the last two code points of every plane, as the mask drops the plane bits and the
  // lowest bit: 0x1FFFF becomes 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  return true;
}

// The no-break blanks U+00A0 and U+202F count as space, so trimming removes them; the zero-width
// U+200B lies just past the range and does not.
bool isSpaceRune(char32_t r) {
  switch (r) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

// Writes r as given, with no check for surrogates or values above 0x10FFFF; the calls here pass
// decoded code points or kRuneError. For example, 0x20AC becomes E2 82 AC.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(char(r));
  } else if (r < 0x800) {
    out.push_back(char(0xC0 | (r >> 6)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(char(0xE0 | (r >> 12)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (r >> 18)));
    out.push_back(char(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [r, w] = decodeRune(s, i);
    // An undecodable byte is shown by its own value, so the output still tells which byte it was.
    // A genuine U+FFFD goes on to isPrint and is copied.
    if (r == kRuneError && w == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += w;
      continue;
    }
    // Must come before the switch, whose cases continue the outer loop directly; otherwise an
    // escaped character would be read again without end.
    i += w;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (isPrint(r)) {
      AppendRune(out, r);
    } else if (r < 0x20 || r == 0x7F) {
      out += fmt::format("\\x{:02x}", unsigned(r));
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", unsigned(r));
    } else {
      out += fmt::format("\\U{:08x}", unsigned(r));
    }
  }
  out.push_back('"');
  return out;
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, w] = decodeRune(s, i);
    if (r == kRuneError && w == 1) return false;
    i += w;
  }
  return true;
}

// Each undecodable byte becomes the three bytes of U+FFFD, so the result can be longer than s:
// "a", FF, "b" grows from 3 bytes to 5.
std::string ValidUTF8(std::string_view s) {
  if (IsValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    auto [r, w] = decodeRune(s, i);
    if (r == kRuneError && w == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  return out;
}

// The limit is in bytes and applies after repair, which may have lengthened the text. With limit
// 10, "abcdefghijkl" becomes "abcd\n[cut]", exactly 10 bytes.
std::string Clip(std::string_view s, size_t limit) {
  std::string valid = ValidUTF8(s);
  if (valid.size() <= limit) return valid;
  // Leaves room for the 6-byte marker, then backs up while the first dropped byte is a
  // continuation byte, so no character is split.
  size_t pos = limit >= 6 ? limit - 6 : 0;
  while (pos > 0 && (static_cast<unsigned char>(valid[pos]) & 0xC0) == 0x80) --pos;
  valid.resize(pos);
  valid += "\n[cut]";
  if (valid.size() > limit) valid.resize(limit);  // limits below 6 bytes
  return valid;
}

// With limit 2, "aé" (3 bytes) gives "a": the byte at index 2 continues é, so the cut moves back
// to 1.
std::string_view CutBytes(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s;
  size_t pos = limit;
  while (pos > 0 && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
  return s.substr(0, pos);
}

// An undecodable byte counts as one character and is copied unchanged, so the result is valid
// UTF-8 only if the part kept was.
std::string CutRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) i += decodeRune(s, i).second;
  return std::string(s.substr(0, i));
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) i += decodeRune(s, i).second;
  return count;
}

// Trimming first means leading blank lines do not yield an empty result. The limit is 60
// characters, not bytes; blanks just before the newline stay.
std::string FirstLine(std::string_view s) {
  std::string_view t = TrimSpace(s);
  if (auto nl = t.find('\n'); nl != std::string_view::npos) t = t.substr(0, nl);
  return CutRunes(t, 60);
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto [r, w] = decodeRune(s, start);
    if (!isSpaceRune(r) || (r == kRuneError && w == 1)) break;
    start += w;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last character.
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    auto [r, w] = decodeRune(s, b);
    // The decoded character must end exactly at end. In "a" followed by a stray A0, the step back
    // lands on "a" with width 1, so the A0 is kept and not taken for a no-break blank.
    if (b + w != end || !isSpaceRune(r)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

// A blank run is only remembered, and written as one ' ' when the next other character arrives, so
// leading and trailing runs vanish: "  a \t b " gives "a b".
std::string FoldSpace(std::string_view s) {
  std::string out;
  bool space = false;
  for (size_t i = 0; i < s.size();) {
    auto [r, w] = decodeRune(s, i);
    if (isSpaceRune(r) && !(r == kRuneError && w == 1)) {
      space = true;
    } else {
      if (space && !out.empty()) out.push_back(' ');
      space = false;
      out.append(s.substr(i, w));
    }
    i += w;
  }
  return out;
}

// chars is a set of bytes, not a suffix: trimming "abcba" with "ab" gives "abc".
std::string TrimRight(std::string_view s, std::string_view chars) {
  size_t end = s.find_last_not_of(chars);
  return end == std::string_view::npos ? std::string() : std::string(s.substr(0, end + 1));
}

std::string TrimLeft(std::string_view s, std::string_view chars) {
  size_t start = s.find_first_not_of(chars);
  return start == std::string_view::npos ? std::string() : std::string(s.substr(start));
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToLowerASCII(a) == ToLowerASCII(b);
}

// substr shortens to what s holds, so an s shorter than prefix compares unequal.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test must come first, or the unsigned subtraction would wrap and substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Yields one part more than there are separators, keeping empty ones: "a,,b" gives "a", "", "b",
// and an empty s gives one empty part.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// ---- base64

namespace {
constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// -1 marks bytes outside the alphabet, '=' among them, which is how DecodeBase64 rejects misplaced
// padding.
std::array<int8_t, 256> reverse(std::string_view alphabet) {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = int8_t(i);
  return t;
}
}  // namespace

std::string EncodeBase64(std::string_view bytes, Base64 kind) {
  std::string_view a = (kind == Base64::URL || kind == Base64::URLRaw) ? kURL : kStd;
  bool pad = kind == Base64::Std || kind == Base64::URL;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto u = [&](size_t k) { return uint32_t(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (u(i) << 16) | (u(i + 1) << 8) | u(i + 2);
    out.push_back(a[(v >> 18) & 63]);
    out.push_back(a[(v >> 12) & 63]);
    out.push_back(a[(v >> 6) & 63]);
    out.push_back(a[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = u(i) << 16;
    out.push_back(a[(v >> 18) & 63]);
    out.push_back(a[(v >> 12) & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    // The missing third byte counts as zero bits, which DecodeBase64 insists on. "Ma" gives "TWE",
    // plus "=" when padded.
    uint32_t v = (u(i) << 16) | (u(i + 1) << 8);
    out.push_back(a[(v >> 18) & 63]);
    out.push_back(a[(v >> 12) & 63]);
    out.push_back(a[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text, Base64 kind) {
  static const auto stdRev = reverse(kStd);
  static const auto urlRev = reverse(kURL);
  const auto& rev = (kind == Base64::URL || kind == Base64::URLRaw) ? urlRev : stdRev;
  bool pad = kind == Base64::Std || kind == Base64::URL;
  size_t n = text.size();
  if (pad) {
    if (n % 4 != 0) return std::nullopt;
    size_t pads = 0;
    while (pads < 2 && n > 0 && text[n - 1] == '=') {
      --n;
      ++pads;
    }
    // The padding must complete the last group of four: "TWE=" leaves n = 3 and needs exactly one.
    if (pads != (4 - n % 4) % 4) return std::nullopt;
  }
  // A lone last character carries 6 bits, too few for a byte.
  if (n % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(n / 4 * 3 + 3);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    int8_t v = rev[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    // Bits already written out shift off the top of the unsigned value; only the low bits are
    // read.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xFF));
    }
  }
  // "TWF=" is refused, since F leaves the bits 01 over where "TWE=" leaves 00. Each byte string
  // thus has one accepted spelling per kind.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;  // non-zero trailing bits
  return out;
}

std::string Hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that bytes from 0x80 up index digits correctly: 0xAF gives "af".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace ovrin::base
