// SPDX-License-Identifier: GPL-3.0-or-later
// Sealing and opening of packets: SM4-CBC over the payload under a key made from the
// device password, and a 16-byte tag over the clear header and the last ciphertext block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "base/secure_wipe.h"
#include "net/packet.h"
#include "net/sm4.h"

constexpr size_t PASSWORD_BUFFER_SIZE = 256;
constexpr size_t PASSWORD_TEXT_MAX = PASSWORD_BUFFER_SIZE - 1;

// A key source of sealing and opening: the password in its device encoding, zero filled, byte 255
// always zero. Replaced by one thread while another (the receiver) may be deriving a key from it, so
// both sides go through the same lock. Any thread.
class PasswordBuffer {
 public:
  PasswordBuffer();
  ~PasswordBuffer();
  PasswordBuffer(const PasswordBuffer&) = delete;
  PasswordBuffer& operator=(const PasswordBuffer&) = delete;

  // Replaces the whole content: zero fill, then at most 255 bytes of text.
  // Returns the number of bytes kept.
  size_t Store(const void* text, size_t length);
  void Clear();
  // Password key K: the text up to its first zero byte, at most 16 bytes, zero padded.
  void CopyKey(uint8_t key[SM4_KEY_SIZE]) const;
  // Copy of all 256 bytes (for checks of what was loaded).
  void CopyTo(uint8_t out[PASSWORD_BUFFER_SIZE]) const;

 private:
  mutable std::mutex mutex_;
  uint8_t bytes_[PASSWORD_BUFFER_SIZE];
};

// Round keys of the packet key K' = SM4 under K of an all-zero block. A null source gives
// the key of the all-zero K. The caller wipes round_keys when done.
void DerivePacketKey(const PasswordBuffer* key_source, uint32_t round_keys[SM4_ROUNDS]);
// Encrypts data in place and writes tag. Cannot fail.
void SealPacket(NetPacket* packet, const PasswordBuffer* key_source);
// Decrypts data in place (always) and checks tag: 0 when it matches, -1 when not.
int OpenPacket(NetPacket* packet, const PasswordBuffer* key_source);
