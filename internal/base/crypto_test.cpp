#include "internal/base/crypto.h"

#include <gtest/gtest.h>

#include "internal/base/text.h"

namespace ovrin::base {
namespace {

std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(Crypto, DigestsAndRandomNames) {
  EXPECT_EQ(Hex(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string name = RandomName(12);
  EXPECT_EQ(name.size(), 12u);
  EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  EXPECT_NE(RandomName(12), name);
  EXPECT_EQ(RandomBytes(32).size(), 32u);
  EXPECT_NE(RandomBytes(32), RandomBytes(32));
}

// RFC 5869, test cases 1 and 3 (SHA-256; the second with empty salt and info).
TEST(Crypto, HkdfMatchesTheRfcVectors) {
  std::string ikm = unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  auto okm = Hkdf(ikm, unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(Hex(*okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  auto empty = Hkdf(ikm, "", "", 42);
  ASSERT_TRUE(empty);
  EXPECT_EQ(Hex(*empty), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

// The published GCM test vectors, case 15: AES-256, a 96-bit nonce, no associated data.
TEST(Crypto, AeadSealsAndOpensTheGcmVector) {
  auto aead = Aead::New(unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"));
  ASSERT_TRUE(aead);
  std::string nonce = unhex("cafebabefacedbaddecaf888");
  std::string plain = unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
      "57ba637b391aafd255");
  std::string sealed = "kept:";
  ASSERT_TRUE(aead->Seal(nonce, plain, sealed));
  EXPECT_EQ(sealed.substr(0, 5), "kept:");  // Seal appends
  EXPECT_EQ(Hex(sealed.substr(5)),
            "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393"
            "ba7a0abcc9f662898015ad"
            "b094dac5d93471bdec1a502270e3cc6c");
  sealed.erase(0, 5);

  std::string opened;
  ASSERT_TRUE(aead->Open(nonce, sealed, opened));
  EXPECT_EQ(opened, plain);

  // Any change, a wrong nonce or a cut tag is refused, and nothing is given out.
  for (size_t bit : {size_t(0), sealed.size() * 8 - 1}) {
    std::string bad = sealed;
    bad[bit / 8] = char(bad[bit / 8] ^ (1 << (bit % 8)));
    EXPECT_FALSE(aead->Open(nonce, bad, opened)) << bit;
    EXPECT_TRUE(opened.empty());
  }
  std::string otherNonce = nonce;
  otherNonce[11] ^= 1;
  EXPECT_FALSE(aead->Open(otherNonce, sealed, opened));
  EXPECT_FALSE(aead->Open(nonce, sealed.substr(0, 15), opened));
  // The instance stays usable after a refusal.
  EXPECT_TRUE(aead->Open(nonce, sealed, opened));

  // In two parts, sealed as one plaintext; opened with its first byte apart.
  for (size_t cut : {size_t(0), size_t(1), plain.size() / 2, plain.size()}) {
    std::string parts;
    ASSERT_TRUE(aead->Seal(nonce, plain.substr(0, cut), plain.substr(cut), parts)) << cut;
    EXPECT_EQ(parts, sealed) << cut;
  }
  uint8_t first = 0;
  ASSERT_TRUE(aead->Open(nonce, sealed, &first, opened));
  EXPECT_EQ(first, uint8_t(plain[0]));
  EXPECT_EQ(opened, plain.substr(1));
  sealed[20] ^= 1;
  EXPECT_FALSE(aead->Open(nonce, sealed, &first, opened));
  EXPECT_TRUE(opened.empty());

  std::string empty;
  ASSERT_TRUE(aead->Seal(nonce, "", empty));
  EXPECT_FALSE(aead->Open(nonce, empty, &first, opened));  // no first byte
  EXPECT_EQ(empty.size(), Aead::kTag);
  EXPECT_TRUE(aead->Open(nonce, empty, opened));
  EXPECT_TRUE(opened.empty());

  EXPECT_FALSE(Aead::New("short"));
}

TEST(Crypto, P256AgreesBothWaysAndRefusesBadPoints) {
  auto a = P256::Generate(), b = P256::Generate();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Public().size(), 65u);
  EXPECT_EQ(a->Public()[0], '\x04');
  EXPECT_NE(a->Public(), b->Public());
  auto ab = a->Agree(b->Public()), ba = b->Agree(a->Public());
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(ab->size(), 32u);
  EXPECT_EQ(*ab, *ba);

  std::string offCurve = b->Public();
  offCurve[64] = char(offCurve[64] ^ 1);
  std::string compressed = std::string(1, char(0x02 + (uint8_t(b->Public()[64]) & 1))) + b->Public().substr(1, 32);
  struct Case {
    const char* name;
    std::string key;
  } cases[] = {
      {"empty", ""},
      {"short", b->Public().substr(0, 64)},
      {"long", b->Public() + "x"},
      {"compressed", compressed},
      {"off the curve", offCurve},
      {"all zero", std::string(1, '\x04') + std::string(64, '\0')},
      {"wrong prefix", std::string(1, '\x05') + b->Public().substr(1)},
  };
  for (auto& c : cases) {
    auto r = a->Agree(c.key);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), "the key is not a P-256 point") << c.name;
  }
}

}  // namespace
}  // namespace ovrin::base
