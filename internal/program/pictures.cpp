// Pictures from agents' output, and the patterns the adapters share.
#include <algorithm>
#include <array>
#include <cstdint>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/program/internal.h"

namespace ovrin::program {

namespace {

namespace rj = base::json;

// The limit counts decoded bytes and is inclusive: a picture of exactly 10485760 bytes passes, one
// byte more is refused.
constexpr size_t kMaxPicture = 10 * 1024 * 1024;
// Standard padded base64 of kMaxPicture bytes gives at most this much when
// counted as three bytes for every four characters.
constexpr size_t kMaxDecodedGuess = kMaxPicture + 3;

// Strict standard base64 with padding (the alphabet only, no white space,
// zero bits after the last byte), four characters at a time: screenshots
// come by the megabyte.
std::optional<std::string> decodeBase64(std::string_view in) {
  // Characters outside the alphabet, '=' included, map to 0xFF and the others to 0 through 63, so
  // bit 0x80 marks a bad character. One OR over a group then checks all of it, and padding before
  // the last group is refused without a test of its own.
  static const auto rev = [] {
    std::array<uint8_t, 256> r{};
    r.fill(0xFF);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (uint8_t i = 0; i < 64; ++i) r[static_cast<unsigned char>(alphabet[i])] = i;
    return r;
  }();
  // Past this line there are at least four characters, which the reads from the end below rely on.
  if (in.empty() || in.size() % 4 != 0) return std::nullopt;
  size_t pads = in.back() != '=' ? 0 : in[in.size() - 2] == '=' ? 2 : 1;
  std::string out(in.size() / 4 * 3 - pads, '\0');
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  char* o = out.data();
  // A padded last group is left out of the loop, which ends with p and o standing on it.
  size_t quads = in.size() / 4 - (pads ? 1 : 0);
  for (size_t i = 0; i < quads; ++i, p += 4, o += 3) {
    uint32_t a = rev[p[0]], b = rev[p[1]], c = rev[p[2]], d = rev[p[3]];
    if ((a | b | c | d) & 0x80) return std::nullopt;
    uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    o[0] = char(v >> 16);
    o[1] = char(v >> 8);
    o[2] = char(v);
  }
  if (pads == 2) {
    uint32_t a = rev[p[0]], b = rev[p[1]];
    // The low four bits of the second character belong to no byte and must be zero. "eA==" gives
    // 30 and 0, so (30 << 2) | 0 is 120, 'x'; "eB==" is refused, or two texts would mean the same
    // byte.
    if (((a | b) & 0x80) || (b & 0x0F)) return std::nullopt;
    o[0] = char((a << 2) | (b >> 4));
  } else if (pads == 1) {
    uint32_t a = rev[p[0]], b = rev[p[1]], c = rev[p[2]];
    if (((a | b | c) & 0x80) || (c & 0x03)) return std::nullopt;
    uint32_t v = (a << 10) | (b << 4) | (c >> 2);
    o[0] = char(v >> 8);
    o[1] = char(v);
  }
  return out;
}

}  // namespace

const re2::RE2& namePattern() {
  static const re2::RE2 re("^[A-Za-z0-9_-]+$");
  return re;
}

const re2::RE2& versionPattern() {
  static const re2::RE2 re(R"((\d+)\.\d+\.\d+)");
  return re;
}

const std::vector<std::string>& mediaTypes() {
  static const std::vector<std::string> types = {"image/png", "image/jpeg", "image/gif", "image/webp"};
  return types;
}

std::optional<Picture> picture(std::string_view mediaType, std::string_view base64) {
  const auto& types = mediaTypes();
  if (std::find(types.begin(), types.end(), base::ToLowerASCII(mediaType)) == types.end()) return std::nullopt;
  if (base64.empty()) return std::nullopt;
  // The guess counts padding as data: 10485760 bytes encode to 3495254 groups, guessed as
  // 10485762. That is within the allowance of three, so borderline texts get decoded and the exact
  // check below decides.
  if (base64.size() / 4 * 3 > kMaxDecodedGuess) return std::nullopt;  // before spending time decoding
  auto data = decodeBase64(base64);
  if (!data || data->empty() || data->size() > kMaxPicture) return std::nullopt;
  return Picture{.Data = std::move(*data), .Path = {}};
}

std::vector<Picture> mcpPictures(std::string_view content) {
  rj::Value list;
  if (!rj::Parse(content, list) || !rj::ArrayOrNull(list)) return {};
  struct block {
    std::string type, mimeType;
    rj::Value data;
  };
  std::vector<block> blocks;
  bool ok = rj::Elements(list, [&](rj::Value v) {
    if (!rj::ObjectOrNull(v)) return false;
    block b;
    std::string unused;
    bool fine = rj::Members(v, [&](std::string_view key, rj::Value m) {
      if (key == "type") return rj::String(m, b.type);
      if (key == "mimeType") return rj::String(m, b.mimeType);
      if (key == "data") {
        // Checked now, decoded only for pictures.
        if (m.kind() == rj::Kind::String) b.data = m;
        return m.kind() == rj::Kind::String || m.IsNull();
      }
      return true;
    });
    blocks.push_back(std::move(b));
    return fine;
  });
  // A fault in the list's structure discards every picture, while a block that merely fails to
  // give one is skipped below.
  if (!ok) return {};
  std::vector<Picture> out;
  for (const auto& b : blocks) {
    if (b.type != "image" || b.data.Missing()) continue;
    std::string_view plain;
    std::string decoded;
    // Most base64 has no escapes and is read in place; text with "\/" needs a decoded copy, which
    // must outlive the view in plain.
    if (!rj::Plain(b.data, plain)) {
      decoded = rj::Decode(b.data);
      plain = decoded;
    }
    if (auto p = picture(b.mimeType, plain)) out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace ovrin::program
