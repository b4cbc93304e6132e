// The check of a server address typed by the user. Plain http is allowed only
// to this machine itself, by one of its three usual loopback spellings, so a
// token never crosses a network in the clear.

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "internal/base/errtext.h"
#include "internal/base/text.h"
#include "internal/config/config.h"

namespace ovrin::config {

using base::Fail;
using base::Result;

namespace {

// The host without port or brackets, percent-escapes decoded.
std::string hostOf(const boost::urls::url_view& u) {
  return u.host_type() == boost::urls::host_type::name ? std::string(u.host_name()) : std::string(u.host_address());
}

// Whether u, read from text, names this machine by one of the three loopback
// spellings. Boost.URL 1.81 ends a name that begins like an IPv4 address after
// the address ("127.0.0.1.example.com" reads as 127.0.0.1), so the host counts
// as this machine only when the authority read is the whole one written.
bool isLoopback(const boost::urls::url_view& u, std::string_view text) {
  const std::string host = hostOf(u);
  std::string_view rest = text.substr(u.scheme().size() + 3);  // after "://"
  const bool whole = rest.substr(0, rest.find_first_of("/?#")) == u.encoded_authority();
  return whole && (host == "localhost" || host == "127.0.0.1" || host == "::1");
}

}  // namespace

bool NamesThisMachine(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  return parsed && parsed->has_authority() && isLoopback(*parsed, url);
}

Result<std::string> CheckServer(const std::string& text) {
  const std::string trimmed = base::TrimRight(text, "/");
  auto notAddress = [&] { return Fail(fmt::format("{} is not a web address", base::errtext::Quote(text))); };
  auto parsed = boost::urls::parse_uri(trimmed);
  if (!parsed || !parsed->has_authority()) return notAddress();
  boost::urls::url u(*parsed);
  if (hostOf(u).empty()) return notAddress();
  const bool local = isLoopback(u, trimmed);
  const std::string scheme = base::ToLowerASCII(u.scheme());
  if (!(scheme == "https" || (scheme == "http" && local))) {
    return Fail("the server address must start with https://");
  }
  u.set_scheme(scheme);
  return std::string(u.buffer());
}

}  // namespace ovrin::config
