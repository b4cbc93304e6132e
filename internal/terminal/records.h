// The encrypted records between the runner (the "machine") and the browser
// (the "viewer"): the key agreement, and sealing and opening one record per
// WebSocket message. A record's plaintext is one kind byte and its payload;
// the message is its AES-256-GCM sealing under the direction's key, with the
// nonce made of 4 zero bytes and the direction's message counter (64 bits,
// big-endian), which is never sent: each side counts every record, so a
// repeated, skipped, reordered or altered record does not open.
//
//   auto keys = DeriveKeys(machine, viewerPublic);
//   Sealer out(std::move(keys->machine)), in(std::move(keys->viewer));
//   for (auto& msg : out.SealAll(kOutput, bytes)) send(msg);
//   auto rec = in.Open(message);   // "a message was changed on its way"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/error.h"
#include "internal/base/function_ref.h"

namespace ovrin::terminal {

// Record kinds: terminal bytes, and a control message as JSON.
inline constexpr uint8_t kBytes = 0;
inline constexpr uint8_t kControl = 1;
// The most payload bytes in one record from the runner.
inline constexpr size_t kMaxRecord = 262144;

// The two directions' keys, agreed with the browser.
struct Keys {
  base::Aead viewer;   // opens records from the browser
  base::Aead machine;  // seals records to the browser
};

// The salt of the derivation: SHA-256 of "ovrin-terminal-1", the viewer's
// public key as received and the machine's (65 bytes).
std::string Salt(std::string_view viewerPublic, std::string_view machinePublic);
// P-256 agreement of the machine's key with the viewer's public key, then
// HKDF-SHA-256 with the salt and the infos "viewer" and "machine". Error
// "the key is not a P-256 point" for a viewer key that is not one.
base::Result<Keys> DeriveKeys(const base::P256& machine, std::string_view viewerPublic);

// "a message was changed on its way"
const base::Error& Changed();

struct Record {
  uint8_t kind = 0;
  std::string payload;
};

// One direction of the channel: its key and message counter (from 0).
// Not safe for concurrent use: the channel serialises each direction.
class Sealer {
 public:
  explicit Sealer(base::Aead aead) : aead_(std::move(aead)) {}
  // The nonce of the next record (and counts it).
  std::string NextNonce();
  // Seals kind and payload as one record.
  std::string Seal(uint8_t kind, std::string_view payload);
  // Seals kind and payload as records of at most kMaxRecord payload bytes
  // each (one record for an empty payload), each into out (whose memory is
  // kept from one record to the next) and handed to send in turn. Stops at
  // send's first error and returns it.
  base::Result<void> SealEach(uint8_t kind, std::string_view payload, std::string& out,
                              base::FunctionRef<base::Result<void>(std::string_view)> send);
  // As SealEach, collecting the records.
  std::vector<std::string> SealAll(uint8_t kind, std::string_view payload);
  // Opens one message: Changed() when it does not open under the next
  // counter or holds no kind byte. The counter moves on either way.
  base::Result<Record> Open(std::string_view message);
  uint64_t Next() const { return next_; }

 private:
  void sealInto(uint8_t kind, std::string_view payload, std::string& out);

  base::Aead aead_;
  uint64_t next_ = 0;
};

}  // namespace ovrin::terminal
