// Texts built from outside input, kept free of secrets. Files, the service's
// answers, addresses and agents' output are outside input: a text made from
// them can carry a token, a printer's access code or a password. This module
// is the one place that puts such input into an error text, and the one list
// of the secrets this process knows:
//
//   errtext::KeepSecret(cfg.Token);                        // when a secret is learned
//   Fail(fmt::format("{} is not a web address", errtext::Quote(typed)));
//   Fail(path + " is not readable: " + errtext::JSON(e));  // position and kind, never the text
//   Fail(errtext::At(line, offset, "a number was expected"));
//
// Every text that leaves the process or the caller passes through Scrub:
// each Error's text, each log line, and the event and outcome texts the
// service client sends. Scrub masks every kept secret and the user
// information of every address ("https://user:password@host" becomes
// "https://***@host"). So a secret that a subsystem kept never shows, even in
// a text nobody expected to carry it; what Scrub cannot know (a secret inside
// a file that does not decode, a password in a tool's input) must never be
// quoted at all: report where and what kind of fault, not the content.
//
// All functions may be called from any thread.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace ovrin::base::errtext {

// What a masked secret shows as.
inline constexpr std::string_view kMask = "***";

// Values shorter than this are not kept: they would mask ordinary words, and
// no token or access code is that short.
inline constexpr size_t kMinSecret = 6;

// How many secrets are kept. Beyond it, the one kept least recently that no
// Hold holds is forgotten (a passing secret: a ticket used once, the token of
// a task long done), so that a peer handing out fresh secrets cannot grow the
// list without end. Keeping a value again renews it. A held secret is never
// forgotten: when every kept secret is held, the list grows past the limit
// (what is held is what is in use, and that is bounded).
inline constexpr size_t kMaxSecrets = 512;

// Marks value as a secret of this process: from now on Scrub masks it
// wherever it appears. Values shorter than kMinSecret are ignored.
void KeepSecret(std::string_view value);

// Keeps a secret (as KeepSecret) and holds it while the Hold lives: the
// configuration's tokens while they are the current ones, a client's token
// while the client lives. Copies hold it too.
class Hold {
 public:
  Hold() = default;
  explicit Hold(std::string_view value);
  Hold(const Hold& o);
  Hold(Hold&& o) noexcept;
  Hold& operator=(Hold o) noexcept;
  ~Hold();

 private:
  std::string value_;  // empty: holds nothing
};

// text with every kept secret (the longest first where they overlap) and the
// user information of every address ("scheme://…@") replaced by kMask (by
// as many "*" as it had characters when it had fewer). Never longer than
// text, so that a text within a size limit stays within it.
std::string Scrub(std::string_view text);

// Outside text for an error text: scrubbed, cut after limit bytes (on a
// character boundary; "..." follows the closing quote then) and quoted with
// Go's %q escapes, so that it holds no raw control character.
std::string Quote(std::string_view text, size_t limit = 200);

// "line L, column C: kind" for a fault at byte offset of input (lines and
// columns counted from 1, columns in bytes). The input itself is not shown.
std::string At(std::string_view input, size_t offset, std::string_view kind);

// The position and kind of a JSON library's failure, never the text it read:
// "line 3, column 14: invalid string: control character U+0001 (SOH) must be
// escaped to \u0001" or "number overflow". Other exceptions give their own
// message, scrubbed and cut.
std::string JSON(const std::exception& e);

}  // namespace ovrin::base::errtext
