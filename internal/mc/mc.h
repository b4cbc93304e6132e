// Client of the terminal host program, morva-core, which keeps the terminals
// in which a finished task can be continued (they keep running while no one
// is attached). The runner starts the program in its "connect" mode and talks
// to it over the child's standard input and output: one hello line, then
// length-prefixed frames carrying JSON-RPC on channel 0 and terminal data on
// the channels the program hands out.
//
// The terminal relay dials, starts and attaches terminals and pumps their
// data; task execution asks IsLive before it runs a task on a thread; the
// runner loop and the application call Stop to end every terminal.
//
//   auto core = mc::Find(store.Dir());
//   auto conn = core->Dial(ctx);
//   if (!(*conn)->Live(ctx, "thread-42").value_or(std::nullopt)) (*conn)->Run(ctx, "thread-42", dir, argv);
//   auto [att, status] = *(*conn)->Attach(ctx, "thread-42", 80, 24);
//   auto end = att.Follow(viewer);       // until the terminal ends or the connection goes
//   (*conn)->Close();
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"

namespace ovrin::mc {

// The largest frame payload either side sends: 16 MiB.
inline constexpr uint32_t kMaxFrame = 16u << 20;
// Frames of at least this many bytes are read straight into their payload.
inline constexpr size_t kDirectFrame = 64 * 1024;

// Error values the program reports by kind (its error's "data"."kind"),
// recognised with base::Is. Their text is that of the program's error,
// "morva-core: " and its message. Errors of other kinds carry no identity.
const base::Error& NotFound();  // "not_found": no such terminal
const base::Error& Finished();  // "finished": the terminal has ended

// A terminal's status as the program describes it; passed on unchanged.
struct Status {
  std::string State;  // "state"
  std::string Msg;    // "msg"
  bool operator==(const Status&) const = default;
};

// The program's description of a terminal.
struct Terminal {
  std::string Address;
  std::string Name;
  std::string State;  // the runner tests only for "live"
  std::optional<int64_t> ExitCode;
  std::optional<mc::Status> Status;
  bool operator==(const Terminal&) const = default;
};

// How a terminal ended.
struct End {
  std::string Reason;
  std::optional<int64_t> ExitCode;
  bool operator==(const End&) const = default;
};

// What receives an attached terminal's traffic (the relay's browser session).
// Both are called on the thread that runs Follow.
class Viewer {
 public:
  virtual ~Viewer() = default;
  // Terminal output; an error ends Follow with it.
  virtual base::Result<void> Output(std::string_view bytes) = 0;
  virtual void Status(const mc::Status& status) = 0;
};

// The waits and limits of a connection; the defaults are the product's.
struct Timings {
  base::Duration hello = std::chrono::seconds(10);  // for the hello's answer
  base::Duration call = std::chrono::seconds(30);   // for any reply
  base::Duration close = std::chrono::seconds(2);   // after closing the child's input, before SIGTERM
  base::Duration grace = std::chrono::seconds(2);   // after SIGTERM, before SIGKILL
  // Terminal output held for a viewer that is behind, in bytes (a single
  // frame larger than this is still taken, alone). While it is full the
  // program is read no further.
  size_t buffered = 4u << 20;
};

class Conn;

// A located program: its executable and the runner's configuration home.
struct Core {
  std::string binary;
  std::string home;
  // home joined with "terminal.sock".
  std::string Socket() const;
  // The program's environment: this process's without MC_ variables, with
  // MC_SESSION and MC_SOCKET derived from home.
  std::vector<std::string> Environment() const;
  // Starts "connect" and agrees on the protocol. While it runs, ending ctx
  // ends the child. Errors "morva-core did not start: %w" and "this version
  // of morva-core is not one the runner knows".
  base::Result<std::shared_ptr<Conn>> Dial(const base::Context& ctx, Timings t = {}) const;
};

// Finds the program beside the runner's executable (symbolic links
// resolved), in the application bundle's resources, on the search path or in
// ~/.local/bin. Error: "terminals need morva-core on this machine; see …".
base::Result<Core> Find(const std::string& home);
// As Find, with the runner's executable path given ("" when unknown).
base::Result<Core> FindFrom(const std::string& home, const std::string& self);

// An attachment to one terminal over a connection.
class Attached {
 public:
  // Passes the terminal's output and status to viewer, acknowledging every
  // data frame after the viewer took it, until the terminal ends: its end.
  // Errors: the viewer's, or "morva-core went away". One caller at a time.
  base::Result<End> Follow(Viewer& viewer) const;
  // Each sends one frame; the error is the write's. Any thread.
  base::Result<void> Resize(uint16_t cols, uint16_t rows) const;
  base::Result<void> Focus(bool focused) const;
  base::Result<void> Type(std::string_view input) const;

  uint32_t Channel() const { return channel_; }

 private:
  friend class Conn;
  std::shared_ptr<Conn> conn_;
  uint32_t channel_ = 0;
  uint32_t events_ = 0;
};

// One running "connect" child. Calls may come from several threads at once.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Ends the connection and the child (closing its input, then SIGTERM and
  // SIGKILL after their waits). Safe to call more than once, from any thread.
  void Close();

  // Starts a terminal running argv in cwd.
  base::Result<void> Run(const base::Context& ctx, const std::string& name, const std::string& cwd,
                         const std::vector<std::string>& argv);
  // The terminal when it exists and is "live"; nothing when it does not
  // exist or is in another state.
  base::Result<std::optional<Terminal>> Live(const base::Context& ctx, const std::string& name);
  // Subscribes to the terminal's events and attaches to it at cols x rows:
  // the attachment and the terminal's current status, if it has one.
  base::Result<std::pair<Attached, std::optional<Status>>> Attach(const base::Context& ctx, const std::string& name,
                                                                  uint16_t cols, uint16_t rows);

  struct State;

 private:
  friend struct Core;
  friend class Attached;
  explicit Conn(std::unique_ptr<State> st);
  std::unique_ptr<State> st_;
};

// Whether the terminal named name is live. Not live, without starting
// anything, when the program is not installed or its server is not running
// (no socket file).
base::Result<bool> IsLive(const base::Context& ctx, const std::string& home, const std::string& name);

// Asks a running terminal server to stop (ending every open terminal).
// Succeeds at once when the program is missing or no server runs.
base::Result<void> Stop(const std::string& home);

// The frame format, for the reader's tests and fuzzing: a 9-byte header
// (channel and length little-endian around the kind byte) and the payload.
struct Frame {
  uint32_t channel = 0;
  uint8_t kind = 0;
  std::string payload;
};
std::string EncodeFrame(uint32_t channel, uint8_t kind, std::string_view payload);
// Reads frames from a byte stream, refusing a length above kMaxFrame. The
// payload of a frame of at least `direct` bytes is read straight into the
// frame it is handed out as, not through the reader's buffer.
//
//   auto room = reader.Room(n);  // read at most room.size() bytes into room.data()
//   reader.Commit(got);
//   while (auto f = reader.Next()) ...
class FrameReader {
 public:
  explicit FrameReader(size_t direct = kDirectFrame) : direct_(direct) {}
  // Feeds bytes; returns false once the stream is refused (Error() says why).
  bool Feed(std::string_view bytes);
  // Where the next bytes of the stream go: room for at most n of them, or
  // fewer when a frame read in place ends sooner.
  std::span<char> Room(size_t n);
  // Takes the n bytes just put into Room; false once the stream is refused.
  bool Commit(size_t n);
  // The next complete frame, if any.
  std::optional<Frame> Next();
  const std::optional<base::Error>& Failure() const { return failure_; }
  // Takes back the payload of a frame handed out, whose memory a later frame
  // read in place then uses (a few are kept; the rest are let go).
  void Keep(std::string payload);

 private:
  bool refuse(uint32_t len);

  size_t direct_;
  std::vector<std::string> kept_;
  std::string buf_;  // bytes [off_, end_) are the stream's, not yet taken
  size_t off_ = 0, end_ = 0;
  std::optional<Frame> big_;  // a frame whose payload is being read in place
  size_t bigGot_ = 0;
  std::optional<base::Error> failure_;
};

}  // namespace ovrin::mc
