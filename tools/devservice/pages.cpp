// The web pages of a local trial: the pairing page the runner opens
// ("/pair?code=…"), the task list ("/app/tasks"), one task's page
// ("/app/tasks/ID") and its terminal ("/app/tasks/ID/terminal"). They are
// plain files of web/, served from memory; their scripts do everything
// through the control API (the terminal through the relay too), so the pages
// hold no state of their own and no outside text ever reaches their markup.
// The terminal's emulator, xterm.js, is served from its npm install
// (scripts/setup puts it in the npm cache), never fetched from elsewhere.
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base/crypto.h"
#include "internal/base/fs.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"
#include "tools/devservice/assets.h"
#include "tools/devservice/impl.h"

namespace ovrin::devservice {

namespace {

// Which page answers which path. A new page is one more line here and its
// files in web/.
struct PageRoute {
  const char* pattern;  // RE2, matched against the whole path
  const char* asset;    // the HTML file of web/
};
constexpr PageRoute kPages[] = {
    {"/pair", "pair.html"},
    {"/app/tasks", "tasks.html"},
    {"/app/tasks/\\d+", "task.html"},
    {"/app/tasks/\\d+/terminal", "terminal.html"},
};

// Where the pages' scripts, styles and pictures are served from.
constexpr std::string_view kStatic = "/app/static/";

// Nothing but this service's own scripts, styles, pictures and requests; no
// inline script or style, no frames, no forms sent elsewhere.
constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

// The terminal page's policy: the same, except that the style elements
// xterm.js makes itself come in with the page's nonce.
std::string terminalPolicy(std::string_view nonce) {
  return fmt::format(
      "default-src 'none'; script-src 'self'; style-src 'self' 'nonce-{}'; img-src 'self'; connect-src 'self'; "
      "form-action 'self'; base-uri 'none'; frame-ancestors 'none'",
      nonce);
}

// Where "/app/static/xterm/NAME" comes from in the npm install of
// tools/viewer: a fixed list, so no path is made from the request.
constexpr std::pair<std::string_view, std::string_view> kXterm[] = {
    {"xterm.mjs", "@xterm/xterm/lib/xterm.mjs"},
    {"xterm.css", "@xterm/xterm/css/xterm.css"},
    {"addon-fit.mjs", "@xterm/addon-fit/lib/addon-fit.mjs"},
};

std::string xtermModules() {
  std::string cache = base::proc::Getenv("OVRIN_NPM_CACHE");
  if (cache.empty()) cache = base::proc::Getenv("HOME") + "/.cache/ovrin-npm";
  return cache + "/viewer/node_modules/";
}

const Asset* asset(std::string_view name) {
  for (const Asset& a : Assets())
    if (a.name == name) return &a;
  return nullptr;
}

std::string contentType(std::string_view name) {
  auto ends = [&](std::string_view ext) { return base::EndsWith(name, ext); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  return "application/octet-stream";
}

Answer serveBytes(std::string name, std::string bytes, std::string policy = kPagePolicy) {
  Answer r{200, std::move(bytes), contentType(name)};
  r.headers = {{"Content-Security-Policy", std::move(policy)},
               {"X-Content-Type-Options", "nosniff"},
               {"Referrer-Policy", "no-referrer"},
               {"Cache-Control", "no-cache"}};
  return r;
}

Answer serveAsset(const Asset& a) {
  if (a.name != "terminal.html") return serveBytes(std::string(a.name), std::string(a.bytes));
  // A fresh nonce each time the page is served.
  std::string nonce = base::EncodeBase64(base::RandomBytes(16), base::Base64::Std);
  std::string page(a.bytes);
  if (size_t at = page.find("@STYLE_NONCE@"); at != std::string::npos) page.replace(at, 13, nonce);
  return serveBytes(std::string(a.name), std::move(page), terminalPolicy(nonce));
}

Answer notFound() {
  Answer r{404, "not found\n", "text/plain; charset=utf-8"};
  r.headers = {{"X-Content-Type-Options", "nosniff"}};
  return r;
}

}  // namespace

Answer Service::Impl::pageLocked(const Incoming& in) {
  if (in.method != "GET") {
    Answer r = Message(405, in.method + " is not allowed here");
    r.headers.emplace_back("Allow", "GET");
    return r;
  }
  if (in.path == "/") return Answer{303, "", "text/plain", {{"Location", "/app/tasks"}}};
  if (base::StartsWith(in.path, kStatic)) {
    std::string_view name = std::string_view(in.path).substr(kStatic.size());
    if (base::StartsWith(name, "xterm/")) {
      for (auto& [file, from] : kXterm) {
        if (name.substr(6) != file) continue;
        auto bytes = base::fs::ReadFile(xtermModules() + std::string(from));
        if (!bytes) {
          Answer r = Message(404, "the terminal emulator is not installed; run scripts/setup");
          r.headers = {{"X-Content-Type-Options", "nosniff"}};
          return r;
        }
        return serveBytes(std::string(file), std::move(*bytes));
      }
      return notFound();
    }
    const Asset* a = name.find('/') == std::string_view::npos ? asset(name) : nullptr;
    if (!a || base::EndsWith(name, ".html")) return notFound();
    return serveAsset(*a);
  }
  static const auto patterns = [] {
    std::vector<std::unique_ptr<RE2>> all;
    for (const PageRoute& p : kPages) all.push_back(std::make_unique<RE2>(p.pattern));
    return all;
  }();
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (!RE2::FullMatch(in.path, *patterns[i])) continue;
    if (const Asset* a = asset(kPages[i].asset)) return serveAsset(*a);
  }
  return notFound();
}

}  // namespace ovrin::devservice
