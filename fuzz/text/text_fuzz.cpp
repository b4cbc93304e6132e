// The text helpers every module runs outside text through: base64 in its four
// kinds, Go-style quoting, UTF-8 repair and encoding, the cuts at byte and
// character limits, trimming and folding of white space. The reference is a
// plain reading of UTF-8 from its bit patterns, written apart from the
// product's decoder (which goes by byte ranges); nothing here encodes UTF-8,
// so that the encoder is checked against that reading and not against a
// copy of itself.
#include "internal/base/text.h"

#include "fuzz/support.h"

namespace {

using namespace ovrin;

// One character at s[i] read as RFC 3629 has it (no surrogates, nothing
// above U+10FFFF, shortest forms only), written out plainly from the bit
// patterns as the reference: its code point and length, or nothing when
// s[i] starts no character.
std::optional<std::pair<uint32_t, size_t>> decodeAt(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) {
    return std::pair<uint32_t, size_t>{c, 1};
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07;
  } else {
    return std::nullopt;
  }
  if (i + n > s.size()) return std::nullopt;
  for (size_t k = 1; k < n; ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (d & 0x3F);
  }
  const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair<uint32_t, size_t>{cp, n};
}

bool wellFormed(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto d = decodeAt(s, i);
    if (!d) return false;
    i += d->second;
  }
  return true;
}

// Code points, a byte that starts no character counting as one.
size_t runes(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    auto d = decodeAt(s, i);
    i += d ? d->second : 1;
  }
  return n;
}

// Both ends of the text count as boundaries; elsewhere a cut at i is good unless the byte there
// continues a character.
bool boundary(std::string_view s, size_t i) {
  return i == 0 || i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Why q, read as Go reads a double-quoted literal, is not s in Go's form;
// "" when it is. Rather than decoding q into bytes (which would need an
// encoder like the one under test), it walks q and s together: a plain byte
// of q is the next byte of s; a named escape is its character; \x.. is the
// next byte of s, written so only for an ASCII control without a name or a
// byte that starts no character; \u.... and \U........ are the next
// character of s as the reference reads it, never an ASCII one, \U only
// above U+FFFF.
std::string readsBack(std::string_view q, std::string_view s) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return "it is not in double quotes";
  q = q.substr(1, q.size() - 2);
  const std::string_view named = "abfnrtv\"\\", meant = "\a\b\f\n\r\t\v\"\\";
  size_t at = 0;  // in s
  for (size_t i = 0; i < q.size();) {
    char c = q[i];
    if (c == '"') return "a bare quote inside";
    if (c != '\\') {
      if (at >= s.size() || s[at] != c) return fmt::format("byte {} of the quoted text is not the input's", i + 1);
      ++i, ++at;
      continue;
    }
    if (i + 1 >= q.size()) return "a backslash at the end";
    char e = q[i + 1];
    i += 2;
    if (auto k = named.find(e); k != std::string_view::npos) {
      if (at >= s.size() || s[at] != meant[k]) return fmt::format("\\{} is not the input's byte {}", e, at + 1);
      ++at;
      continue;
    }
    size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || i + digits > q.size()) return fmt::format("an unknown or short escape \\{}", e);
    uint32_t v = 0;
    for (size_t k = 0; k < digits; ++k) {
      int d = hexDigit(q[i + k]);
      if (d < 0) return "an escape with a digit that is not hexadecimal";
      v = v * 16 + uint32_t(d);
    }
    i += digits;
    if (at >= s.size()) return "an escape past the end of the input";
    if (e == 'x') {
      if (static_cast<unsigned char>(s[at]) != v) return fmt::format("\\x{:02x} is not the input's byte {}", v, at + 1);
      bool control = v < 0x20 || v == 0x7F;
      if (v < 0x80 ? !control || meant.find(char(v)) != std::string_view::npos : decodeAt(s, at).has_value()) {
        return fmt::format("\\x{:02x} for a byte that has a plainer form", v);
      }
      ++at;
      continue;
    }
    auto d = decodeAt(s, at);
    if (!d || d->first != v) return fmt::format("\\{}{:x} is not the input's character at byte {}", e, v, at + 1);
    if (v < 0x80 || (e == 'U') != (v > 0xFFFF)) return fmt::format("\\{}{:x} is not the escape for it", e, v);
    at += d->second;
  }
  if (at != s.size()) return "the quoted text ends before the input";
  return "";
}

void quoting(std::string_view s) {
  std::string q = base::Quote(s);
  OVRIN_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"', "Quote gave {}", fuzz::Show(q));
  OVRIN_CHECK(wellFormed(q), "Quote gave invalid UTF-8: {}", fuzz::Show(q));
  for (size_t i = 0; i < q.size(); ++i) {
    auto c = static_cast<unsigned char>(q[i]);
    OVRIN_CHECK(c >= 0x20 && c != 0x7F, "Quote left the control byte {:#04x} raw: {}", c, fuzz::Show(q));
    // C1 controls (U+0080 to U+009F) are C2 80 to C2 9F.
    OVRIN_CHECK(!(c == 0xC2 && i + 1 < q.size() && static_cast<unsigned char>(q[i + 1]) < 0xA0),
                "Quote left a C1 control raw: {}", fuzz::Show(q));
  }
  auto why = readsBack(q, s);
  OVRIN_CHECK(why.empty(), "Quote({}) = {} does not read back: {}", fuzz::Show(s), fuzz::Show(q), why);
}

// Every character of s, encoded again, is the same bytes (the reference
// reads only shortest forms).
void encoding(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto d = decodeAt(s, i);
    if (!d) {
      ++i;
      continue;
    }
    std::string out;
    base::AppendRune(out, char32_t(d->first));
    OVRIN_CHECK(out == s.substr(i, d->second), "AppendRune(U+{:04X}) gave {}", d->first, fuzz::Show(out));
    i += d->second;
  }
}

void repair(std::string_view s) {
  bool valid = base::IsValidUTF8(s);
  OVRIN_CHECK(valid == wellFormed(s), "IsValidUTF8 says {} for {}", valid, fuzz::Show(s));
  std::string v = base::ValidUTF8(s);
  OVRIN_CHECK(wellFormed(v), "ValidUTF8 gave invalid text for {}", fuzz::Show(s));
  if (valid) OVRIN_CHECK(v == s, "ValidUTF8 changed valid text {}", fuzz::Show(s));
}

void cuts(std::string_view s) {
  const std::string valid = base::ValidUTF8(s);
  const size_t limits[] = {0, 1, 5, 6, 7, 8, 9, 10, s.size() / 2, s.size() - s.size() / 4, s.size(), s.size() + 1, 300};
  for (size_t limit : limits) {
    std::string c = base::Clip(s, limit);
    OVRIN_CHECK(c.size() <= limit, "Clip gave {} bytes for the limit {}", c.size(), limit);
    OVRIN_CHECK(wellFormed(c), "Clip({}, {}) is not UTF-8", fuzz::Show(s), limit);
    if (valid.size() <= limit) {
      OVRIN_CHECK(c == valid, "Clip changed a text within its limit {}", limit);
    } else if (limit >= 6) {
      const std::string_view mark = "\n[cut]";
      OVRIN_CHECK(c.size() >= mark.size() && c.substr(c.size() - mark.size()) == mark, "Clip({}) has no mark", limit);
      size_t kept = c.size() - mark.size();
      OVRIN_CHECK(valid.compare(0, kept, c, 0, kept) == 0, "Clip({}) kept something else", limit);
      OVRIN_CHECK(boundary(valid, kept), "Clip({}) cut inside a character", limit);
      OVRIN_CHECK(kept + 4 > limit - mark.size(), "Clip({}) kept only {} bytes", limit, kept);
    }

    std::string_view b = base::CutBytes(s, limit);
    OVRIN_CHECK(b.size() <= limit && s.substr(0, b.size()) == b, "CutBytes({}) is no prefix within the limit", limit);
    if (s.size() <= limit) {
      OVRIN_CHECK(b.size() == s.size(), "CutBytes({}) cut a short text", limit);
    } else if (wellFormed(s)) {
      OVRIN_CHECK(wellFormed(b), "CutBytes({}) broke a character", limit);
      OVRIN_CHECK(b.size() + 4 > limit, "CutBytes({}) kept only {} bytes", limit, b.size());
    }

    std::string r = base::CutRunes(s, limit);
    OVRIN_CHECK(s.substr(0, r.size()) == r, "CutRunes({}) is no prefix", limit);
    OVRIN_CHECK(runes(r) == std::min(limit, runes(s)), "CutRunes({}) kept {} characters", limit, runes(r));
  }
}

bool hasSpaceAtEnds(std::string_view s) { return !s.empty() && base::TrimSpace(s).size() != s.size(); }

void spaces(std::string_view s) {
  std::string_view t = base::TrimSpace(s);
  OVRIN_CHECK(t.data() >= s.data() && t.data() + t.size() <= s.data() + s.size(), "TrimSpace left its text");
  OVRIN_CHECK(base::TrimSpace(t) == t, "TrimSpace is not stable on {}", fuzz::Show(s));

  std::string f = base::FoldSpace(s);
  OVRIN_CHECK(base::FoldSpace(f) == f, "FoldSpace is not stable on {}", fuzz::Show(s));
  OVRIN_CHECK(!hasSpaceAtEnds(f), "FoldSpace left white space at an end: {}", fuzz::Show(f));
  OVRIN_CHECK(f.find_first_of("\t\n\v\f\r") == std::string::npos && f.find("  ") == std::string::npos,
              "FoldSpace left a run of white space: {}", fuzz::Show(f));

  std::string line = base::FirstLine(s);
  OVRIN_CHECK(line.find('\n') == std::string::npos && runes(line) <= 60, "FirstLine gave {}", fuzz::Show(line));
}

void base64(std::string_view s) {
  for (auto kind : {base::Base64::Std, base::Base64::StdRaw, base::Base64::URL, base::Base64::URLRaw}) {
    // Strict decoding accepts only what encoding writes.
    if (auto bytes = base::DecodeBase64(s, kind)) {
      // For example, QQ== and QR== differ only in leftover bits that padding discards. Encoding
      // the byte A gives QQ==, so a decoder that took QR== would fail here.
      OVRIN_CHECK(base::EncodeBase64(*bytes, kind) == s, "kind {}: {} decodes but is not canonical", int(kind),
                  fuzz::Show(s));
    }
    std::string enc = base::EncodeBase64(s, kind);
    auto dec = base::DecodeBase64(enc, kind);
    OVRIN_CHECK(dec && *dec == s, "kind {}: {} does not decode back", int(kind), fuzz::Show(enc));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::Text(data, size);
  quoting(in);
  encoding(in);
  repair(in);
  cuts(in);
  spaces(in);
  base64(in);
  std::string lower = base::ToLowerASCII(in);
  OVRIN_CHECK(base::EqualFoldASCII(in, lower) && lower.size() == in.size(), "ToLowerASCII changed more than case");
  for (char sep : {'\n', '/', '='}) {
    OVRIN_CHECK(base::Join(base::Split(in, sep), std::string_view(&sep, 1)) == in, "Split and Join on {:?}", sep);
  }
  return 0;
}
