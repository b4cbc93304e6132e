// Text helpers: Go-style %q quoting, cutting texts at byte limits (on UTF-8
// boundaries) or at counts of code points, trimming and white-space folding,
// strict base64 and hexadecimal.
//
//   Logf("the folder {} is not allowed on this machine", Quote(name));
//   outcome.Result = Clip(result, 200000);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::base {

// The text in double quotes with Go's %q escapes: \" \\ \a \b \f \n \r \t \v,
// other control characters and invalid UTF-8 bytes as \x.., other
// non-printable characters as \u.... (or \U........). The result is ASCII-safe
// to read back: it never holds a raw control byte.
std::string Quote(std::string_view s);

// Appends the UTF-8 encoding of the code point r.
void AppendRune(std::string& out, char32_t r);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string ValidUTF8(std::string_view s);
bool IsValidUTF8(std::string_view s);

// Cuts a text at a byte limit: invalid UTF-8 replaced, and when still longer
// than limit, cut at a character boundary at most limit-6 and followed by
// "\n[cut]". Never longer than limit.
std::string Clip(std::string_view s, size_t limit);

// Trimmed, the part before the first line feed, at most 60 code points.
std::string FirstLine(std::string_view s);

// At most n code points of s (invalid bytes count as one each).
std::string CutRunes(std::string_view s, size_t n);
// Number of code points (invalid bytes count as one each).
size_t RuneCount(std::string_view s);

// The largest prefix of s of at most limit bytes that ends on a character boundary.
std::string_view CutBytes(std::string_view s, size_t limit);

// White space as Go's unicode.IsSpace for ASCII and the common Unicode spaces.
std::string_view TrimSpace(std::string_view s);
// Runs of white space become one blank; leading and trailing white space go.
std::string FoldSpace(std::string_view s);
std::string TrimRight(std::string_view s, std::string_view chars);
std::string TrimLeft(std::string_view s, std::string_view chars);

std::string ToLowerASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
std::vector<std::string> Split(std::string_view s, char sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

enum class Base64 { Std, StdRaw, URL, URLRaw };  // Raw: no padding
std::string EncodeBase64(std::string_view bytes, Base64 kind = Base64::Std);
// Strict decoding: the alphabet of kind only, padding exactly as kind wants,
// no white space, no non-zero trailing bits. Nothing on any fault.
std::optional<std::string> DecodeBase64(std::string_view text, Base64 kind = Base64::Std);

std::string Hex(std::string_view bytes);  // lower case

}  // namespace ovrin::base
