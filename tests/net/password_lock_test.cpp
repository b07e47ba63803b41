// The password buffer is rewritten on one thread while another derives keys from it: every
// derivation must see one whole password, never a mix (ThreadSanitizer checks the lock).
#include "net/seal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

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
