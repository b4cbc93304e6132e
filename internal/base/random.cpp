/*
 * Fills strings with bytes from getentropy and turns such bytes into lowercase names.
 */
#include "internal/base/random.h"

#include <unistd.h>
#if defined(__APPLE__)
#include <sys/random.h>
#endif

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace ovrin::base {

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  // getentropy (POSIX; glibc and macOS) gives at most 256 bytes a call.
  for (size_t done = 0; done < n;) {
    // 300 bytes take two calls, of 256 and then 44.
    size_t step = std::min<size_t>(n - done, 256);
    if (::getentropy(out.data() + done, step) != 0) throw std::runtime_error("no random bytes");
    done += step;
  }
  return out;
}

std::string RandomName(size_t n) {
  static constexpr std::string_view chars = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string raw = RandomBytes(n);
  std::string out;
  out.reserve(n);
  // The remainder picks the character: byte 38 gives 38 % 36 = 2, which is "c".
  for (unsigned char c : raw) out.push_back(chars[c % chars.size()]);
  return out;
}

}  // namespace ovrin::base
