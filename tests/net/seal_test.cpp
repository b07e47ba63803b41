// SPDX-License-Identifier: GPL-3.0-or-later
// Sealing and opening of packets, against a seal rebuilt from OpenSSL's SM4 and against the
// properties the devices rely on; and a password replaced while another thread seals with it.
#include "net/seal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "openssl_reference.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes PacketBytes(const NetPacket& packet) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&packet);
  return Bytes(p, p + NET_PACKET_SIZE);
}

// A command with a recognisable header and payload.
NetPacket SamplePacket(uint8_t seed = 0) {
  NetPacket packet;
  for (size_t i = 0; i < NET_PACKET_SIZE; ++i)
    reinterpret_cast<uint8_t*>(&packet)[i] = static_cast<uint8_t>(i * 13 + seed);
  return packet;
}

void Load(PasswordBuffer* buffer, const std::string& password) {
  buffer->Store(password.data(), password.size());
}

Bytes ReferenceSeal(NetPacket packet, const std::string& password) {
  uint8_t source[PASSWORD_BUFFER_SIZE] = {};
  std::memcpy(source, password.data(), std::min(password.size(), PASSWORD_TEXT_MAX));
  OpensslSealer sealer;
  sealer.Seal(reinterpret_cast<uint8_t*>(&packet), source);
  return PacketBytes(packet);
}

enum class Payload { INTACT, TWO_BLOCKS_CHANGED, UNUSED };

struct SealCase {
  const char* name;
  std::string seal_password;
  std::string open_password;
  int flip_after_seal;  // packet byte XORed with 0x5A after sealing; -1: none
  int expect_open;
  Payload expect_payload;
  // Optional twin: a second packet sealed under twin_password (null source when twin_null),
  // with twin_flip_before_seal XORed with 0x5A before sealing; compared with the first.
  const char* twin_password;
  bool twin_null;
  int twin_flip_before_seal;
  bool expect_twin_equal;
};

const std::string k17 = "0123456789abcdefG";
const std::string k16 = "0123456789abcdef";

const SealCase kSealCases[] = {
    {"round trip", "secret", "secret", -1, 0, Payload::INTACT, nullptr, false, -1, false},
    {"wrong password", "secret", "secreT", -1, -1, Payload::UNUSED, nullptr, false, -1, false},
    {"tag byte 0 changed", "secret", "secret", 0, -1, Payload::UNUSED, nullptr, false, -1, false},
    {"tag byte 15 changed", "secret", "secret", 15, -1, Payload::UNUSED, nullptr, false, -1, false},
    {"dev_mac changed", "secret", "secret", 16, -1, Payload::UNUSED, nullptr, false, -1, false},
    {"cmd changed", "secret", "secret", 22, -1, Payload::UNUSED, nullptr, false, -1, false},
    {"param changed", "secret", "secret", 25, -1, Payload::UNUSED, nullptr, false, -1, false},
    {"dev_token changed", "secret", "secret", 31, -1, Payload::UNUSED, nullptr, false, -1, false},
    {"last block first byte", "secret", "secret", 272, -1, Payload::UNUSED, nullptr, false, -1, false},
    {"last block last byte", "secret", "secret", 287, -1, Payload::UNUSED, nullptr, false, -1, false},
    {"first payload byte", "secret", "secret", 32, 0, Payload::TWO_BLOCKS_CHANGED, nullptr, false, -1, false},
    {"middle payload byte", "secret", "secret", 141, 0, Payload::TWO_BLOCKS_CHANGED, nullptr, false, -1, false},
    {"last byte before final block", "secret", "secret", 271, 0, Payload::TWO_BLOCKS_CHANGED, nullptr, false, -1, false},
    {"17 bytes seal as their first 16", k17, k16, -1, 0, Payload::INTACT, k16.c_str(), false, -1, true},
    {"16th byte counts", k16, k16, -1, 0, Payload::INTACT, "0123456789abcdeX", false, -1, false},
    {"text ends at first zero byte", std::string("abc\0def", 7), "abc", -1, 0, Payload::INTACT, "abc", false, -1, true},
    {"empty password is the zero key", "", "", -1, 0, Payload::INTACT, nullptr, true, -1, true},
    {"empty password is not any key", "", "a", -1, -1, Payload::UNUSED, nullptr, false, -1, false},
    {"bytes 0..15 ignored when sealing", "secret", "secret", -1, 0, Payload::INTACT, "secret", false, 0, true},
    {"byte 15 ignored when sealing", "secret", "secret", -1, 0, Payload::INTACT, "secret", false, 15, true},
    {"header byte 16 sealed", "secret", "secret", -1, 0, Payload::INTACT, "secret", false, 16, false},
    {"payload byte sealed", "secret", "secret", -1, 0, Payload::INTACT, "secret", false, 200, false},
};

// The decrypted payload differs in the block that holds the changed byte and, in the next
// block, in exactly the flipped bits.
void ExpectTwoBlocksChanged(const NetPacket& plain, const NetPacket& opened, int offset,
                            uint8_t flip) {
  const int block = (offset - 32) / 16;
  for (int b = 0; b < 16; ++b) {
    const uint8_t* want = plain.data + 16 * b;
    const uint8_t* got = opened.data + 16 * b;
    if (b == block) {
      EXPECT_NE(std::memcmp(want, got, 16), 0) << "block " << b << " should be garbled";
    } else if (b == block + 1) {
      for (int i = 0; i < 16; ++i) {
        const uint8_t expected_diff = (32 + 16 * b + i == offset + 16) ? flip : 0;
        EXPECT_EQ(want[i] ^ got[i], expected_diff) << "block " << b << " byte " << i;
      }
    } else {
      EXPECT_EQ(std::memcmp(want, got, 16), 0) << "block " << b << " should be intact";
    }
  }
}

TEST(SealPacket, EdgeCases) {
  constexpr uint8_t kFlip = 0x5A;
  for (const SealCase& c : kSealCases) {
    SCOPED_TRACE(c.name);
    PasswordBuffer seal_key;
    PasswordBuffer open_key;
    Load(&seal_key, c.seal_password);
    Load(&open_key, c.open_password);

    const NetPacket plain = SamplePacket();
    NetPacket packet = plain;
    SealPacket(&packet, &seal_key);
    // Sealing must really encrypt and must match an independent implementation.
    EXPECT_NE(std::memcmp(packet.data, plain.data, NET_PAYLOAD_SIZE), 0);
    EXPECT_EQ(PacketBytes(packet), ReferenceSeal(plain, c.seal_password));

    if (c.twin_password != nullptr || c.twin_null) {
      PasswordBuffer twin_key;
      if (c.twin_password != nullptr) Load(&twin_key, c.twin_password);
      NetPacket twin = plain;
      if (c.twin_flip_before_seal >= 0)
        reinterpret_cast<uint8_t*>(&twin)[c.twin_flip_before_seal] ^= kFlip;
      SealPacket(&twin, c.twin_null ? nullptr : &twin_key);
      EXPECT_EQ(PacketBytes(twin) == PacketBytes(packet), c.expect_twin_equal);
    }

    if (c.flip_after_seal >= 0) reinterpret_cast<uint8_t*>(&packet)[c.flip_after_seal] ^= kFlip;
    EXPECT_EQ(OpenPacket(&packet, &open_key), c.expect_open);
    // Header bytes travel in the clear and are never rewritten by opening.
    EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t*>(&packet) + 16,
                          reinterpret_cast<const uint8_t*>(&plain) + 16, 16) == 0,
              c.flip_after_seal < 16 || c.flip_after_seal > 31);

    if (c.expect_payload == Payload::INTACT) {
      EXPECT_EQ(std::memcmp(packet.data, plain.data, NET_PAYLOAD_SIZE), 0);
    } else if (c.expect_payload == Payload::TWO_BLOCKS_CHANGED) {
      ExpectTwoBlocksChanged(plain, packet, c.flip_after_seal, kFlip);
    }
  }
}

// A change at any position is caught exactly where the tag covers it.
TEST(SealPacket, EveryBytePositionIsCoveredOrOnlyGarblesItsBlocks) {
  PasswordBuffer key;
  Load(&key, "position");
  const NetPacket plain = SamplePacket(3);
  NetPacket sealed = plain;
  SealPacket(&sealed, &key);
  for (int offset = 0; offset < static_cast<int>(NET_PACKET_SIZE); ++offset) {
    SCOPED_TRACE(offset);
    NetPacket packet = sealed;
    reinterpret_cast<uint8_t*>(&packet)[offset] ^= 0x01;
    const bool covered = offset < 32 || offset >= 272;
    ASSERT_EQ(OpenPacket(&packet, &key), covered ? -1 : 0);
    if (!covered) ExpectTwoBlocksChanged(plain, packet, offset, 0x01);
  }
}

// Random passwords (lengths 0..40, zero bytes included) and packets, both directions against
// OpenSSL: our seal equals the reference seal, each side opens what the other sealed.
TEST(SealPacket, MatchesOpensslSealAndOpen) {
  std::mt19937 rng(32907);
  OpensslSealer reference;
  for (int n = 0; n < 400; ++n) {
    std::string password(rng() % 41, '\0');
    for (char& ch : password) ch = static_cast<char>(rng() % 5 == 0 ? 0 : rng());
    uint8_t source[PASSWORD_BUFFER_SIZE] = {};
    std::memcpy(source, password.data(), password.size());
    PasswordBuffer key;
    Load(&key, password);

    NetPacket plain;
    for (size_t i = 0; i < NET_PACKET_SIZE; ++i)
      reinterpret_cast<uint8_t*>(&plain)[i] = static_cast<uint8_t>(rng());

    NetPacket ours = plain;
    SealPacket(&ours, &key);
    NetPacket theirs = plain;
    reference.Seal(reinterpret_cast<uint8_t*>(&theirs), source);
    ASSERT_EQ(PacketBytes(ours), PacketBytes(theirs)) << "packet " << n;

    NetPacket opened_by_us = theirs;
    ASSERT_EQ(OpenPacket(&opened_by_us, &key), 0);
    ASSERT_EQ(std::memcmp(opened_by_us.data, plain.data, NET_PAYLOAD_SIZE), 0);
    NetPacket opened_by_them = ours;
    ASSERT_EQ(reference.Open(reinterpret_cast<uint8_t*>(&opened_by_them), source), 0);
    ASSERT_EQ(std::memcmp(opened_by_them.data, plain.data, NET_PAYLOAD_SIZE), 0);
  }
}

TEST(DerivePacketKey, NullSourceAndEmptyPasswordGiveTheZeroKeyPacketKey) {
  // K' = E_0(0): the round keys must be those of that block.
  OpensslSealer reference;
  const uint8_t zero[16] = {};
  uint8_t packet_key[16];
  reference.EncryptBlock(zero, zero, packet_key);
  uint32_t expected[SM4_ROUNDS];
  Sm4SetKey(packet_key, expected);

  uint32_t from_null[SM4_ROUNDS];
  DerivePacketKey(nullptr, from_null);
  PasswordBuffer empty;
  uint32_t from_empty[SM4_ROUNDS];
  DerivePacketKey(&empty, from_empty);
  EXPECT_EQ(std::memcmp(from_null, expected, sizeof(expected)), 0);
  EXPECT_EQ(std::memcmp(from_empty, expected, sizeof(expected)), 0);
}

TEST(PasswordBuffer, StoreZeroFillsAndKeepsAtMost255Bytes) {
  PasswordBuffer buffer;
  const std::string long_text(300, 'p');
  EXPECT_EQ(buffer.Store(long_text.data(), long_text.size()), 255u);
  uint8_t bytes[PASSWORD_BUFFER_SIZE];
  buffer.CopyTo(bytes);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 255), long_text.substr(0, 255));
  EXPECT_EQ(bytes[255], 0);

  // A shorter password leaves nothing of the longer one behind.
  EXPECT_EQ(buffer.Store("ab", 2), 2u);
  buffer.CopyTo(bytes);
  EXPECT_EQ(bytes[0], 'a');
  EXPECT_EQ(bytes[1], 'b');
  for (size_t i = 2; i < PASSWORD_BUFFER_SIZE; ++i) ASSERT_EQ(bytes[i], 0) << i;

  buffer.Clear();
  buffer.CopyTo(bytes);
  for (uint8_t b : bytes) ASSERT_EQ(b, 0);
}

}  // namespace

// The password buffer is rewritten on one thread while another derives keys from it: every
// derivation must see one whole password, never a mix (ThreadSanitizer checks the lock).
namespace {

TEST(PasswordBuffer, KeyDerivationSeesOldOrNewPasswordWhileItIsReplaced) {
  // Different lengths and no common byte, so a torn read gives a third key.
  const std::string first = "ABCDEFGHIJKLMNOP";
  const std::string second = "z";
  PasswordBuffer private_first;
  PasswordBuffer private_second;
  private_first.Store(first.data(), first.size());
  private_second.Store(second.data(), second.size());

  NetPacket plain;
  std::memset(&plain, 0x33, sizeof(plain));
  NetPacket sealed_first = plain;
  NetPacket sealed_second = plain;
  SealPacket(&sealed_first, &private_first);
  SealPacket(&sealed_second, &private_second);
  ASSERT_NE(std::memcmp(&sealed_first, &sealed_second, sizeof(plain)), 0);

  PasswordBuffer shared;
  shared.Store(first.data(), first.size());
  // The writer keeps replacing the password for as long as the reader works.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; !done.load(); ++i) {
      const std::string& next = (i % 2 == 0) ? second : first;
      shared.Store(next.data(), next.size());
    }
  });

  int sealed_with_first = 0;
  int sealed_with_second = 0;
  int opened = 0;
  int mixed = 0;
  for (int n = 0; n < 3000; ++n) {
    NetPacket packet = plain;
    SealPacket(&packet, &shared);
    if (std::memcmp(&packet, &sealed_first, sizeof(packet)) == 0) {
      ++sealed_with_first;
    } else if (std::memcmp(&packet, &sealed_second, sizeof(packet)) == 0) {
      ++sealed_with_second;
    } else {
      ++mixed;
    }
    // A reply sealed under the first password opens exactly when that one was read whole.
    NetPacket reply = sealed_first;
    if (OpenPacket(&reply, &shared) == 0) {
      ++opened;
      EXPECT_EQ(std::memcmp(reply.data, plain.data, NET_PAYLOAD_SIZE), 0);
    }
  }
  done.store(true);
  writer.join();
  EXPECT_EQ(mixed, 0);
  std::printf("seals under first %d, second %d, replies opened %d\n", sealed_with_first,
              sealed_with_second, opened);
}

}  // namespace
