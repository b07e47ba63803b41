// SPDX-License-Identifier: GPL-3.0-or-later
// The SHA-256 the report's hash is checked against: OpenSSL's, not the GLib checksum the report uses.
#pragma once

#include <openssl/sha.h>

#include <cstdio>
#include <string>

namespace reporttest {

inline std::string OpensslSha256(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  for (unsigned char byte : digest) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    hex += pair;
  }
  return hex;
}

}  // namespace reporttest
