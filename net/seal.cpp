// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/seal.h"

#include <cstring>

PasswordBuffer::PasswordBuffer() { std::memset(bytes_, 0, sizeof(bytes_)); }

PasswordBuffer::~PasswordBuffer() { SecureWipe(bytes_, sizeof(bytes_)); }

size_t PasswordBuffer::Store(const void* text, size_t length) {
  const size_t kept = text == nullptr ? 0 : (length < PASSWORD_TEXT_MAX ? length : PASSWORD_TEXT_MAX);
  std::lock_guard<std::mutex> lock(mutex_);
  std::memset(bytes_, 0, sizeof(bytes_));
  if (kept > 0) std::memcpy(bytes_, text, kept);
  return kept;
}

void PasswordBuffer::Clear() { Store(nullptr, 0); }

void PasswordBuffer::CopyKey(uint8_t key[SM4_KEY_SIZE]) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Everything from the first zero byte on is padding; masked instead of branched on,
  // so the password length does not steer the code.
  uint8_t keep = 0xFF;
  for (size_t i = 0; i < SM4_KEY_SIZE; ++i) {
    const uint8_t b = bytes_[i];
    keep &= static_cast<uint8_t>(0u - ((0u - b) >> 31));  // 0 once a zero byte was seen
    key[i] = b & keep;
  }
}

void PasswordBuffer::CopyTo(uint8_t out[PASSWORD_BUFFER_SIZE]) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::memcpy(out, bytes_, sizeof(bytes_));
}

void DerivePacketKey(const PasswordBuffer* key_source, uint32_t round_keys[SM4_ROUNDS]) {
  uint8_t key[SM4_KEY_SIZE] = {};
  if (key_source != nullptr) key_source->CopyKey(key);
  uint32_t password_round_keys[SM4_ROUNDS];
  Sm4SetKey(key, password_round_keys);
  uint8_t packet_key[SM4_BLOCK_SIZE] = {};
  Sm4EncryptBlock(packet_key, packet_key, password_round_keys);
  Sm4SetKey(packet_key, round_keys);
  SecureWipe(key, sizeof(key));
  SecureWipe(packet_key, sizeof(packet_key));
  SecureWipe(password_round_keys, sizeof(password_round_keys));
}

namespace {

constexpr size_t kHeaderOffset = 16;  // dev_mac .. dev_token, covered by the tag
constexpr size_t kPayloadBlocks = NET_PAYLOAD_SIZE / SM4_BLOCK_SIZE;

// Word by word: the cipher stores and loads 32-bit words, and loads that match those stores
// are forwarded instead of waiting for memory.
inline void XorBlock(uint8_t* dst, const uint8_t* a, const uint8_t* b) {
  for (size_t i = 0; i < SM4_BLOCK_SIZE; i += 4) {
    uint32_t x;
    uint32_t y;
    std::memcpy(&x, a + i, 4);
    std::memcpy(&y, b + i, 4);
    x ^= y;
    std::memcpy(dst + i, &x, 4);
  }
}

// E(H xor last ciphertext block): the 17th block of the CBC chain.
inline void ComputeTag(const uint8_t* raw, const uint8_t* last_cipher, const uint32_t* round_keys,
                       uint8_t* tag) {
  XorBlock(tag, raw + kHeaderOffset, last_cipher);
  Sm4EncryptBlock(tag, tag, round_keys);
}

}  // namespace

void SealPacket(NetPacket* packet, const PasswordBuffer* key_source) {
  uint32_t round_keys[SM4_ROUNDS];
  DerivePacketKey(key_source, round_keys);
  uint8_t* raw = reinterpret_cast<uint8_t*>(packet);
  static const uint8_t kZeroBlock[SM4_BLOCK_SIZE] = {};
  const uint8_t* chain = kZeroBlock;
  for (size_t i = 0; i < kPayloadBlocks; ++i) {
    uint8_t* block = packet->data + SM4_BLOCK_SIZE * i;
    XorBlock(block, block, chain);
    Sm4EncryptBlock(block, block, round_keys);
    chain = block;
  }
  uint8_t tag[SM4_BLOCK_SIZE];
  ComputeTag(raw, chain, round_keys, tag);
  std::memcpy(packet->tag, tag, sizeof(tag));
  SecureWipe(round_keys, sizeof(round_keys));
}

int OpenPacket(NetPacket* packet, const PasswordBuffer* key_source) {
  uint32_t round_keys[SM4_ROUNDS];
  DerivePacketKey(key_source, round_keys);
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(packet);
  uint8_t chain[SM4_BLOCK_SIZE] = {};
  uint8_t received[SM4_BLOCK_SIZE];
  for (size_t i = 0; i < kPayloadBlocks; ++i) {
    uint8_t* block = packet->data + SM4_BLOCK_SIZE * i;
    std::memcpy(received, block, SM4_BLOCK_SIZE);
    Sm4DecryptBlock(block, block, round_keys);
    XorBlock(block, block, chain);
    std::memcpy(chain, received, SM4_BLOCK_SIZE);
  }
  uint8_t expected[SM4_BLOCK_SIZE];
  ComputeTag(raw, chain, round_keys, expected);
  // Constant-time comparison: every byte is looked at whatever the first difference.
  uint32_t difference = 0;
  for (size_t i = 0; i < SM4_BLOCK_SIZE; ++i) difference |= expected[i] ^ packet->tag[i];
  SecureWipe(round_keys, sizeof(round_keys));
  SecureWipe(expected, sizeof(expected));
  // 0 when difference is 0, -1 otherwise, without a branch on it.
  return -static_cast<int>((difference + 0xFFu) >> 8);
}
