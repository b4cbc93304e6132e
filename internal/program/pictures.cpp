// Pictures from agents' output, and the patterns the adapters share.
#include <algorithm>

#include "internal/base/text.h"
#include "internal/program/internal.h"
#include "internal/program/rawjson.h"

namespace ovrin::program {

namespace {

constexpr size_t kMaxPicture = 10 * 1024 * 1024;
// Standard padded base64 of kMaxPicture bytes gives at most this much when
// counted as three bytes for every four characters.
constexpr size_t kMaxDecodedGuess = kMaxPicture + 3;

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
  if (base64.size() / 4 * 3 > kMaxDecodedGuess) return std::nullopt;  // before spending time decoding
  auto data = base::DecodeBase64(base64, base::Base64::Std);
  if (!data || data->empty() || data->size() > kMaxPicture) return std::nullopt;
  return Picture{.Data = std::move(*data), .Path = {}};
}

std::vector<Picture> mcpPictures(std::string_view content) {
  rawjson::Value list;
  if (!rawjson::Parse(content, list) || !rawjson::ArrayOrNull(list)) return {};
  struct block {
    std::string type, mimeType;
    rawjson::Value data;
  };
  std::vector<block> blocks;
  bool ok = rawjson::Elements(list, [&](rawjson::Value v) {
    if (!rawjson::ObjectOrNull(v)) return false;
    block b;
    std::string unused;
    bool fine = rawjson::Members(v, [&](std::string_view key, rawjson::Value m) {
      if (key == "type") return rawjson::String(m, b.type);
      if (key == "mimeType") return rawjson::String(m, b.mimeType);
      if (key == "data") {
        // Checked now, decoded only for pictures.
        if (m.kind() == rawjson::Kind::String) b.data = m;
        return m.kind() == rawjson::Kind::String || m.IsNull();
      }
      return true;
    });
    blocks.push_back(std::move(b));
    return fine;
  });
  if (!ok) return {};
  std::vector<Picture> out;
  for (const auto& b : blocks) {
    if (b.type != "image" || b.data.Missing()) continue;
    std::string_view plain;
    std::string decoded;
    if (!rawjson::Plain(b.data, plain)) {
      decoded = rawjson::Decode(b.data);
      plain = decoded;
    }
    if (auto p = picture(b.mimeType, plain)) out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace ovrin::program
