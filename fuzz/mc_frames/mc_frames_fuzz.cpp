// The terminal host's frame reader on arbitrary bytes, fed whole and in
// pieces: the same frames come out either way, each re-encodes to the bytes
// it was read from, and the stream is refused exactly when a header announces
// more than 16 MiB. Fed in pieces, frames from a few bytes up are read in
// place rather than through the reader's buffer, into memory handed back
// (Keep) full of stale bytes.
#include <cstdint>
#include <vector>

#include "fuzz/support.h"
#include "internal/mc/mc.h"

using namespace ovrin;

namespace {

struct Read {
  std::vector<mc::Frame> frames;
  bool refused = false;
};

Read readAll(std::string_view in, size_t piece, size_t direct = mc::kDirectFrame, bool keep = false) {
  Read r;
  mc::FrameReader reader(direct);
  for (size_t at = 0; at < in.size() && !r.refused; at += piece) {
    r.refused = !reader.Feed(in.substr(at, piece));
    while (auto f = reader.Next()) {
      if (keep) reader.Keep(std::string(f->payload.size() * 2 + at % 3, '\xEE'));
      r.frames.push_back(std::move(*f));
    }
    r.refused = r.refused || reader.Failure().has_value();
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::Text(data, size);
  Read whole = readAll(in, in.size() + 1);
  size_t piece = size == 0 ? 1 : 1 + data[0] % 13;
  Read pieces = readAll(in, piece, size == 0 ? 1 : 1 + data[size - 1] % 17, true);
  OVRIN_CHECK(whole.frames.size() == pieces.frames.size(), "{} frames whole, {} in pieces of {}", whole.frames.size(),
              pieces.frames.size(), piece);
  OVRIN_CHECK(whole.refused == pieces.refused, "refused whole {} and in pieces {}", whole.refused, pieces.refused);
  std::string again;
  for (size_t i = 0; i < whole.frames.size(); ++i) {
    const auto& a = whole.frames[i];
    const auto& b = pieces.frames[i];
    OVRIN_CHECK(a.channel == b.channel && a.kind == b.kind && a.payload == b.payload, "frame {} differs", i);
    OVRIN_CHECK(a.payload.size() <= mc::kMaxFrame, "a frame of {} bytes", a.payload.size());
    again += mc::EncodeFrame(a.channel, a.kind, a.payload);
  }
  OVRIN_CHECK(in.substr(0, again.size()) == again, "the frames do not re-encode to the input ({} bytes)", again.size());
  // What is left is less than a frame, or starts with a refused header.
  std::string_view rest = in.substr(again.size());
  bool oversized = false;
  if (rest.size() >= 9) {
    uint32_t len = 0;
    for (int i = 0; i < 4; ++i) len |= uint32_t(uint8_t(rest[5 + i])) << (8 * i);
    oversized = len > mc::kMaxFrame;
    OVRIN_CHECK(oversized || rest.size() < 9 + size_t(len), "a whole frame of {} bytes was left unread", len);
  }
  OVRIN_CHECK(whole.refused == oversized, "refused {} with an oversized header {}", whole.refused, oversized);
  return 0;
}
