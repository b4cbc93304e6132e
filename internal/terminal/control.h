// The control messages of a terminal session (kind-1 records), in both
// directions, and the session's channel: one stream socket with a sealer
// per direction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/terminal/records.h"
#include "internal/terminal/ws.h"

namespace ovrin::terminal {

struct Control {
  std::string Type;
  uint16_t Cols = 0;
  uint16_t Rows = 0;
  bool Focused = false;
  std::string State;
  std::string Message;
  std::optional<int64_t> ExitCode;
  bool operator==(const Control&) const = default;
};

// JSON with "type" always and the other keys only when set.
std::string EncodeControl(const Control& c);
// Nothing when the text is not an object with fields of the right types.
std::optional<Control> DecodeControl(std::string_view text);

// The session's stream socket with its two directions. One reader; writers
// from any thread, serialised so that the counter follows the send order.
class Channel {
 public:
  Channel(ws::Socket& conn, Keys keys, base::Duration writeLimit)
      : conn_(conn), in_(std::move(keys.viewer)), out_(std::move(keys.machine)), writeLimit_(writeLimit) {}
  // Reads and opens the next record from the browser.
  base::Result<Record> Read(const base::Context& ctx,
                            base::Clock::time_point deadline = base::Clock::time_point::max());
  // Sends payload as records of kind, within the write limit.
  base::Result<void> Write(uint8_t kind, std::string_view payload);
  // Sends a control message; failures are the reader's to notice.
  void Say(const Control& c);

 private:
  ws::Socket& conn_;
  Sealer in_;
  base::Mutex mu_;  // held over a record's send, so that records leave in their counter's order
  Sealer out_ OVRIN_GUARDED_BY(mu_);
  std::string sealed_ OVRIN_GUARDED_BY(mu_);  // the record being sent, its memory kept for the next
  base::Duration writeLimit_;
};

}  // namespace ovrin::terminal
