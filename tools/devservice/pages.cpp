// The web pages of a local trial: the pairing page the runner opens
// ("/pair?code=…"), the task list ("/app/tasks") and one task's page
// ("/app/tasks/ID"). They are plain files of web/, served from memory; their
// scripts do everything through the control API, so the pages hold no state
// of their own and no outside text ever reaches their markup.
#include <memory>
#include <vector>

#include <re2/re2.h>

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
};

// Where the pages' scripts, styles and pictures are served from.
constexpr std::string_view kStatic = "/app/static/";

// Nothing but this service's own scripts, styles, pictures and requests; no
// inline script or style, no frames, no forms sent elsewhere.
constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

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

Answer serveAsset(const Asset& a) {
  Answer r{200, std::string(a.bytes), contentType(a.name)};
  r.headers = {{"Content-Security-Policy", kPagePolicy},
               {"X-Content-Type-Options", "nosniff"},
               {"Referrer-Policy", "no-referrer"},
               {"Cache-Control", "no-cache"}};
  return r;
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
