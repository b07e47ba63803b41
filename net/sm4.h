// SPDX-License-Identifier: GPL-3.0-or-later
// SM4 block cipher (GB/T 32907-2016): key expansion and single-block operations.
// Pure functions of their arguments; safe on any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t SM4_BLOCK_SIZE = 16;
constexpr size_t SM4_KEY_SIZE = 16;
constexpr size_t SM4_ROUNDS = 32;

// Expands a 16-byte key into the 32 round keys (used for both directions).
void Sm4SetKey(const uint8_t key[SM4_KEY_SIZE], uint32_t round_keys[SM4_ROUNDS]);
// One block each; out may be the same buffer as in.
void Sm4EncryptBlock(const uint8_t in[SM4_BLOCK_SIZE], uint8_t out[SM4_BLOCK_SIZE],
                     const uint32_t round_keys[SM4_ROUNDS]);
void Sm4DecryptBlock(const uint8_t in[SM4_BLOCK_SIZE], uint8_t out[SM4_BLOCK_SIZE],
                     const uint32_t round_keys[SM4_ROUNDS]);
