// config.json as the runner reads it, and server addresses as the user types
// them. A file that decodes must survive writing and reading back unchanged;
// an address that passes the check and that libcurl can read must be one
// libcurl sends the same way: plain http only to this machine.
#include "internal/config/config.h"

#include <memory>

#include <curl/curl.h>

#include "fuzz/support.h"

namespace {

using namespace ovrin;

// The scheme and host of an address as libcurl reads it, or nothing.
std::optional<std::pair<std::string, std::string>> curlView(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart what) -> std::optional<std::string> {
    char* v = nullptr;
    if (curl_url_get(u.get(), what, &v, 0) != CURLUE_OK) return std::nullopt;
    std::string s(v);
    curl_free(v);
    return s;
  };
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  return std::pair{*scheme, *host};
}

void checkServer(const std::string& typed) {
  auto addr = config::CheckServer(typed);
  if (!addr) {
    OVRIN_CHECK(!addr.error().Text().empty(), "an empty error for {}", fuzz::Show(typed));
    return;
  }
  auto again = config::CheckServer(*addr);
  OVRIN_CHECK(again && *again == *addr, "the standard form {} does not check as itself (from {})", fuzz::Show(*addr),
              fuzz::Show(typed));
  // An address libcurl refuses only fails to connect; one it reads must go
  // where the check thought.
  auto seen = curlView(*addr);
  if (!seen) return;
  auto& [scheme, host] = *seen;
  OVRIN_CHECK(
      scheme == "https" || (scheme == "http" && (host == "localhost" || host == "127.0.0.1" || host == "[::1]")),
      "{} is sent by libcurl as {} to {}", fuzz::Show(*addr), scheme, fuzz::Show(host));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::Text(data, size);
  if (auto cfg = config::Decode(in)) {
    auto text = config::Encode(*cfg);
    OVRIN_CHECK(text, "a decoded configuration cannot be written: {}", text.error().Text());
    auto back = config::Decode(*text);
    OVRIN_CHECK(back, "the written configuration cannot be read: {}\n{}", back.error().Text(), fuzz::Show(*text));
    OVRIN_CHECK(*back == *cfg, "the configuration changed on the way through the file:\n{}", fuzz::Show(*text));
    auto twice = config::Encode(*back);
    OVRIN_CHECK(twice && *twice == *text, "writing is not stable:\n{}", fuzz::Show(*text));
  } else {
    OVRIN_CHECK(!cfg.error().Text().empty(), "an unreadable file gives an empty error");
    // The file's text is never quoted: the seeds carry a marked token.
    OVRIN_CHECK(cfg.error().Text().find("SECRET") == std::string::npos, "the error quotes the file: {}",
                fuzz::Show(cfg.error().Text()));
  }
  if (size <= 4096) checkServer(std::string(in));
  return 0;
}
