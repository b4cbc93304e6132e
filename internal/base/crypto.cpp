/*
 * Wraps OpenSSL 3 for hashing, key derivation, P-256 key agreement and AES-256-GCM. Agree combines
 * the private key held by a P256 with a peer's public point into a 32-byte secret, Hkdf derives
 * key material of a chosen length from a secret, and an Aead takes a 32-byte key. An Aead keeps
 * one cipher context per direction, keyed once and changed by each message, so calls in the same
 * direction must not overlap. The caller supplies the nonces and must not seal two messages with
 * the same one under one key.
 */
#include "internal/base/crypto.h"

#include <algorithm>
#include <cstdint>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

namespace ovrin::base {

namespace {

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// An uncompressed point is the byte 0x04 followed by X and Y of 32 bytes each: 1 + 32 + 32 = 65.
constexpr size_t kPoint = 65;
// Not const, because the OSSL_PARAM constructor for strings takes a plain char pointer.
char kGroup[] = "P-256";

const Error& notAPoint() {
  static const Error e("the key is not a P-256 point");
  return e;
}

// The peer's public key, when it is an uncompressed point on P-256.
PkeyPtr publicKey(std::string_view point) {
  // The size is tested first, so point[0] is not read from an empty view. The 33-byte compressed
  // form is refused here too.
  if (point.size() != kPoint || point[0] != 0x04) return nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, kGroup, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(point.data()), point.size()),
      OSSL_PARAM_construct_end(),
  };
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return nullptr;
  }
  PkeyPtr key(raw);
  // Decoding already refuses points off the curve; the check also refuses
  // the point at infinity and keys of the wrong order.
  PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

}  // namespace

// Returns the 32 raw digest bytes, not hex text.
std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

Result<std::string> Hkdf(std::string_view secret, std::string_view salt, std::string_view info, size_t n) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return Fail("HKDF is not available");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so ours can be released at once, also
  // when making the context failed.
  EVP_KDF_free(kdf);
  if (!ctx) return Fail("HKDF is not available");
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  // n must be from 1 to 8160: HKDF yields at most 255 blocks of the 32-byte SHA-256 output.
  // Outside that range the derivation fails and the caller gets the error below.
  std::string out(n, '\0');
  int ok = EVP_KDF_derive(ctx, bytes(out), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return Fail("HKDF failed");
  return out;
}

// The type is completed before the defaulted move operations and destructor below, because
// unique_ptr needs the full type to delete a Key.
struct P256::Key {
  PkeyPtr pkey;
};

P256::P256(std::unique_ptr<Key> key, std::string pub) : key_(std::move(key)), public_(std::move(pub)) {}
P256::P256(P256&&) noexcept = default;
P256& P256::operator=(P256&&) noexcept = default;
P256::~P256() = default;

Result<P256> P256::Generate() {
  PkeyPtr pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kGroup));
  if (!pkey) return Fail("a P-256 key could not be made");
  // The public point is exported once here and kept beside the key. The check on length and first
  // byte makes sure it has the same form that publicKey accepts from a peer.
  std::string pub(kPoint, '\0');
  size_t len = 0;
  // OpenSSL 3 gives EC public keys uncompressed unless told otherwise.
  if (EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, bytes(pub), pub.size(), &len) != 1 ||
      len != kPoint || pub[0] != 0x04) {
    return Fail("a P-256 key could not be made");
  }
  return P256(std::make_unique<Key>(Key{std::move(pkey)}), std::move(pub));
}

// The peer's point is fully checked before the private key is used with it. A malformed point and
// a failure to set up the derivation give the same error.
Result<std::string> P256::Agree(std::string_view peerPublic) const {
  PkeyPtr peer = publicKey(peerPublic);
  if (!peer) return Fail(notAPoint());
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_->pkey.get(), nullptr));
  // The first derive call has no buffer and only asks for the size; the second one writes the
  // secret.
  size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    return Fail(notAPoint());
  }
  std::string secret(len, '\0');
  // The 32 bytes are the X coordinate of the shared point, unhashed. They are not uniformly
  // random, so they belong through a KDF such as Hkdf before serving as a key.
  if (EVP_PKEY_derive(ctx.get(), bytes(secret), &len) != 1 || len != 32) return Fail("the P-256 agreement failed");
  secret.resize(len);
  return secret;
}

// Separate contexts let Seal and Open alternate on one Aead without disturbing each other's nonce
// and running state.
struct Aead::State {
  CipherCtxPtr seal, open;
};

Aead::Aead(std::unique_ptr<State> st) : st_(std::move(st)) {}
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;
Aead::~Aead() = default;

Result<Aead> Aead::New(std::string_view key) {
  if (key.size() != 32) return Fail("an AES-256 key has 32 bytes");
  auto st = std::make_unique<State>();
  st->seal.reset(EVP_CIPHER_CTX_new());
  st->open.reset(EVP_CIPHER_CTX_new());
  // The key schedule is set up once; each message only sets its nonce.
  if (!st->seal || !st->open ||
      EVP_EncryptInit_ex(st->seal.get(), EVP_aes_256_gcm(), nullptr, bytes(key), nullptr) != 1 ||
      EVP_DecryptInit_ex(st->open.get(), EVP_aes_256_gcm(), nullptr, bytes(key), nullptr) != 1) {
    return Fail("AES-256-GCM is not available");
  }
  return Aead(std::move(st));
}

bool Aead::Seal(std::string_view nonce, std::string_view plain, std::string& out) {
  return Seal(nonce, {}, plain, out);
}

// Appends to out: 10 bytes already there, a head of 1 and a plain of 100 make 111 + kTag bytes. On
// failure out gets its old length back. Neither head nor plain may point into out, since the
// resize can move its storage.
bool Aead::Seal(std::string_view nonce, std::string_view head, std::string_view plain, std::string& out) {
  if (head.size() + plain.size() > size_t(INT32_MAX)) return false;
  size_t start = out.size();
  out.resize(start + head.size() + plain.size() + kTag);
  if (!SealTo(nonce, head, plain, out.data() + start)) {
    out.resize(start);
    return false;
  }
  return true;
}

// Encrypts head and plain as one message, with the tag right behind it; head is encrypted like the
// rest, not sent as clear associated data. out needs room for both plus kTag bytes and may be
// partly written when the result is false. The size limit exists because OpenSSL takes lengths as
// int.
bool Aead::SealTo(std::string_view nonce, std::string_view head, std::string_view plain, char* out) {
  size_t n = head.size() + plain.size();
  if (nonce.size() != kNonce || n > size_t(INT32_MAX)) return false;
  EVP_CIPHER_CTX* c = st_->seal.get();
  auto* dst = reinterpret_cast<unsigned char*>(out);
  int len = 0, len2 = 0, fin = 0;
  return EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, bytes(nonce)) == 1 &&
         (head.empty() || EVP_EncryptUpdate(c, dst, &len, bytes(head), int(head.size())) == 1) &&
         (plain.empty() || EVP_EncryptUpdate(c, dst + len, &len2, bytes(plain), int(plain.size())) == 1) &&
         EVP_EncryptFinal_ex(c, dst + len + len2, &fin) == 1 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, int(kTag), dst + n) == 1;
}

bool Aead::Open(std::string_view nonce, std::string_view sealed, std::string& plain) {
  return Open(nonce, sealed, nullptr, plain);
}

// With first set, the message's first byte goes to *first and the rest to plain, so 101 sealed
// bytes plus the tag leave 100 in plain. An empty message is then refused. sealed must not point
// into plain, which is cleared at the start. *first is written before the tag is checked, so it
// counts only when the result is true.
bool Aead::Open(std::string_view nonce, std::string_view sealed, uint8_t* first, std::string& plain) {
  plain.clear();
  if (nonce.size() != kNonce || sealed.size() < kTag || sealed.size() > size_t(INT32_MAX)) return false;
  size_t n = sealed.size() - kTag;
  if (first && n == 0) return false;
  EVP_CIPHER_CTX* c = st_->open.get();
  size_t lead = first ? 1 : 0;
  plain.resize(n - lead);
  int len = 0, len2 = 0, fin = 0;
  unsigned char tag[kTag];
  // Copied because the control call takes a non-const pointer.
  std::copy_n(bytes(sealed) + n, kTag, tag);
  // The tag has to be set before the final call, which is the step that verifies it. An empty
  // message skips the updates but still has its tag checked. On failure the bytes already
  // decrypted are dropped from plain.
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, bytes(nonce)) != 1 ||
      (first && EVP_DecryptUpdate(c, first, &len, bytes(sealed), 1) != 1) ||
      (n > lead && EVP_DecryptUpdate(c, bytes(plain), &len2, bytes(sealed) + lead, int(n - lead)) != 1) ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, int(kTag), tag) != 1 ||
      EVP_DecryptFinal_ex(c, bytes(plain) + len2, &fin) != 1) {
    plain.clear();
    return false;
  }
  return true;
}

}  // namespace ovrin::base
