// The cryptography the runner needs, in one place over OpenSSL's EVP layer:
// SHA-256, P-256 key agreement, HKDF with SHA-256 (RFC 5869) and
// AES-256-GCM (random bytes are in random.h, which this header brings). Keys and plaintexts are byte strings
// (std::string); nothing here logs or puts key material into error texts.
//
//   auto mine = P256::Generate();
//   auto secret = mine->Agree(peerPublic);              // 32 bytes, or an error
//   auto key = Hkdf(*secret, salt, "machine", 32);
//   auto aead = Aead::New(*key);
//   std::string sealed;
//   aead->Seal(nonce, plaintext, sealed);               // ciphertext + 16-byte tag
//   if (!aead->Open(nonce, sealed, plain)) ... altered
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/random.h"

namespace ovrin::base {

// SHA-256 of bytes (32 raw bytes).
std::string Sha256(std::string_view bytes);

// HKDF with SHA-256: n bytes derived from the secret with salt and info.
// Fails only when OpenSSL does (or n is beyond what HKDF can give).
Result<std::string> Hkdf(std::string_view secret, std::string_view salt, std::string_view info, size_t n);

// A P-256 key pair of this side.
class P256 {
 public:
  // A fresh key pair from the system's random source.
  static Result<P256> Generate();
  P256(P256&&) noexcept;
  P256& operator=(P256&&) noexcept;
  ~P256();

  // The public key as an uncompressed point (65 bytes, 0x04 first).
  const std::string& Public() const { return public_; }
  // The 32-byte Diffie-Hellman result with the peer's public key, which must
  // be an uncompressed point on the curve. Error "the key is not a P-256 point".
  Result<std::string> Agree(std::string_view peerPublic) const;

  struct Key;

 private:
  P256(std::unique_ptr<Key> key, std::string pub);
  std::unique_ptr<Key> key_;
  std::string public_;
};

// AES-256-GCM with 12-byte nonces, 16-byte tags and no associated data. One
// instance is used by one thread at a time (it keeps its cipher contexts).
class Aead {
 public:
  static constexpr size_t kNonce = 12;
  static constexpr size_t kTag = 16;

  // key: 32 bytes. Error "an AES-256 key has 32 bytes".
  static Result<Aead> New(std::string_view key);
  Aead(Aead&&) noexcept;
  Aead& operator=(Aead&&) noexcept;
  ~Aead();

  // Appends the ciphertext of plain and its tag to out. False only when
  // OpenSSL fails (out is then left as it was).
  bool Seal(std::string_view nonce, std::string_view plain, std::string& out);
  // As Seal, of head and then plain as one plaintext, without joining them.
  bool Seal(std::string_view nonce, std::string_view head, std::string_view plain, std::string& out);
  // As the above, writing to dst, which has room for head, plain and the tag.
  bool SealTo(std::string_view nonce, std::string_view head, std::string_view plain, char* dst);
  // Opens sealed (ciphertext and tag) into plain (replacing its content).
  // False when the tag does not match (altered, wrong key or nonce) or sealed
  // is shorter than a tag.
  bool Open(std::string_view nonce, std::string_view sealed, std::string& plain);
  // As Open, with the plaintext's first byte in *first and the rest in
  // plain; also false when the plaintext is empty.
  bool Open(std::string_view nonce, std::string_view sealed, uint8_t* first, std::string& plain);

  struct State;

 private:
  explicit Aead(std::unique_ptr<State> st);
  std::unique_ptr<State> st_;
};

}  // namespace ovrin::base
