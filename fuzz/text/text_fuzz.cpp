// The text helpers every module runs outside text through: base64 in its four
// kinds, Go-style quoting, UTF-8 repair, the cuts at byte and character
// limits, trimming and folding of white space.
#include "fuzz/support.h"
#include "internal/base/text.h"

namespace {

using namespace ovrin;

// UTF-8 as RFC 3629 has it (no surrogates, nothing above U+10FFFF, shortest
// forms only), written out plainly as the reference.
bool wellFormed(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4, cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused here, which also keeps the loop below
    // from reading past it.
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Indexed by the sequence length n, the smallest code point that needs that many bytes; the
    // first two entries are never used. C0 80 decodes to 0, below least[2] = 0x80, so it is
    // refused as overlong. ED A0 80 decodes to 0xD800 and is refused as a surrogate.
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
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

// Encodes whatever it is given, so the caller must rule out surrogates and values above 0x10FFFF
// first, as unquote does.
void appendUTF8(std::string& out, uint32_t r) {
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

// Reads a Go-quoted text back (what strconv.Unquote does for "..."), or nothing.
std::optional<std::string> unquote(std::string_view q) {
  // The size test comes first so that a lone quote mark can't serve as both the opening and the
  // closing one.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size();) {
    char c = q[i++];
    // A bare quote mark inside would have ended the text early, so it has to come escaped.
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i >= q.size()) return std::nullopt;
    char e = q[i++];
    // The two strings run in parallel: the letter at position k of the first stands for the byte
    // at position k of the second, so n at 3 gives a newline. Keep their order in step.
    const std::string_view simple = "abfnrtv\"\\", meant = "\a\b\f\n\r\t\v\"\\";
    if (auto k = simple.find(e); k != std::string_view::npos) {
      out.push_back(meant[k]);
      continue;
    }
    // Any other letter after the backslash, octal digits included, gets 0 digits and is refused.
    // Eight hex digits just fill the 32 bits of v.
    size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || i + digits > q.size()) return std::nullopt;
    uint32_t v = 0;
    for (size_t k = 0; k < digits; ++k) {
      int d = hexDigit(q[i + k]);
      if (d < 0) return std::nullopt;
      v = v * 16 + uint32_t(d);
    }
    i += digits;
    if (e == 'x') {
      out.push_back(char(v));
    } else {
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
      appendUTF8(out, v);
    }
  }
  return out;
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
  // The comparison is with the original bytes, not a repaired copy, so quoting may lose nothing
  // even from broken UTF-8.
  auto back = unquote(q);
  OVRIN_CHECK(back && *back == s, "Quote({}) = {} does not read back", fuzz::Show(s), fuzz::Show(q));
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
  // The limits crowd around 6, the byte length of the cut mark, where Clip starts to have room for
  // it; the rest scale with the text or lie at and just past its end.
  const size_t limits[] = {0, 1, 5, 6, 7, 8, 9, 10, s.size() / 2, s.size() - s.size() / 4, s.size(), s.size() + 1, 300};
  for (size_t limit : limits) {
    std::string c = base::Clip(s, limit);
    OVRIN_CHECK(c.size() <= limit, "Clip gave {} bytes for the limit {}", c.size(), limit);
    OVRIN_CHECK(wellFormed(c), "Clip({}, {}) is not UTF-8", fuzz::Show(s), limit);
    // Clip is held to the repaired text, not to s, so whether anything had to be cut is decided by
    // the repaired length.
    if (valid.size() <= limit) {
      OVRIN_CHECK(c == valid, "Clip changed a text within its limit {}", limit);
    } else if (limit >= 6) {
      const std::string_view mark = "\n[cut]";
      OVRIN_CHECK(c.size() >= mark.size() && c.substr(c.size() - mark.size()) == mark, "Clip({}) has no mark", limit);
      // Can't wrap below zero, since the check above has shown that the mark is there.
      size_t kept = c.size() - mark.size();
      OVRIN_CHECK(valid.compare(0, kept, c, 0, kept) == 0, "Clip({}) kept something else", limit);
      OVRIN_CHECK(boundary(valid, kept), "Clip({}) cut inside a character", limit);
      // Backing off to a boundary may cost at most 3 bytes, as a character has at most 4. With
      // limit 10 there is room for 4 bytes before the mark, so at least 1 must be kept. The
      // branch's limit >= 6 keeps the subtraction from wrapping.
      OVRIN_CHECK(kept + 4 > limit - mark.size(), "Clip({}) kept only {} bytes", limit, kept);
    }

    // Unlike Clip, CutBytes is compared with s itself: no repair and no mark, just a prefix.
    std::string_view b = base::CutBytes(s, limit);
    OVRIN_CHECK(b.size() <= limit && s.substr(0, b.size()) == b, "CutBytes({}) is no prefix within the limit", limit);
    if (s.size() <= limit) {
      OVRIN_CHECK(b.size() == s.size(), "CutBytes({}) cut a short text", limit);
    } else if (base::IsValidUTF8(s)) {
      // Whole characters are demanded only when the input was valid; for broken text the prefix
      // and size checks are all that hold.
      OVRIN_CHECK(base::IsValidUTF8(b), "CutBytes({}) broke a character", limit);
      OVRIN_CHECK(b.size() + 4 > limit, "CutBytes({}) kept only {} bytes", limit, b.size());
    }

    // Here the same limits count characters, not bytes, so the result may be longer than limit
    // bytes.
    std::string r = base::CutRunes(s, limit);
    OVRIN_CHECK(s.substr(0, r.size()) == r, "CutRunes({}) is no prefix", limit);
    OVRIN_CHECK(base::RuneCount(r) == std::min(limit, base::RuneCount(s)), "CutRunes({}) kept {} characters", limit,
                base::RuneCount(r));
  }
}

bool hasSpaceAtEnds(std::string_view s) {
  return !s.empty() && base::TrimSpace(s).size() != s.size();
}

void spaces(std::string_view s) {
  std::string_view t = base::TrimSpace(s);
  // Compares addresses, not contents: the result must be a view into s, so it lives only as long
  // as s does.
  OVRIN_CHECK(t.data() >= s.data() && t.data() + t.size() <= s.data() + s.size(), "TrimSpace left its text");
  OVRIN_CHECK(base::TrimSpace(t) == t, "TrimSpace is not stable on {}", fuzz::Show(s));

  std::string f = base::FoldSpace(s);
  OVRIN_CHECK(base::FoldSpace(f) == f, "FoldSpace is not stable on {}", fuzz::Show(s));
  OVRIN_CHECK(!hasSpaceAtEnds(f), "FoldSpace left white space at an end: {}", fuzz::Show(f));
  // A single plain space between words may stay; other ASCII white space and double spaces may
  // not.
  OVRIN_CHECK(f.find_first_of("\t\n\v\f\r") == std::string::npos && f.find("  ") == std::string::npos,
              "FoldSpace left a run of white space: {}", fuzz::Show(f));

  std::string line = base::FirstLine(s);
  // The 60 is in characters, so the line can take up more bytes than that.
  OVRIN_CHECK(line.find('\n') == std::string::npos && base::RuneCount(line) <= 60, "FirstLine gave {}",
              fuzz::Show(line));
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
  repair(in);
  cuts(in);
  spaces(in);
  base64(in);
  std::string lower = base::ToLowerASCII(in);
  OVRIN_CHECK(base::EqualFoldASCII(in, lower) && lower.size() == in.size(), "ToLowerASCII changed more than case");
  for (char sep : {'\n', '/', '='}) {
    // Empty pieces must be kept for this to hold: "/a//" split at the slash is "", "a", "", "",
    // and dropping one would lose a separator.
    OVRIN_CHECK(base::Join(base::Split(in, sep), std::string_view(&sep, 1)) == in, "Split and Join on {:?}", sep);
  }
  return 0;
}
