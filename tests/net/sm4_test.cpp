// SPDX-License-Identifier: GPL-3.0-or-later
// SM4 against the published examples and against OpenSSL's implementation.
#include "net/sm4.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

namespace {

using Block = std::array<uint8_t, 16>;

constexpr Block kExampleKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                               0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
constexpr Block kExampleCipher = {0x68, 0x1e, 0xdf, 0x34, 0xd2, 0x06, 0x96, 0x5e,
                                  0x86, 0xb3, 0xe9, 0x4f, 0x53, 0x6e, 0x42, 0x46};
constexpr Block kExampleMillion = {0x59, 0x52, 0x98, 0xc7, 0xc6, 0xfd, 0x27, 0x1f,
                                   0x04, 0x02, 0xf8, 0x04, 0xc3, 0x3d, 0x3f, 0x66};

// One SM4-ECB block through OpenSSL's EVP interface.
Block OpensslEcb(const Block& key, const Block& in, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_NE(ctx, nullptr);
  Block out{};
  int written = 0;
  EXPECT_EQ(EVP_CipherInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_set_padding(ctx, 0), 1);
  EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &written, in.data(), 16), 1);
  EXPECT_EQ(written, 16);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

Block RandomBlock(std::mt19937& rng) {
  Block b;
  for (auto& byte : b) byte = static_cast<uint8_t>(rng());
  return b;
}

TEST(Sm4, ReproducesStandardExampleOneBlock) {
  uint32_t rk[SM4_ROUNDS];
  Sm4SetKey(kExampleKey.data(), rk);
  // First and last round keys of the worked example.
  EXPECT_EQ(rk[0], 0xf12186f9u);
  EXPECT_EQ(rk[31], 0x9124a012u);

  Block out{};
  Sm4EncryptBlock(kExampleKey.data(), out.data(), rk);
  EXPECT_EQ(out, kExampleCipher);

  Block back{};
  Sm4DecryptBlock(out.data(), back.data(), rk);
  EXPECT_EQ(back, kExampleKey);
}

TEST(Sm4, ReproducesStandardExampleMillionEncryptions) {
  uint32_t rk[SM4_ROUNDS];
  Sm4SetKey(kExampleKey.data(), rk);
  Block block = kExampleKey;
  for (int i = 0; i < 1000000; ++i) Sm4EncryptBlock(block.data(), block.data(), rk);
  EXPECT_EQ(block, kExampleMillion);
  for (int i = 0; i < 1000000; ++i) Sm4DecryptBlock(block.data(), block.data(), rk);
  EXPECT_EQ(block, kExampleKey);
}

using BlockOp = void (*)(const uint8_t*, uint8_t*, const uint32_t*);

// The same block through op out of place and in place.
void ExpectBothForms(BlockOp op, const Block& in, const Block& expected, const uint32_t* rk) {
  Block out{};
  op(in.data(), out.data(), rk);
  EXPECT_EQ(out, expected) << "out of place";
  Block in_place = in;
  op(in_place.data(), in_place.data(), rk);
  EXPECT_EQ(in_place, expected) << "in place";
}

// Random keys and blocks, plus the all-zero and all-ones keys. Decryption is checked on
// random blocks against OpenSSL too, not only as the inverse of our own encryption.
TEST(Sm4, MatchesOpensslForRandomKeysAndBlocks) {
  std::mt19937 rng(20161);
  std::vector<Block> keys = {Block{}, Block{}};
  keys[1].fill(0xFF);
  for (int i = 0; i < 500; ++i) keys.push_back(RandomBlock(rng));

  for (const Block& key : keys) {
    uint32_t rk[SM4_ROUNDS];
    Sm4SetKey(key.data(), rk);
    for (int n = 0; n < 8; ++n) {
      const Block plain = RandomBlock(rng);
      const Block cipher = OpensslEcb(key, plain, true);
      ExpectBothForms(Sm4EncryptBlock, plain, cipher, rk);
      ExpectBothForms(Sm4DecryptBlock, cipher, plain, rk);
      const Block random = RandomBlock(rng);
      ExpectBothForms(Sm4DecryptBlock, random, OpensslEcb(key, random, false), rk);
      ASSERT_FALSE(HasFailure()) << "key #" << (&key - keys.data()) << " block " << n;
    }
  }
}

}  // namespace
