// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/test_network.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <iterator>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

namespace {

// A deadlock guard only: 250 devices write their state files before READY, which on a loaded
// machine under a sanitizer has taken over 5 s.
constexpr int START_TIMEOUT_MS = 60000;

std::string StripPrefix(const std::string& cidr) { return cidr.substr(0, cidr.find('/')); }

// The pointers lead into the strings of argv, so argv must stay alive and unchanged until exec.
// The closing null is what tells execv where the list ends.
std::vector<char*> ArgvPointers(std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  return pointers;
}

// A missing file and an empty one both give an empty string; found is how a caller tells them
// apart.
std::string ReadWholeFile(const std::string& path, bool* found = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (found != nullptr) *found = static_cast<bool>(in);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::string text = ReadWholeFile(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Raw value of "key": in one flat JSON line: a number, true/false/null, or a string's content.
bool JsonValue(const std::string& line, const std::string& key, std::string* value) {
  // The quotes and the colon are part of the search text, so looking for cmd cannot hit a longer
  // key that merely ends in cmd. The colon must follow the key directly.
  const std::string needle = "\"" + key + "\":";
  size_t at = line.find(needle);
  if (at == std::string::npos) return false;
  at += needle.size();
  if (at < line.size() && line[at] == '"') {
    size_t end = line.find('"', at + 1);
    if (end == std::string::npos) return false;
    *value = line.substr(at + 1, end - at - 1);
    return true;
  }
  // A bare value runs to the next comma or closing brace: in {"seq":12,"cmd":3} seq yields 12 and
  // cmd yields 3.
  size_t end = line.find_first_of(",}", at);
  *value = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
  return true;
}

// Gives -1 for a missing key, an empty value or anything with text left after the digits, so null
// and 12.5 both count as no number.
long JsonNumber(const std::string& line, const std::string& key) {
  std::string value;
  if (!JsonValue(line, key, &value) || value.empty()) return -1;
  char* end = nullptr;
  long number = std::strtol(value.c_str(), &end, 10);
  return *end == '\0' ? number : -1;
}

EmulatorLogEntry ParseLogLine(const std::string& line) {
  EmulatorLogEntry entry;
  entry.line = line;
  entry.seq = JsonNumber(line, "seq");
  entry.length = JsonNumber(line, "length");
  entry.cmd = JsonNumber(line, "cmd");
  entry.param = JsonNumber(line, "param");
  entry.device = JsonNumber(line, "device");
  entry.replies = std::max(0L, JsonNumber(line, "replies"));
  JsonValue(line, "from", &entry.from);
  JsonValue(line, "mac", &entry.mac);
  JsonValue(line, "token", &entry.token);
  JsonValue(line, "outcome", &entry.outcome);
  JsonValue(line, "event", &entry.event);
  if (!entry.event.empty()) JsonValue(line, "ip", &entry.ip);
  std::string verified;
  if (JsonValue(line, "verified", &verified)) {
    entry.verified = verified == "true" ? 1 : verified == "false" ? 0 : -1;
  }
  return entry;
}

// A non-zero result from remove makes nftw stop the walk, so the first entry that cannot be
// deleted leaves the rest in place.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// FTW_DEPTH visits a folder's contents before the folder itself, which must be empty to be
// removed. FTW_PHYS keeps the walk from following symbolic links, so a link is deleted and its
// target is left alone.
void RemoveTree(const std::string& path) { nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

// Work folders are named after the test process; one whose process is gone was left by a test
// that was killed or exited without its destructors.
const char WORK_DIR_PREFIX[] = "torvexa-emulator-";

void RemoveStaleWorkDirs(const std::string& parent) {
  DIR* dir = opendir(parent.c_str());
  if (dir == nullptr) return;
  const size_t prefix_length = std::strlen(WORK_DIR_PREFIX);
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.compare(0, prefix_length, WORK_DIR_PREFIX) != 0) continue;
    char* end = nullptr;
    long owner = std::strtol(name.c_str() + prefix_length, &end, 10);
    // For "torvexa-emulator-1234-abCdEf" strtol reads 1234 and stops at the dash. Names of another
    // shape are skipped, and so are numbers of 0 or below, which kill would take as process
    // groups.
    if (end == name.c_str() + prefix_length || *end != '-' || owner <= 0) continue;
    // Signal 0 delivers nothing and only asks whether the process exists. Only ESRCH proves it is
    // gone; EPERM means it runs under another user, so its folder stays.
    if (kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH) RemoveTree(parent + "/" + name);
  }
  closedir(dir);
}

}  // namespace

// Goes by the environment variable alone: unset, or any value but exactly "1", means no.
// RunProgram, Up and Start ask here before they change anything.
bool InPrivateNetworkNamespace() {
  const char* flag = std::getenv("TORVEXA_IN_NETNS");
  return flag != nullptr && std::strcmp(flag, "1") == 0;
}

// Returns the program's exit status, 127 when it could not be executed, and -1 when it was not
// started or a signal ended it. With output given, stdout and stderr are collected there together;
// otherwise the program shares the caller's.
int RunProgram(const std::vector<std::string>& argv, std::string* output) {
  // Network set-up commands must never touch the real network.
  if (argv.empty() || !InPrivateNetworkNamespace()) return -1;
  std::vector<std::string> args = argv;
  // Built before the fork, so that the child has no memory to allocate; another thread may have
  // held the allocator's lock at that moment.
  std::vector<char*> pointers = ArgvPointers(args);
  int pipe_fds[2] = {-1, -1};
  if (output != nullptr && pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) {
    if (output != nullptr) {
      close(pipe_fds[0]);
      close(pipe_fds[1]);
    }
    return -1;
  }
  if (pid == 0) {
    if (output != nullptr) {
      // The copies made by dup2 do not carry the close-on-exec flag, so they survive exec while
      // the pipe's own descriptors do not.
      dup2(pipe_fds[1], STDOUT_FILENO);
      dup2(pipe_fds[1], STDERR_FILENO);
    }
    close_range(3, ~0U, 0);
    execvp(pointers[0], pointers.data());
    // _exit rather than exit, so the child neither runs the test program's exit handlers nor
    // flushes its copied stdio buffers a second time.
    _exit(127);
  }
  if (output != nullptr) {
    // While the parent held this write end open, the read below would never see the end of the
    // output.
    close(pipe_fds[1]);
    output->clear();
    char buffer[4096];
    // The pipe is drained before waitpid: a program that writes more than the pipe holds would
    // otherwise block, and both sides would wait for each other.
    for (;;) {
      ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output->append(buffer, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Polls every 5 ms. The condition is tried before the clock is looked at, so even a zero timeout
// tests it, and once more at the deadline in case it has just come true.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool RouteBroadcastToLoopback() {
  if (!InPrivateNetworkNamespace()) return false;
  std::string output;
  // With replace the command also succeeds when the route is already there, so this can be called
  // repeatedly.
  return RunProgram({"ip", "route", "replace", "255.255.255.255/32", "dev", "lo"}, &output) == 0;
}

// --- TestNetwork ---

TestNetwork::TestNetwork(TestNetworkOptions options) : options_(std::move(options)) {}

TestNetwork::~TestNetwork() { Down(); }

// Callers build the message before Down runs, and Down leaves error_ alone, so the first cause
// survives the clean-up.
bool TestNetwork::Fail(const std::string& what) {
  error_ = what;
  Down();
  return false;
}

bool TestNetwork::Up() {
  if (up_) return true;
  if (!InPrivateNetworkNamespace()) {
    error_ = "not inside a private network namespace (run through tests/harness/in-netns)";
    return false;
  }
  const TestNetworkOptions& o = options_;
  std::string output;
  // RunProgram clears the shared output when it starts a command, so a failure message quotes just
  // the command that failed.
  auto run = [&output](const std::vector<std::string>& argv) { return RunProgram(argv, &output) == 0; };

  if (!run({"ip", "netns", "add", o.device_namespace})) return Fail("ip netns add: " + output);
  // Each flag is set only after its step succeeded. If a namespace of this name already exists,
  // the add fails, the flag stays false and Down does not delete what this object did not make.
  namespace_made_ = true;
  if (!run({"ip", "link", "add", o.tool_interface, "type", "veth", "peer", "name", o.device_interface})) {
    return Fail("ip link add veth: " + output);
  }
  link_made_ = true;
  if (!run({"ip", "link", "set", o.device_interface, "netns", o.device_namespace})) {
    return Fail("moving the device end: " + output);
  }
  for (const std::string& cidr : o.tool_addresses) {
    if (!run({"ip", "addr", "add", cidr, "dev", o.tool_interface})) return Fail("ip addr add " + cidr + ": " + output);
  }
  if (!run({"ip", "link", "set", o.tool_interface, "up"})) return Fail("tool end up: " + output);
  const std::string& ns = o.device_namespace;
  // The device end gets its address only after the move, since an interface loses its addresses
  // when it changes namespace.
  if (!run({"ip", "-n", ns, "addr", "add", o.device_address, "dev", o.device_interface}) ||
      !run({"ip", "-n", ns, "link", "set", "lo", "up"}) ||
      !run({"ip", "-n", ns, "link", "set", o.device_interface, "up"})) {
    return Fail("device end: " + output);
  }
  // A veth end is "up" at once but carries nothing until both ends report it; a datagram sent
  // before that is dropped without a word.
  auto carrying = [&](const std::vector<std::string>& argv) {
    std::string link;
    return RunProgram(argv, &link) == 0 && link.find("state UP") != std::string::npos;
  };
  if (!WaitUntil([&] { return carrying({"ip", "-o", "link", "show", "dev", o.tool_interface}) &&
                              carrying({"ip", "-n", ns, "-o", "link", "show", "dev", o.device_interface}); },
                 std::chrono::seconds(60))) {
    return Fail("the link never came up");
  }
  up_ = true;
  return true;
}

// Works from the two flags rather than from up_, so it also undoes a half-finished Up. The flags
// are cleared whatever the commands return, which makes a second call do nothing.
void TestNetwork::Down() {
  std::string output;
  // Deleting one end of a veth pair deletes both, wherever the other end lives.
  if (link_made_) RunProgram({"ip", "link", "del", options_.tool_interface}, &output);
  if (namespace_made_) RunProgram({"ip", "netns", "del", options_.device_namespace}, &output);
  link_made_ = false;
  namespace_made_ = false;
  up_ = false;
}

bool TestNetwork::AddToolAddress(const std::string& cidr) {
  if (!up_) return false;
  std::string output;
  if (RunProgram({"ip", "addr", "add", cidr, "dev", options_.tool_interface}, &output) != 0) {
    error_ = "ip addr add " + cidr + ": " + output;
    return false;
  }
  // Remembered so that ToolAddress can return it by index; a later Up after Down will add it again
  // as well.
  options_.tool_addresses.push_back(cidr);
  return true;
}

std::string TestNetwork::ToolAddress(size_t i) const {
  return i < options_.tool_addresses.size() ? StripPrefix(options_.tool_addresses[i]) : std::string();
}

std::string TestNetwork::DeviceAddress() const { return StripPrefix(options_.device_address); }

// --- EmulatedDeviceState ---

std::vector<uint8_t> EmulatedDeviceState::FlashBlock(int block) const {
  const size_t start = static_cast<size_t>(block) * 256;
  // Block 2 covers bytes 512 to 767. A negative block, or one that does not fit wholly inside the
  // flash, gives an empty vector.
  if (block < 0 || start + 256 > flash.size()) return {};
  return std::vector<uint8_t>(flash.begin() + static_cast<long>(start),
                              flash.begin() + static_cast<long>(start + 256));
}

// Gives -1 when the status file had no such name; a value that does not begin with a number reads
// as 0.
int EmulatedDeviceState::Counter(const std::string& name) const {
  auto it = status.find(name);
  return it == status.end() ? -1 : std::atoi(it->second.c_str());
}

// --- EmulatorProcess ---

EmulatorProcess::EmulatorProcess() = default;

EmulatorProcess::~EmulatorProcess() {
  // The emulator has to be gone before its folder is, or it could still write files there during
  // the removal.
  Stop();
  if (!work_dir_.empty()) RemoveTree(work_dir_);
}

std::string EmulatorProcess::ExecutablePath() {
  const char* path = std::getenv("TORVEXA_EMULATOR");
  if (path != nullptr && *path != '\0') return path;
  return TORVEXA_EMULATOR_PATH;
}

bool EmulatorProcess::Start(const std::vector<std::string>& args, const std::string& netns) {
  if (running()) {
    error_ = "already running";
    return false;
  }
  if (!InPrivateNetworkNamespace()) {
    error_ = "not inside a private network namespace (run through tests/harness/in-netns)";
    return false;
  }
  if (work_dir_.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    const std::string parent = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    RemoveStaleWorkDirs(parent);
    std::string pattern = parent + "/" + WORK_DIR_PREFIX + std::to_string(getpid()) + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      error_ = std::string("mkdtemp: ") + std::strerror(errno);
      return false;
    }
    work_dir_ = pattern;
  }
  // Every start gets a fresh log and state, numbered so an earlier run's files stay readable.
  static int runs = 0;
  const std::string run = std::to_string(++runs);
  log_path_ = work_dir_ + "/log" + run + ".jsonl";
  log_cache_.clear();
  log_read_offset_ = 0;
  state_dir_ = work_dir_ + "/state" + run;

  std::vector<std::string> argv{ExecutablePath()};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"--log", log_path_, "--state-dir", state_dir_, "--reset-from", ResetPath()});
  std::vector<char*> pointers = ArgvPointers(argv);

  int netns_fd = -1;
  if (!netns.empty()) {
    const std::string netns_path = "/run/netns/" + netns;
    netns_fd = open(netns_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (netns_fd < 0) {
      error_ = "cannot open " + netns_path + ": " + std::strerror(errno);
      return false;
    }
  }
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    if (netns_fd >= 0) close(netns_fd);
    error_ = std::string("pipe: ") + std::strerror(errno);
    return false;
  }

  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec: the test may run threads.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(126);
    if (netns_fd >= 0 && setns(netns_fd, CLONE_NEWNET) != 0) _exit(125);
    dup2(pipe_fds[1], STDOUT_FILENO);
    // The test's own sockets must not live on in the emulator after the test closes them.
    close_range(3, ~0U, 0);
    execv(pointers[0], pointers.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  if (netns_fd >= 0) close(netns_fd);
  if (pid < 0) {
    close(pipe_fds[0]);
    error_ = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  pid_ = pid;

  // Wait for the line that says the emulator listens.
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(START_TIMEOUT_MS);
  bool ready = false;
  while (!ready) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{pipe_fds[0], POLLIN, 0};
    int polled = poll(&pfd, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) break;
    char buffer[256];
    ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;  // exited before it was ready
    seen.append(buffer, static_cast<size_t>(n));
    ready = seen.find("READY") != std::string::npos && seen.find('\n') != std::string::npos;
  }
  close(pipe_fds[0]);
  if (!ready) {
    int status = Stop();
    error_ = "emulator did not start (exit status " + std::to_string(status) + "; output: " + seen + ")";
    return false;
  }
  return true;
}

std::string EmulatorProcess::ResetPath() const { return work_dir_ + "/reset-options"; }

bool EmulatorProcess::Reset(const std::vector<std::string>& args) {
  if (!running()) {
    error_ = "not running";
    return false;
  }
  // One option a line, its value after it.
  std::string text;
  for (const std::string& arg : args) {
    const bool option = !arg.empty() && arg[0] == '-';
    text += (text.empty() ? "" : option ? "\n" : " ") + arg;
  }
  {
    std::ofstream out(ResetPath(), std::ios::binary | std::ios::trunc);
    out << text << "\n";
    if (!out) {
      error_ = "cannot write " + ResetPath();
      return false;
    }
  }
  // The emulator's answer is the first line after those logged so far: the reset, or why not.
  const size_t before = RefreshLog().size();
  kill(pid_, SIGHUP);
  EmulatorLogEntry answer;
  const bool logged = WaitUntil(
      [&] {
        const std::vector<EmulatorLogEntry>& log = RefreshLog();
        for (size_t i = before; i < log.size(); ++i) {
          if (log[i].event == "reset" || log[i].line.find("\"error\":\"reset") != std::string::npos) {
            answer = log[i];
            return true;
          }
        }
        return false;
      },
      std::chrono::milliseconds(START_TIMEOUT_MS));
  if (!logged || answer.event != "reset") {
    error_ = logged ? "reset refused: " + answer.line : "the emulator did not log its reset";
    return false;
  }
  return true;
}

// Asks with SIGTERM and waits without a time limit. Returns the exit status, or -1 when nothing
// was running or a signal ended the emulator. Clearing pid_ keeps a later call from signalling an
// id the system has reused.
int EmulatorProcess::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid_, &status, 0);
  } while (waited < 0 && errno == EINTR);
  pid_ = -1;
  if (waited < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Hands out a copy, which stays as it is when a later refresh extends the cache.
std::vector<EmulatorLogEntry> EmulatorProcess::Log() const { return RefreshLog(); }

const std::vector<EmulatorLogEntry>& EmulatorProcess::RefreshLog() const {
  if (log_path_.empty()) return log_cache_;
  // Only the lines added since the last call are read and parsed; a long transfer's log is
  // polled often.
  std::ifstream in(log_path_, std::ios::binary);
  if (in) {
    in.seekg(static_cast<std::streamoff>(log_read_offset_));
    std::string added((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t start = 0;
    for (size_t end = added.find('\n'); end != std::string::npos; end = added.find('\n', start)) {
      if (end > start) log_cache_.push_back(ParseLogLine(added.substr(start, end - start)));
      start = end + 1;
    }
    // If "a", a newline and "bc" were added, start ends at 2: the first line is parsed and "bc" is
    // read again next time, together with its remainder.
    log_read_offset_ += start;  // a line still being written is read next time
  }
  return log_cache_;
}

// Searches the whole log of the current run, so an entry written before the call also matches, and
// the earliest match wins. The predicate sees the same entries again on each poll and should have
// no side effects.
bool EmulatorProcess::WaitForLog(const std::function<bool(const EmulatorLogEntry&)>& predicate,
                                 std::chrono::milliseconds timeout, EmulatorLogEntry* found) const {
  return WaitUntil(
      [&] {
        for (const EmulatorLogEntry& entry : RefreshLog()) {
          if (predicate(entry)) {
            if (found != nullptr) *found = entry;
            return true;
          }
        }
        return false;
      },
      timeout);
}

EmulatedDeviceState EmulatorProcess::ReadState(int device) const {
  EmulatedDeviceState state;
  const std::string dir = state_dir_ + "/device" + std::to_string(device);
  std::string status = ReadWholeFile(dir + "/status", &state.found);
  // The status file decides whether the device counts as found; any of the other files may be
  // missing and then gives an empty vector.
  if (!state.found) return state;
  std::istringstream lines(status);
  std::string line;
  while (std::getline(lines, line)) {
    size_t equals = line.find('=');
    // Split at the first equals sign, so a value may contain more of them; for a repeated name the
    // last line wins.
    if (equals != std::string::npos) state.status[line.substr(0, equals)] = line.substr(equals + 1);
  }
  state.config = ReadBytes(dir + "/config.bin");
  state.password = ReadBytes(dir + "/password.bin");
  state.uri = ReadBytes(dir + "/uri.bin");
  state.flash = ReadBytes(dir + "/flash.bin");
  return state;
}

std::vector<std::string> EmulatorProcess::AliasBytes() const {
  std::vector<std::string> aliases;
  for (int device = 0;; ++device) {
    bool found = false;
    const std::string status = ReadWholeFile(state_dir_ + "/device" + std::to_string(device) + "/status", &found);
    if (!found) break;
    const size_t at = status.find("alias_hex=");
    if (at == std::string::npos) continue;
    const size_t start = at + 10;
    const std::string hex = status.substr(start, status.find('\n', start) - start);
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    aliases.push_back(bytes);
  }
  return aliases;
}

// --- DeviceTestBed ---

bool DeviceTestBed::Start(const std::vector<std::string>& emulator_args) {
  // The network comes first because the emulator's Start opens the namespace that Up creates. Up
  // returns at once when the network already stands, so the emulator can be started again on it.
  if (!network_.Up()) return false;
  return emulator_.Start(emulator_args, network_.options().device_namespace);
}

std::string DeviceTestBed::error() const {
  if (!network_.error().empty()) return network_.error();
  return emulator_.error();
}

}  // namespace testsupport
