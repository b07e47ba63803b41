// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/sm4.h"

namespace {

constexpr uint8_t kSbox[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48,
};

constexpr uint32_t kFk[4] = {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};

constexpr uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Linear transform of the rounds.
constexpr uint32_t L(uint32_t b) {
  return b ^ Rotl(b, 2) ^ Rotl(b, 10) ^ Rotl(b, 18) ^ Rotl(b, 24);
}

// Linear transform of the key expansion.
constexpr uint32_t LKey(uint32_t b) { return b ^ Rotl(b, 13) ^ Rotl(b, 23); }

struct CkTable {
  uint32_t ck[32];
};

constexpr CkTable MakeCk() {
  CkTable t{};
  for (uint32_t i = 0; i < 32; ++i) {
    uint32_t word = 0;
    for (uint32_t j = 0; j < 4; ++j) word = (word << 8) | (((4 * i + j) * 7) & 0xFF);
    t.ck[i] = word;
  }
  return t;
}

constexpr CkTable kCk = MakeCk();

// t[j][v] = L(Sbox[v] in byte position j), j = 0 the least significant byte.
struct WordTables {
  uint32_t t[4][256];
};

constexpr WordTables MakeWordTables() {
  WordTables w{};
  for (int j = 0; j < 4; ++j) {
    for (int v = 0; v < 256; ++v) w.t[j][v] = L(static_cast<uint32_t>(kSbox[v]) << (8 * j));
  }
  return w;
}

constexpr WordTables kTables = MakeWordTables();

inline uint32_t LoadBe32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline void StoreBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Byte-wise S-box substitution of a word.
inline uint32_t Tau(uint32_t x) {
  const uint32_t b3 = static_cast<uint32_t>(kSbox[x >> 24]) << 24;
  const uint32_t b2 = static_cast<uint32_t>(kSbox[(x >> 16) & 0xFF]) << 16;
  const uint32_t b1 = static_cast<uint32_t>(kSbox[(x >> 8) & 0xFF]) << 8;
  const uint32_t b0 = static_cast<uint32_t>(kSbox[x & 0xFF]);
  return (b3 | b2) | (b1 | b0);
}

// L(tau(x)) from the 256-byte S-box: the outer rounds touch only that small table.
inline uint32_t RoundSbox(uint32_t x) { return L(Tau(x)); }

// L(tau(x)) from the four word tables.
inline uint32_t RoundTable(uint32_t x) {
  return kTables.t[3][x >> 24] ^ kTables.t[2][(x >> 16) & 0xFF] ^
         kTables.t[1][(x >> 8) & 0xFF] ^ kTables.t[0][x & 0xFF];
}

template <bool kDecrypt>
inline uint32_t RoundKey(const uint32_t* rk, int round) {
  return kDecrypt ? rk[31 - round] : rk[round];
}

// Rounds i..i+3, unrolled by four so the state words never have to be shifted along. `in` is
// the input of round i on entry and of round i + 4 on return. Each next input is formed as
// (older words ^ round key) ^ F(...) instead of from the freshly updated word, so only one XOR
// follows the table lookups on the chain from round to round.
template <bool kDecrypt, uint32_t (*F)(uint32_t), bool kLast = false>
inline void FourRounds(uint32_t& x0, uint32_t& x1, uint32_t& x2, uint32_t& x3, uint32_t& in,
                       const uint32_t* rk, int i) {
  uint32_t f = F(in);
  in = (x2 ^ x3 ^ x0 ^ RoundKey<kDecrypt>(rk, i + 1)) ^ f;
  x0 ^= f;
  f = F(in);
  in = (x3 ^ x0 ^ x1 ^ RoundKey<kDecrypt>(rk, i + 2)) ^ f;
  x1 ^= f;
  f = F(in);
  in = (x0 ^ x1 ^ x2 ^ RoundKey<kDecrypt>(rk, i + 3)) ^ f;
  x2 ^= f;
  f = F(in);
  if (!kLast) in = (x1 ^ x2 ^ x3 ^ RoundKey<kDecrypt>(rk, i + 4)) ^ f;
  x3 ^= f;
}

template <bool kDecrypt>
inline void Crypt(const uint8_t* in, uint8_t* out, const uint32_t* rk) {
  // All input words are read before out is written, so in == out works.
  uint32_t x0 = LoadBe32(in);
  uint32_t x1 = LoadBe32(in + 4);
  uint32_t x2 = LoadBe32(in + 8);
  uint32_t x3 = LoadBe32(in + 12);
  uint32_t round_in = x1 ^ x2 ^ x3 ^ RoundKey<kDecrypt>(rk, 0);
  FourRounds<kDecrypt, RoundSbox>(x0, x1, x2, x3, round_in, rk, 0);
  for (int i = 4; i < 28; i += 4) FourRounds<kDecrypt, RoundTable>(x0, x1, x2, x3, round_in, rk, i);
  FourRounds<kDecrypt, RoundSbox, true>(x0, x1, x2, x3, round_in, rk, 28);
  // Reverse transform R.
  StoreBe32(out, x3);
  StoreBe32(out + 4, x2);
  StoreBe32(out + 8, x1);
  StoreBe32(out + 12, x0);
}

}  // namespace

void Sm4SetKey(const uint8_t key[SM4_KEY_SIZE], uint32_t round_keys[SM4_ROUNDS]) {
  uint32_t k0 = LoadBe32(key) ^ kFk[0];
  uint32_t k1 = LoadBe32(key + 4) ^ kFk[1];
  uint32_t k2 = LoadBe32(key + 8) ^ kFk[2];
  uint32_t k3 = LoadBe32(key + 12) ^ kFk[3];
  // Same chaining of round inputs as in the block rounds (see FourRounds).
  uint32_t in = k1 ^ k2 ^ k3 ^ kCk.ck[0];
  for (int i = 0; i < 32; i += 4) {
    uint32_t f = LKey(Tau(in));
    in = (k2 ^ k3 ^ k0 ^ kCk.ck[i + 1]) ^ f;
    round_keys[i] = k0 ^= f;
    f = LKey(Tau(in));
    in = (k3 ^ k0 ^ k1 ^ kCk.ck[i + 2]) ^ f;
    round_keys[i + 1] = k1 ^= f;
    f = LKey(Tau(in));
    in = (k0 ^ k1 ^ k2 ^ kCk.ck[i + 3]) ^ f;
    round_keys[i + 2] = k2 ^= f;
    f = LKey(Tau(in));
    if (i + 4 < 32) in = (k1 ^ k2 ^ k3 ^ kCk.ck[i + 4]) ^ f;
    round_keys[i + 3] = k3 ^= f;
  }
}

void Sm4EncryptBlock(const uint8_t in[SM4_BLOCK_SIZE], uint8_t out[SM4_BLOCK_SIZE],
                     const uint32_t round_keys[SM4_ROUNDS]) {
  Crypt<false>(in, out, round_keys);
}

void Sm4DecryptBlock(const uint8_t in[SM4_BLOCK_SIZE], uint8_t out[SM4_BLOCK_SIZE],
                     const uint32_t round_keys[SM4_ROUNDS]) {
  Crypt<true>(in, out, round_keys);
}
