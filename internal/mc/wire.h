// What the parts of the terminal host's client share: the frames' numbers
// in little-endian order, and the size up to which a payload handed back is
// kept to read into again.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovrin::mc {

// Payloads handed back for the reader to read into again are kept up to this
// size: larger ones are rare, and four of them would hold a lot of memory.
inline constexpr size_t kKeptPayload = 1u << 20;

inline void putLE32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = char((v >> (8 * i)) & 0xFF);
}
inline uint32_t getLE32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(p[i])) << (8 * i);
  return v;
}

}  // namespace ovrin::mc
