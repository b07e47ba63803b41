// SPDX-License-Identifier: GPL-3.0-or-later
// When the emulator refuses to start: only a namespace proven private lets it broadcast. The
// refusal itself is driven with made-up facts, never by starting it on the machine's real network;
// the real program is started in the private namespaces that tests and users make.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/netns_guard.h"
#include "tests/support/test_network.h"
#include "tools/emulator/namespace_check.h"

namespace {

using emulator::NamespaceFacts;
using emulator::NamespaceId;

constexpr uint64_t NSFS = 4;
const NamespaceId INITIAL_NET{NSFS, 4026531833};
const NamespaceId TEST_NET{NSFS, 4026532176};
const NamespaceId INITIAL_USER{NSFS, emulator::INITIAL_USER_NAMESPACE_INODE};
const NamespaceId CHILD_USER{NSFS, 4026532174};
const NamespaceId UNKNOWN{};

TEST(NamespaceCheck, StartsOnlyWhereTheNamespaceIsProvenPrivate) {
  struct Case {
    const char* name;
    NamespaceFacts facts;
    bool starts;
  };
  const Case cases[] = {
      {"root on the host", {INITIAL_NET, INITIAL_NET, INITIAL_USER, true}, false},
      {"root after unshare --net, or in an ip netns", {TEST_NET, INITIAL_NET, INITIAL_USER, true}, true},
      {"root whose /proc hides PID 1 and the kernel threads", {TEST_NET, UNKNOWN, INITIAL_USER, true}, false},
      {"user on the host: /proc/1 unreadable", {INITIAL_NET, UNKNOWN, INITIAL_USER, true}, false},
      {"user after unshare --net --map-root-user", {TEST_NET, UNKNOWN, CHILD_USER, true}, true},
      {"user namespace without a network namespace of its own", {INITIAL_NET, UNKNOWN, CHILD_USER, false}, false},
      {"a readable reference wins over ownership", {INITIAL_NET, INITIAL_NET, CHILD_USER, true}, false},
      {"own user namespace unreadable", {TEST_NET, UNKNOWN, UNKNOWN, true}, false},
      {"own network namespace unreadable", {UNKNOWN, INITIAL_NET, INITIAL_USER, true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(emulator::IsPrivateNetworkNamespace(c.facts), c.starts);
    std::string message;
    EXPECT_EQ(emulator::CheckNetworkNamespace(c.facts, false, &message), c.starts ? 0 : -1);
    if (!c.starts) {
      EXPECT_NE(message.find("real LAN"), std::string::npos) << message;
      EXPECT_NE(message.find("--lan"), std::string::npos) << message;
    }
    // --lan means a real network is intended: nothing is refused.
    std::string unused;
    EXPECT_EQ(emulator::CheckNetworkNamespace(c.facts, true, &unused), 0);
  }
}

// Starts the emulator in a user and network namespace of its own, as an unprivileged user's
// harness makes them, and waits for it to say it listens. Returns its exit status after SIGTERM,
// or -1 when it did not get ready.
int StartInNewUserNamespace(std::string* output) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  const std::string binary = testsupport::EmulatorProcess::ExecutablePath();
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(126);
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) _exit(125);
    dup2(pipe_fds[1], STDOUT_FILENO);
    dup2(pipe_fds[1], STDERR_FILENO);
    execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipe_fds[1]);
  if (pid < 0) {
    close(pipe_fds[0]);
    return -1;
  }
  bool ready = false;
  char buffer[512];
  for (;;) {
    pollfd pfd{pipe_fds[0], POLLIN, 0};
    if (poll(&pfd, 1, 20000) <= 0) break;  // deadlock guard only
    ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    output->append(buffer, static_cast<size_t>(n));
    if (output->find("READY") != std::string::npos) {
      ready = true;
      break;
    }
  }
  close(pipe_fds[0]);
  kill(pid, SIGTERM);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ready) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Where tests and users run it: the harness's own namespace, an ip netns made inside it, and a
// namespace an unprivileged user made (the harness as a normal user, where /proc/1 is unreadable).
TEST(NamespaceCheck, TheEmulatorStartsInEveryKindOfPrivateNamespace) {
  EXPECT_TRUE(emulator::IsPrivateNetworkNamespace(emulator::ReadNamespaceFacts()));

  testsupport::EmulatorProcess own;
  ASSERT_TRUE(own.Start({}, "")) << own.error();
  EXPECT_EQ(own.Stop(), 0);

  testsupport::DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({})) << bed.error();
  EXPECT_EQ(bed.emulator().Stop(), 0);

  std::string output;
  EXPECT_EQ(StartInNewUserNamespace(&output), 0) << output;
}

}  // namespace
