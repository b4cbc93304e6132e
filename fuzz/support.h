// What the fuzz targets share: a property check that ends the run with a
// message (libFuzzer then saves the input) and the input as text.
//
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
//     std::string_view in = ovrin::fuzz::Text(data, size);
//     OVRIN_CHECK(out.size() <= limit, "{} bytes for a limit of {}", out.size(), limit);
//     return 0;
//   }
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ovrin::fuzz {

[[noreturn]] inline void Failed(const char* file, int line, const char* what, const std::string& detail) {
  std::fprintf(stderr, "\n%s:%d: property violated: %s\n  %s\n", file, line, what, detail.c_str());
  std::fflush(stderr);
  std::abort();
}

inline std::string_view Text(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// A short printable form of bytes for failure messages.
inline std::string Show(std::string_view s, size_t max = 200) {
  std::string out;
  for (unsigned char c : s.substr(0, max)) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(char(c));
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  if (s.size() > max) out += fmt::format("...({} bytes)", s.size());
  return out;
}

}  // namespace ovrin::fuzz

#define OVRIN_CHECK(cond, ...)                                                               \
  do {                                                                                       \
    if (!(cond)) ::ovrin::fuzz::Failed(__FILE__, __LINE__, #cond, fmt::format(__VA_ARGS__)); \
  } while (0)
