// The parts of the HTTP client that need no transport: reason phrases,
// header lookup and escaping. They sit in the base library, so that code that
// speaks HTTP over its own socket (the credential helper) needs no libcurl.
#include <fmt/format.h>

#include "internal/base/http.h"
#include "internal/base/text.h"

namespace ovrin::base::http {

// Each phrase is a string literal, so the returned view stays valid for the life of the program. A
// code without a case, such as 299 or 599, gives an empty view instead of an error, so a caller
// can test for that and use another phrase.
std::string_view StatusText(int s) {
  switch (s) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// An empty reason leaves out the space as well: status 599 alone gives "599", while 502 with its
// phrase gives "502 Bad Gateway".
std::string Response::StatusLine() const {
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// Returns a copy of the first match in stored order. A header present with an empty value looks
// the same as an absent one; code that must tell them apart has to walk headers itself.
std::string Response::Header(std::string_view name) const {
  for (auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return "";
}

namespace {
// Works on bytes, not characters, so "é" (C3 A9) becomes "%C3%A9". The loop variable is unsigned
// because a negative char would give a wrong index into the hex table.
std::string escape(std::string_view s, bool query) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || c == '~';
    // "/" is not in this list: "a/b" becomes "a%2Fb" and stays one segment. In a query "&", "="
    // and "+" separate or stand for something, so there they are escaped.
    if (!query && (c == ':' || c == '@' || c == '&' || c == '=' || c == '+' || c == '$')) {
      keep = true;  // allowed in a path segment
    }
    if (keep) {
      out.push_back(char(c));
    } else if (query && c == ' ') {
      // No ambiguity arises, since a literal "+" in a query is written as "%2B".
      out.push_back('+');
    } else {
      out.push_back('%');
      // High half first, then low: "/" is 0x2F and gives "2" and "F".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}
}  // namespace

std::string QueryEscape(std::string_view s) { return escape(s, true); }
std::string PathEscape(std::string_view s) { return escape(s, false); }

}  // namespace ovrin::base::http
