/*
 * Provides hashing, random bytes, key derivation, P-256 agreement and AES-256-GCM through a
 * libcrypto opened at run time. OpenSSL functions are called through the table from ssl(), which
 * is filled on first use and only read afterwards. On the usual path Generate makes a key pair,
 * Agree turns a peer's point into a 32-byte secret, Hkdf derives a key from it and Aead::New
 * prepares two cipher contexts with that key. Those contexts change with each message, while a
 * P256 key stays as it was made. Most failures come back as an error or false, but a library that
 * cannot be loaded ends the process.
 */
#include "internal/base/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <type_traits>

#include "internal/base/log.h"
#include "internal/base/platform.h"

namespace ovrin::base {

namespace {

// libcrypto is loaded on first use rather than linked, as libcurl is: the
// dynamic loader's binding of its thousands of symbols and relocations
// would cost every start of the program about half a millisecond, and the
// helper roles that git and the agents start for each request mostly never
// need it. The headers still give the types and constants.
struct Crypto {
  // Each member bears the exact name of its OpenSSL function, which gives it the header's type and
  // lets OVRIN_FIND look it up. A new function needs a member here and a line in ssl(); without
  // the latter it stays null and crashes when called.
  decltype(&::EVP_PKEY_free) EVP_PKEY_free = nullptr;
  decltype(&::EVP_PKEY_CTX_free) EVP_PKEY_CTX_free = nullptr;
  decltype(&::EVP_CIPHER_CTX_free) EVP_CIPHER_CTX_free = nullptr;
  decltype(&::OSSL_PARAM_construct_utf8_string) OSSL_PARAM_construct_utf8_string = nullptr;
  decltype(&::OSSL_PARAM_construct_octet_string) OSSL_PARAM_construct_octet_string = nullptr;
  decltype(&::OSSL_PARAM_construct_end) OSSL_PARAM_construct_end = nullptr;
  decltype(&::EVP_PKEY_CTX_new_from_name) EVP_PKEY_CTX_new_from_name = nullptr;
  decltype(&::EVP_PKEY_fromdata_init) EVP_PKEY_fromdata_init = nullptr;
  decltype(&::EVP_PKEY_fromdata) EVP_PKEY_fromdata = nullptr;
  decltype(&::EVP_PKEY_CTX_new_from_pkey) EVP_PKEY_CTX_new_from_pkey = nullptr;
  decltype(&::EVP_PKEY_public_check) EVP_PKEY_public_check = nullptr;
  decltype(&::EVP_Digest) EVP_Digest = nullptr;
  decltype(&::EVP_sha256) EVP_sha256 = nullptr;
  decltype(&::RAND_bytes) RAND_bytes = nullptr;
  decltype(&::EVP_KDF_fetch) EVP_KDF_fetch = nullptr;
  decltype(&::EVP_KDF_CTX_new) EVP_KDF_CTX_new = nullptr;
  decltype(&::EVP_KDF_free) EVP_KDF_free = nullptr;
  decltype(&::EVP_KDF_derive) EVP_KDF_derive = nullptr;
  decltype(&::EVP_KDF_CTX_free) EVP_KDF_CTX_free = nullptr;
  decltype(&::EVP_PKEY_Q_keygen) EVP_PKEY_Q_keygen = nullptr;
  decltype(&::EVP_PKEY_get_octet_string_param) EVP_PKEY_get_octet_string_param = nullptr;
  decltype(&::EVP_PKEY_derive_init) EVP_PKEY_derive_init = nullptr;
  decltype(&::EVP_PKEY_derive_set_peer) EVP_PKEY_derive_set_peer = nullptr;
  decltype(&::EVP_PKEY_derive) EVP_PKEY_derive = nullptr;
  decltype(&::EVP_CIPHER_CTX_new) EVP_CIPHER_CTX_new = nullptr;
  decltype(&::EVP_EncryptInit_ex) EVP_EncryptInit_ex = nullptr;
  decltype(&::EVP_DecryptInit_ex) EVP_DecryptInit_ex = nullptr;
  decltype(&::EVP_aes_256_gcm) EVP_aes_256_gcm = nullptr;
  decltype(&::EVP_EncryptUpdate) EVP_EncryptUpdate = nullptr;
  decltype(&::EVP_EncryptFinal_ex) EVP_EncryptFinal_ex = nullptr;
  decltype(&::EVP_CIPHER_CTX_ctrl) EVP_CIPHER_CTX_ctrl = nullptr;
  decltype(&::EVP_DecryptUpdate) EVP_DecryptUpdate = nullptr;
  decltype(&::EVP_DecryptFinal_ex) EVP_DecryptFinal_ex = nullptr;
};

// Loads libcrypto once per process; it stays loaded. Without it nothing here
// can work, as the program could not have started when it was linked: the
// process ends with a log line saying why.
const Crypto& ssl() {
  // A function-local static is initialised once even when several threads arrive together; the
  // others wait until the table is complete.
  static const Crypto c = [] {
    Crypto loaded;
    // RTLD_LOCAL keeps the library's symbols out of the lookup for other libraries. The handle is
    // never closed, since the table points into the library.
    void* lib = ::dlopen(platform::LibcryptoName(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      Logf("libcrypto could not be loaded: {}", why ? why : platform::LibcryptoName());
      std::abort();
    }
    auto find = [&](auto& fn, const char* name) {
      // The cast takes its type from the member passed in, so one lambda serves every signature.
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
      if (fn == nullptr) {
        Logf("libcrypto could not be loaded: it has no {}", name);
        std::abort();
      }
    };
// OVRIN_FIND(RAND_bytes) becomes find(loaded.RAND_bytes, "RAND_bytes"), so the member and the
// looked-up name cannot drift apart.
#define OVRIN_FIND(fn) find(loaded.fn, #fn)
    OVRIN_FIND(EVP_PKEY_free);
    OVRIN_FIND(EVP_PKEY_CTX_free);
    OVRIN_FIND(EVP_CIPHER_CTX_free);
    OVRIN_FIND(OSSL_PARAM_construct_utf8_string);
    OVRIN_FIND(OSSL_PARAM_construct_octet_string);
    OVRIN_FIND(OSSL_PARAM_construct_end);
    OVRIN_FIND(EVP_PKEY_CTX_new_from_name);
    OVRIN_FIND(EVP_PKEY_fromdata_init);
    OVRIN_FIND(EVP_PKEY_fromdata);
    OVRIN_FIND(EVP_PKEY_CTX_new_from_pkey);
    OVRIN_FIND(EVP_PKEY_public_check);
    OVRIN_FIND(EVP_Digest);
    OVRIN_FIND(EVP_sha256);
    OVRIN_FIND(RAND_bytes);
    OVRIN_FIND(EVP_KDF_fetch);
    OVRIN_FIND(EVP_KDF_CTX_new);
    OVRIN_FIND(EVP_KDF_free);
    OVRIN_FIND(EVP_KDF_derive);
    OVRIN_FIND(EVP_KDF_CTX_free);
    OVRIN_FIND(EVP_PKEY_Q_keygen);
    OVRIN_FIND(EVP_PKEY_get_octet_string_param);
    OVRIN_FIND(EVP_PKEY_derive_init);
    OVRIN_FIND(EVP_PKEY_derive_set_peer);
    OVRIN_FIND(EVP_PKEY_derive);
    OVRIN_FIND(EVP_CIPHER_CTX_new);
    OVRIN_FIND(EVP_EncryptInit_ex);
    OVRIN_FIND(EVP_DecryptInit_ex);
    OVRIN_FIND(EVP_aes_256_gcm);
    OVRIN_FIND(EVP_EncryptUpdate);
    OVRIN_FIND(EVP_EncryptFinal_ex);
    OVRIN_FIND(EVP_CIPHER_CTX_ctrl);
    OVRIN_FIND(EVP_DecryptUpdate);
    OVRIN_FIND(EVP_DecryptFinal_ex);
#undef OVRIN_FIND
    return loaded;
  }();
  return c;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// The deleters go through ssl() because the free functions are not linked. unique_ptr does not
// call them for null, so a failed constructor call needs no special care.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { ssl().EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { ssl().EVP_PKEY_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { ssl().EVP_CIPHER_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// One format byte and two 32-byte coordinates: 1 + 32 + 32 = 65.
constexpr size_t kPoint = 65;
// A mutable array, as OSSL_PARAM_construct_utf8_string takes a char*.
char kGroup[] = "P-256";

const Error& notAPoint() {
  static const Error e("the key is not a P-256 point");
  return e;
}

// The peer's public key, when it is an uncompressed point on P-256.
PkeyPtr publicKey(std::string_view point) {
  // The size is tested first, so an empty view is never indexed. A compressed point, 33 bytes
  // long, is refused here too.
  if (point.size() != kPoint || point[0] != 0x04) return nullptr;
  // The parameters point at the caller's bytes without copying them, so point must stay valid
  // until EVP_PKEY_fromdata has read it. A length of 0 for the group name means that OpenSSL
  // measures the string itself.
  OSSL_PARAM params[] = {
      ssl().OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, kGroup, 0),
      ssl().OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(point.data()), point.size()),
      ssl().OSSL_PARAM_construct_end(),
  };
  PkeyCtxPtr ctx(ssl().EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || ssl().EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      ssl().EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return nullptr;
  }
  // Owned from here on, so the early return below frees the key.
  PkeyPtr key(raw);
  // Decoding already refuses points off the curve; the check also refuses
  // the point at infinity and keys of the wrong order.
  PkeyCtxPtr check(ssl().EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || ssl().EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

}  // namespace

std::string Sha256(std::string_view data) {
  // Sized for the largest digest OpenSSL has; len then cuts the result to SHA-256's 32 bytes.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ssl().EVP_Digest(data.data(), data.size(), md, &len, ssl().EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && ssl().RAND_bytes(bytes(out), int(n)) != 1) {
    throw std::runtime_error("no random bytes");  // the system's source failing is not recoverable
  }
  return out;
}

std::string RandomName(size_t n) {
  static constexpr std::string_view chars = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string raw = RandomBytes(n);
  std::string out;
  out.reserve(n);
  // Each random byte picks one of 36 characters: 40 % 36 = 4 gives 'e'.
  for (unsigned char c : raw) out.push_back(chars[c % chars.size()]);
  return out;
}

Result<std::string> Hkdf(std::string_view secret, std::string_view salt, std::string_view info, size_t n) {
  EVP_KDF* kdf = ssl().EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return Fail("HKDF is not available");
  EVP_KDF_CTX* ctx = ssl().EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so ours can go now, before either
  // return.
  ssl().EVP_KDF_free(kdf);
  if (!ctx) return Fail("HKDF is not available");
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      ssl().OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      ssl().OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()), secret.size()),
      ssl().OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      ssl().OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      ssl().OSSL_PARAM_construct_end(),
  };
  std::string out(n, '\0');
  // The size of out tells OpenSSL how much to derive. HKDF with SHA-256 can give at most 255 * 32
  // = 8160 bytes; a larger n ends in the error below.
  int ok = ssl().EVP_KDF_derive(ctx, bytes(out), out.size(), params);
  ssl().EVP_KDF_CTX_free(ctx);
  if (ok != 1) return Fail("HKDF failed");
  return out;
}

// Defined here so that the header needs no OpenSSL types. The destructor and moves are defaulted
// in this file for the same reason: unique_ptr must see the complete type to delete it.
struct P256::Key {
  PkeyPtr pkey;
};

P256::P256(std::unique_ptr<Key> key, std::string pub) : key_(std::move(key)), public_(std::move(pub)) {}
P256::P256(P256&&) noexcept = default;
P256& P256::operator=(P256&&) noexcept = default;
P256::~P256() = default;

Result<P256> P256::Generate() {
  PkeyPtr pkey(ssl().EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kGroup));
  if (!pkey) return Fail("a P-256 key could not be made");
  // Room for exactly one uncompressed point. The checks below make sure that Public() has the same
  // form that publicKey demands of a peer.
  std::string pub(kPoint, '\0');
  size_t len = 0;
  // OpenSSL 3 gives EC public keys uncompressed unless told otherwise.
  if (ssl().EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, bytes(pub), pub.size(), &len) != 1 ||
      len != kPoint || pub[0] != 0x04) {
    return Fail("a P-256 key could not be made");
  }
  return P256(std::make_unique<Key>(Key{std::move(pkey)}), std::move(pub));
}

Result<std::string> P256::Agree(std::string_view peerPublic) const {
  // The peer's point is checked in full before the private key is used with it.
  PkeyPtr peer = publicKey(peerPublic);
  if (!peer) return Fail(notAPoint());
  PkeyCtxPtr ctx(ssl().EVP_PKEY_CTX_new_from_pkey(nullptr, key_->pkey.get(), nullptr));
  size_t len = 0;
  // The derive call with a null buffer only reports the size needed; the one further down writes
  // the secret.
  if (!ctx || ssl().EVP_PKEY_derive_init(ctx.get()) != 1 || ssl().EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      ssl().EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    return Fail(notAPoint());
  }
  std::string secret(len, '\0');
  // The secret is the shared point's x coordinate, 256 bits or 32 bytes. It is raw key material,
  // to be passed through Hkdf rather than used as a key directly.
  if (ssl().EVP_PKEY_derive(ctx.get(), bytes(secret), &len) != 1 || len != 32) return Fail("the P-256 agreement failed");
  secret.resize(len);
  return secret;
}

// One context for each direction, so sealing a message does not disturb the state for opening, and
// each keeps its own key schedule.
struct Aead::State {
  CipherCtxPtr seal, open;
};

Aead::Aead(std::unique_ptr<State> st) : st_(std::move(st)) {}
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;
Aead::~Aead() = default;

Result<Aead> Aead::New(std::string_view key) {
  // OpenSSL gets only a pointer to the key and reads 32 bytes from it, so a shorter one must be
  // stopped here.
  if (key.size() != 32) return Fail("an AES-256 key has 32 bytes");
  auto st = std::make_unique<State>();
  st->seal.reset(ssl().EVP_CIPHER_CTX_new());
  st->open.reset(ssl().EVP_CIPHER_CTX_new());
  // The key schedule is set up once; each message only sets its nonce.
  if (!st->seal || !st->open ||
      ssl().EVP_EncryptInit_ex(st->seal.get(), ssl().EVP_aes_256_gcm(), nullptr, bytes(key), nullptr) != 1 ||
      ssl().EVP_DecryptInit_ex(st->open.get(), ssl().EVP_aes_256_gcm(), nullptr, bytes(key), nullptr) != 1) {
    return Fail("AES-256-GCM is not available");
  }
  return Aead(std::move(st));
}

bool Aead::Seal(std::string_view nonce, std::string_view plain, std::string& out) {
  return Seal(nonce, {}, plain, out);
}

bool Aead::Seal(std::string_view nonce, std::string_view head, std::string_view plain, std::string& out) {
  // OpenSSL takes lengths as int, so larger messages are refused before out grows.
  if (head.size() + plain.size() > size_t(INT32_MAX)) return false;
  size_t start = out.size();
  // With 5 bytes in out, a head of 2 and a plain of 10, the new size is 5 + 2 + 10 + 16 = 33:
  // ciphertext at 5 to 16, tag at 17 to 32. The resize may move the buffer, so head and plain must
  // not point into out.
  out.resize(start + head.size() + plain.size() + kTag);
  if (!SealTo(nonce, head, plain, out.data() + start)) {
    out.resize(start);
    return false;
  }
  return true;
}

bool Aead::SealTo(std::string_view nonce, std::string_view head, std::string_view plain, char* out) {
  // GCM ciphertext is as long as its plaintext, so n is also where the tag goes. The caller must
  // provide n + 16 bytes.
  size_t n = head.size() + plain.size();
  if (nonce.size() != kNonce || n > size_t(INT32_MAX)) return false;
  EVP_CIPHER_CTX* c = st_->seal.get();
  auto* dst = reinterpret_cast<unsigned char*>(out);
  // len stays 0 when head is empty, and plain then starts at the front of dst.
  int len = 0, len2 = 0, fin = 0;
  // Null cipher and key keep those set in New; only the nonce changes, which also starts a new
  // message. A nonce must not be used twice with one key, as GCM then loses its protection, and
  // choosing it is left to the caller. The tag exists only after EVP_EncryptFinal_ex, so it is
  // fetched last.
  return ssl().EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, bytes(nonce)) == 1 &&
         (head.empty() || ssl().EVP_EncryptUpdate(c, dst, &len, bytes(head), int(head.size())) == 1) &&
         (plain.empty() || ssl().EVP_EncryptUpdate(c, dst + len, &len2, bytes(plain), int(plain.size())) == 1) &&
         ssl().EVP_EncryptFinal_ex(c, dst + len + len2, &fin) == 1 &&
         ssl().EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, int(kTag), dst + n) == 1;
}

bool Aead::Open(std::string_view nonce, std::string_view sealed, std::string& plain) {
  return Open(nonce, sealed, nullptr, plain);
}

bool Aead::Open(std::string_view nonce, std::string_view sealed, uint8_t* first, std::string& plain) {
  // Cleared before any check, so every false return leaves plain empty. For that reason sealed
  // must not point into plain.
  plain.clear();
  if (nonce.size() != kNonce || sealed.size() < kTag || sealed.size() > size_t(INT32_MAX)) return false;
  size_t n = sealed.size() - kTag;
  // A sealed text of just 16 bytes is a valid empty message, but it has no first byte to give.
  if (first && n == 0) return false;
  EVP_CIPHER_CTX* c = st_->open.get();
  size_t lead = first ? 1 : 0;
  // For 30 sealed bytes n is 14; with first set, one byte goes there and 13 go to plain.
  plain.resize(n - lead);
  int len = 0, len2 = 0, fin = 0;
  unsigned char tag[kTag];
  // Copied because the control call takes a non-const pointer, while sealed is read-only.
  std::copy_n(bytes(sealed) + n, kTag, tag);
  // The tag must be set before EVP_DecryptFinal_ex, which is the step that compares it. Bytes are
  // decrypted before that, so *first may already be written when the result is false and counts
  // only when it is true.
  if (ssl().EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, bytes(nonce)) != 1 ||
      (first && ssl().EVP_DecryptUpdate(c, first, &len, bytes(sealed), 1) != 1) ||
      (n > lead && ssl().EVP_DecryptUpdate(c, bytes(plain), &len2, bytes(sealed) + lead, int(n - lead)) != 1) ||
      ssl().EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, int(kTag), tag) != 1 ||
      ssl().EVP_DecryptFinal_ex(c, bytes(plain) + len2, &fin) != 1) {
    // Drops what was decrypted, so no unverified plaintext reaches the caller through plain.
    plain.clear();
    return false;
  }
  return true;
}

}  // namespace ovrin::base
