// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/emulator/namespace_check.h"

#include <fcntl.h>
#include <fstream>
#include <linux/nsfs.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace emulator {

namespace {

constexpr unsigned long PF_KTHREAD_FLAG = 0x00200000;

NamespaceId IdOf(const struct stat& st) {
  return NamespaceId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

NamespaceId StatNamespace(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {};
  return IdOf(st);
}

// The process flags (field 9 of /proc/<pid>/stat) mark kernel threads.
bool IsKernelThread(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  size_t paren = line.rfind(')');
  if (paren == std::string::npos) return false;
  std::istringstream fields(line.substr(paren + 1));
  std::string skipped;
  for (int field = 3; field < 9; ++field) fields >> skipped;
  unsigned long flags = 0;
  return static_cast<bool>(fields >> flags) && (flags & PF_KTHREAD_FLAG) != 0;
}

// kthreadd is PID 2 in the initial PID namespace; in any other PID namespace PID 2 is an
// ordinary process and PID 1 is the best we have.
NamespaceId ReferenceNet() {
  if (IsKernelThread(2)) {
    NamespaceId kernel = StatNamespace("/proc/2/ns/net");
    if (kernel.known()) return kernel;
  }
  return StatNamespace("/proc/1/ns/net");
}

// NS_GET_USERNS names the owner only when it is our own user namespace or one inside it; for an
// owner above ours it fails.
bool NetOwnedBy(const NamespaceId& user) {
  int net = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (net < 0) return false;
  int owner = ioctl(net, NS_GET_USERNS);
  close(net);
  if (owner < 0) return false;
  struct stat st {};
  bool same = fstat(owner, &st) == 0 && IdOf(st) == user;
  close(owner);
  return same;
}

}  // namespace

NamespaceFacts ReadNamespaceFacts() {
  NamespaceFacts facts;
  facts.own_net = StatNamespace("/proc/self/ns/net");
  facts.own_user = StatNamespace("/proc/self/ns/user");
  facts.reference_net = ReferenceNet();
  facts.net_owned_by_own_user = facts.own_user.known() && NetOwnedBy(facts.own_user);
  return facts;
}

bool IsPrivateNetworkNamespace(const NamespaceFacts& facts) {
  if (!facts.own_net.known()) return false;
  if (facts.reference_net.known()) return facts.own_net != facts.reference_net;
  return facts.net_owned_by_own_user && facts.own_user.known() &&
         facts.own_user.ino != INITIAL_USER_NAMESPACE_INODE;
}

int CheckNetworkNamespace(const NamespaceFacts& facts, bool lan, std::string* message) {
  if (lan || IsPrivateNetworkNamespace(facts)) return 0;
  *message = facts.own_net.known()
                 ? "refusing to start: this may be the machine's initial network namespace,"
                 : "refusing to start: cannot read /proc/self/ns/net to tell which network namespace this is,";
  *message +=
      " and the devices' replies are broadcasts that would reach a real LAN.\n"
      "Run it inside a private network namespace (tools/testnet.sh exec dev ...), or pass --lan\n"
      "to play devices on a real network on purpose.";
  return -1;
}

}  // namespace emulator
