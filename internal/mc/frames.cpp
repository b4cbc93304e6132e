// The terminal host's frames: a channel, a kind and a payload, written and
// read again (mc.h).
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "internal/mc/mc.h"
#include "internal/mc/wire.h"

namespace ovrin::mc {

std::string EncodeFrame(uint32_t channel, uint8_t kind, std::string_view payload) {
  std::string out(9 + payload.size(), '\0');
  putLE32(out.data(), channel);
  out[4] = char(kind);
  putLE32(out.data() + 5, uint32_t(payload.size()));
  std::memcpy(out.data() + 9, payload.data(), payload.size());
  return out;
}

void FrameReader::Keep(std::string payload) {
  if (payload.capacity() >= direct_ && payload.capacity() <= kKeptPayload && kept_.size() < 4) {
    kept_.push_back(std::move(payload));
  }
}

bool FrameReader::refuse(uint32_t len) {
  if (len <= kMaxFrame) return false;
  failure_ = base::Error(fmt::format("a frame of {} bytes is too large", len));
  return true;
}

bool FrameReader::Feed(std::string_view bytes) {
  while (!bytes.empty() && !failure_) {
    auto room = Room(bytes.size());
    std::memcpy(room.data(), bytes.data(), room.size());
    Commit(room.size());
    bytes.remove_prefix(room.size());
  }
  return !failure_;
}

std::span<char> FrameReader::Room(size_t n) {
  if (big_ && bigGot_ < big_->payload.size()) {
    return {big_->payload.data() + bigGot_, std::min(n, big_->payload.size() - bigGot_)};
  }
  if (off_ == end_) {
    off_ = end_ = 0;
  } else if (off_ > 0 && (off_ >= end_ - off_ || end_ + n > buf_.size())) {
    std::memmove(buf_.data(), buf_.data() + off_, end_ - off_);
    end_ -= off_;
    off_ = 0;
  }
  if (end_ + n > buf_.size()) buf_.resize(end_ + n);
  return {buf_.data() + end_, n};
}

bool FrameReader::Commit(size_t n) {
  if (failure_) return false;
  if (big_ && bigGot_ < big_->payload.size()) {
    bigGot_ += n;
    return true;
  }
  end_ += n;
  // A header is refused as soon as it is here.
  if (end_ - off_ >= 9 && refuse(getLE32(buf_.data() + off_ + 5))) return false;
  return true;
}

std::optional<Frame> FrameReader::Next() {
  if (big_) {
    if (bigGot_ < big_->payload.size()) return std::nullopt;
    bigGot_ = 0;
    return std::exchange(big_, std::nullopt);
  }
  if (failure_ || end_ - off_ < 9) return std::nullopt;
  const char* h = buf_.data() + off_;
  uint32_t len = getLE32(h + 5);
  if (refuse(len)) return std::nullopt;
  size_t have = end_ - off_ - 9;
  if (have < len) {
    // A large frame: what is here goes into place, the rest is read there.
    if (len >= direct_) {
      std::string payload;
      if (!kept_.empty()) {
        payload = std::move(kept_.back());
        kept_.pop_back();
      }
      payload.resize(len);  // a kept payload of the same size is used as it is
      big_ = Frame{getLE32(h), uint8_t(h[4]), std::move(payload)};
      std::memcpy(big_->payload.data(), h + 9, have);
      bigGot_ = have;
      off_ = end_;
    }
    return std::nullopt;
  }
  Frame f{getLE32(h), uint8_t(h[4]), std::string(h + 9, len)};
  off_ += 9 + len;
  // The next header may already be here: check its length at once.
  if (end_ - off_ >= 9) refuse(getLE32(buf_.data() + off_ + 5));
  return f;
}

}  // namespace ovrin::mc
