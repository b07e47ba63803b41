// SPDX-License-Identifier: GPL-3.0-or-later
// Packet sealing rebuilt from OpenSSL's SM4 (ECB for the packet key, CBC for payload and tag),
// as an independent reference for tests and benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>

#include <openssl/evp.h>

class OpensslSealer {
 public:
  OpensslSealer();
  ~OpensslSealer();
  OpensslSealer(const OpensslSealer&) = delete;
  OpensslSealer& operator=(const OpensslSealer&) = delete;

  // password: the 256-byte key source (zero-terminated text). packet: 288 bytes, in place.
  void Seal(uint8_t* packet, const uint8_t* password);
  // 0 when the tag matches, -1 when not; the payload is decrypted either way.
  int Open(uint8_t* packet, const uint8_t* password);
  // Single-block SM4-ECB through EVP with a fresh key.
  void EncryptBlock(const uint8_t key[16], const uint8_t* in, uint8_t* out);
  void DecryptBlock(const uint8_t key[16], const uint8_t* in, uint8_t* out);
  // Encrypts one block with the key already set by SetEcbKey (no re-keying per block).
  void SetEcbKey(const uint8_t key[16]);
  void EncryptBlockKeyed(const uint8_t* in, uint8_t* out);

 private:
  void PacketKey(const uint8_t* password, uint8_t packet_key[16]);

  EVP_CIPHER_CTX* ecb_;
  EVP_CIPHER_CTX* cbc_;
  EVP_CIPHER_CTX* keyed_;
};
