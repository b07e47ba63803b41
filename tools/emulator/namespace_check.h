// SPDX-License-Identifier: GPL-3.0-or-later
// Whether the emulator may start here: its replies are broadcasts, so in the machine's initial
// network namespace they would reach a real LAN. It starts only where the namespace is provably
// private, or when told with --lan that a real network is meant.
#pragma once

#include <cstdint>
#include <string>

namespace emulator {

// A namespace as its /proc/<pid>/ns/<kind> link shows it; ino 0 when it could not be read.
struct NamespaceId {
  uint64_t dev = 0;
  uint64_t ino = 0;

  bool known() const { return ino != 0; }
  bool operator==(const NamespaceId& other) const { return dev == other.dev && ino == other.ino; }
  bool operator!=(const NamespaceId& other) const { return !(*this == other); }
};

// The kernel gives the initial user namespace this fixed inode number.
constexpr uint64_t INITIAL_USER_NAMESPACE_INODE = 0xEFFFFFFD;

struct NamespaceFacts {
  NamespaceId own_net;
  // The network namespace of a process that lives in the machine's initial one: a kernel thread
  // when one is visible (they never leave it), else PID 1. Unknown when /proc does not let us
  // look, as for an unprivileged user.
  NamespaceId reference_net;
  NamespaceId own_user;
  // Our network namespace was made inside our own user namespace (the kernel names its owner).
  bool net_owned_by_own_user = false;
};

// Reads the facts of the calling process from /proc. Opens no socket.
NamespaceFacts ReadNamespaceFacts();

// True only when the facts prove the network namespace is not the initial one: it differs from
// the reference's, or, with no reference readable, it was made in a user namespace of our own
// that is not the initial one (so an unprivileged user made it). Anything else may be the real LAN.
bool IsPrivateNetworkNamespace(const NamespaceFacts& facts);

// 0 to go on; -1 when the emulator must not start, with the reason in *message.
int CheckNetworkNamespace(const NamespaceFacts& facts, bool lan, std::string* message);

}  // namespace emulator
