// SPDX-License-Identifier: GPL-3.0-or-later
#include "openssl_reference.h"

#include <cstdlib>
#include <cstring>

namespace {

// Any EVP failure makes every comparison meaningless, so stop loudly.
void Check(int ok) {
  // EVP calls report success as exactly 1 and failure as 0 or a negative value, so a plain truth
  // test would let negative results through.
  if (ok != 1) std::abort();
}

// Re-initialises ctx on every call, so one context can serve both directions and any key. The
// length must be a multiple of 16, and in may equal out, as in Open.
void Crypt(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, int encrypt, const uint8_t* key,
           const uint8_t* iv, const uint8_t* in, uint8_t* out, int length) {
  Check(EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, encrypt));
  // With padding on, decryption would hold back the last block for a final call: 16 bytes in would
  // give 0 bytes out.
  Check(EVP_CIPHER_CTX_set_padding(ctx, 0));
  int written = 0;
  Check(EVP_CipherUpdate(ctx, out, &written, in, length));
  if (written != length) std::abort();
}

}  // namespace

// keyed_ is separate from ecb_ because EncryptBlock and DecryptBlock re-key ecb_ on each call,
// which would replace the key set by SetEcbKey.
OpensslSealer::OpensslSealer()
    : ecb_(EVP_CIPHER_CTX_new()), cbc_(EVP_CIPHER_CTX_new()), keyed_(EVP_CIPHER_CTX_new()) {
  if (ecb_ == nullptr || cbc_ == nullptr || keyed_ == nullptr) std::abort();
}

OpensslSealer::~OpensslSealer() {
  EVP_CIPHER_CTX_free(ecb_);
  EVP_CIPHER_CTX_free(cbc_);
  EVP_CIPHER_CTX_free(keyed_);
}

void OpensslSealer::EncryptBlock(const uint8_t key[16], const uint8_t* in, uint8_t* out) {
  Crypt(ecb_, EVP_sm4_ecb(), 1, key, nullptr, in, out, 16);
}

void OpensslSealer::DecryptBlock(const uint8_t key[16], const uint8_t* in, uint8_t* out) {
  Crypt(ecb_, EVP_sm4_ecb(), 0, key, nullptr, in, out, 16);
}

void OpensslSealer::SetEcbKey(const uint8_t key[16]) {
  Check(EVP_EncryptInit_ex(keyed_, EVP_sm4_ecb(), nullptr, key, nullptr));
  Check(EVP_CIPHER_CTX_set_padding(keyed_, 0));
}

// SetEcbKey must have run first. ECB carries no chaining from block to block, so calls are
// independent of each other.
void OpensslSealer::EncryptBlockKeyed(const uint8_t* in, uint8_t* out) {
  int written = 0;
  Check(EVP_EncryptUpdate(keyed_, out, &written, in, 16));
}

void OpensslSealer::PacketKey(const uint8_t* password, uint8_t packet_key[16]) {
  // K: the text up to its first zero byte, at most 16 bytes, zero padded.
  uint8_t key[16] = {};
  // "secret" gives 6 text bytes and 10 zeros; a leading zero byte gives the all-zero key.
  for (size_t i = 0; i < 16 && password[i] != 0; ++i) key[i] = password[i];
  static const uint8_t kZero[16] = {};
  EncryptBlock(key, kZero, packet_key);
}

// Bytes 0..15 are overwritten by the tag and never enter it; bytes 16..31 are authenticated but
// stay in the clear.
void OpensslSealer::Seal(uint8_t* packet, const uint8_t* password) {
  uint8_t packet_key[16];
  PacketKey(password, packet_key);
  // CBC over payload followed by the header block: the 17th ciphertext block is the tag.
  uint8_t chain_in[272];
  std::memcpy(chain_in, packet + 32, 256);
  std::memcpy(chain_in + 256, packet + 16, 16);
  uint8_t chain_out[272];
  static const uint8_t kZeroIv[16] = {};
  Crypt(cbc_, EVP_sm4_cbc(), 1, packet_key, kZeroIv, chain_in, chain_out, 272);
  std::memcpy(packet + 32, chain_out, 256);
  std::memcpy(packet, chain_out + 256, 16);
}

int OpensslSealer::Open(uint8_t* packet, const uint8_t* password) {
  uint8_t packet_key[16];
  PacketKey(password, packet_key);
  uint8_t last_cipher[16];
  // Decryption below runs in place, so the ciphertext at bytes 272..287 must be saved first.
  std::memcpy(last_cipher, packet + 32 + 240, 16);
  static const uint8_t kZeroIv[16] = {};
  Crypt(cbc_, EVP_sm4_cbc(), 0, packet_key, kZeroIv, packet + 32, packet + 32, 256);
  uint8_t tag_in[16];
  // This redoes the 17th CBC step of Seal: the header XORed with the previous ciphertext block,
  // then encrypted.
  for (size_t i = 0; i < 16; ++i) tag_in[i] = packet[16 + i] ^ last_cipher[i];
  uint8_t tag[16];
  EncryptBlock(packet_key, tag_in, tag);
  return std::memcmp(tag, packet, 16) == 0 ? 0 : -1;
}
