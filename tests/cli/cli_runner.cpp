// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/cli/cli_runner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

extern char** environ;

namespace clitest {

namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// Writes all of input to fd while reading out and err until both close.
void Exchange(int in_fd, const std::string& input, int out_fd, int err_fd, std::string* out, std::string* err) {
  size_t written = 0;
  if (input.empty() && in_fd >= 0) {
    close(in_fd);
    in_fd = -1;
  }
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? out : err)->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        (i == 0 ? out_fd : err_fd) = -1;
      }
    }
    if (in_fd >= 0 && fds[2].revents != 0) {
      const ssize_t n = write(in_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n < 0 && errno != EINTR) written = input.size();
      if (written == input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
}

}  // namespace

nlohmann::json CliRun::Json() const { return nlohmann::json::parse(out, nullptr, false); }

std::string CliPath() { return TORVEXA_CLI_PATH; }

CliProcess::CliProcess(const std::vector<std::string>& args, const CliOptions& options) : input_(options.input) {
  std::vector<std::string> argv{CliPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // A variable the options give replaces the test's own (the first of a name is the one read).
    const std::string name(*entry, std::strcspn(*entry, "="));
    if (name != "TORVEXA_PASSWORD" && options.env.count(name) == 0) env.emplace_back(*entry);
  }
  for (const auto& [key, value] : options.env) env.push_back(key + "=" + value);
  std::vector<char*> argv_pointers, env_pointers;
  for (std::string& arg : argv) argv_pointers.push_back(arg.data());
  argv_pointers.push_back(nullptr);
  for (std::string& entry : env) env_pointers.push_back(entry.data());
  env_pointers.push_back(nullptr);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return;
  const pid_t pid = fork();
  if (pid == 0) {
    if (!options.input.empty()) {
      dup2(in_pipe[0], STDIN_FILENO);
    } else {
      const int null_fd = open("/dev/null", O_RDONLY);
      dup2(null_fd, STDIN_FILENO);
    }
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    close_range(3, ~0U, 0);
    execve(argv_pointers[0], argv_pointers.data(), env_pointers.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    return;
  }
  pid_ = pid;
  in_ = in_pipe[1];
  out_ = out_pipe[0];
  err_ = err_pipe[0];
}

CliProcess::~CliProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  Wait();
}

void CliProcess::Signal(int signal_number) const {
  if (pid_ > 0) kill(pid_, signal_number);
}

std::string CliProcess::WaitForLine(const std::function<bool(const std::string&)>& match,
                                    std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    for (std::size_t end; (end = out_text_.find('\n', out_looked_at_)) != std::string::npos;) {
      const std::string line = out_text_.substr(out_looked_at_, end - out_looked_at_);
      out_looked_at_ = end + 1;
      if (match(line)) return line;
    }
    if (out_ < 0) return "";
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) return "";
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? out_text_ : err_text_).append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        (i == 0 ? out_ : err_) = -1;
      }
    }
  }
}

CliRun CliProcess::Wait() {
  CliRun run;
  if (pid_ <= 0) return run;
  run.out = out_text_;
  run.err = err_text_;
  Exchange(in_, input_, out_, err_, &run.out, &run.err);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

CliRun RunCli(const std::vector<std::string>& args, const CliOptions& options) { return CliProcess(args, options).Wait(); }

CliTest::CliTest() {
  char pattern[] = "/tmp/torvexa-cli-test-XXXXXX";
  if (mkdtemp(pattern) != nullptr) dir_ = pattern;
  // Every program the test runs keeps its store in the test's folder, unless the test says otherwise
  // (before any thread of the test exists).
  setenv("TORVEXA_STORE", StorePath().c_str(), 1);
}

CliTest::~CliTest() {
  unsetenv("TORVEXA_STORE");
  if (!dir_.empty()) nftw(dir_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void CliTest::StartDevices(std::vector<std::string> args, testsupport::TestNetworkOptions network_options) {
  bool has_password = false;
  for (const std::string& arg : args) has_password = has_password || arg == "--password";
  if (!has_password) args.insert(args.end(), {"--password", PASSWORD});
  bed_ = std::make_unique<testsupport::DeviceTestBed>(std::move(network_options));
  ASSERT_TRUE(bed_->Start(args)) << bed_->error();
}

std::string CliTest::WriteFile(const std::string& name, const std::string& content) {
  const std::string path = Path(name);
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

std::vector<testsupport::EmulatorLogEntry> CliTest::LogUpToNow() {
  std::vector<testsupport::EmulatorLogEntry> before;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in device{};
  device.sin_family = AF_INET;
  device.sin_port = htons(50000);
  inet_pton(AF_INET, network().DeviceAddress().c_str(), &device.sin_addr);
  // A datagram too short to be a request: the emulator logs it as "short" and does nothing else.
  const char marker[] = "marker";
  sendto(fd, marker, sizeof marker, 0, reinterpret_cast<const sockaddr*>(&device), sizeof device);
  close(fd);
  testsupport::EmulatorLogEntry found;
  const long previous = last_marker_;
  EXPECT_TRUE(emulator().WaitForLog(
      [previous](const testsupport::EmulatorLogEntry& entry) { return entry.outcome == "short" && entry.seq > previous; },
      std::chrono::seconds(20), &found));
  last_marker_ = found.seq;
  for (const auto& entry : emulator().Log()) {
    if (entry.seq >= found.seq) break;
    if (entry.outcome != "short") before.push_back(entry);
  }
  return before;
}

int CliTest::CountOutcome(const std::string& outcome) {
  int count = 0;
  for (const auto& entry : LogUpToNow()) count += entry.outcome == outcome ? 1 : 0;
  return count;
}

void CliTest::ExpectRefusedBeforeSending(const std::vector<Refusal>& refusals) {
  for (const Refusal& refusal : refusals) {
    const CliRun run = RunCli(refusal.command, refusal.options);
    std::string words;
    for (const std::string& word : refusal.command) words += " " + word;
    EXPECT_EQ(run.status, refusal.status) << words << ": " << run.err;
    EXPECT_FALSE(run.err.empty()) << words;
    EXPECT_NE(run.err.find(refusal.message), std::string::npos) << words << ": " << run.err;
  }
  EXPECT_TRUE(LogUpToNow().empty());
  EXPECT_EQ(emulator().ReadState(0).config[34], 80);
}

TerminalSession RunOnTerminal(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& dialogue) {
  TerminalSession session;
  std::vector<std::string> argv{CliPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  // Made before the fork: the child only execs.
  std::vector<char*> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "TORVEXA_PASSWORD=", 17) != 0) env.push_back(*entry);
  }
  env.push_back(nullptr);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    execve(pointers[0], pointers.data(), env.data());
    _exit(127);
  }
  if (pid < 0) return session;
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  size_t next = 0;
  for (;;) {
    // Answer each prompt once it is on the screen.
    if (next < dialogue.size() && session.screen.find(dialogue[next].first) != std::string::npos) {
      const std::string& answer = dialogue[next].second;
      if (write(master, answer.data(), answer.size()) < 0) break;
      session.screen += "<typed>";
      ++next;
    }
    pollfd watch{master, POLLIN, 0};
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(guard - std::chrono::steady_clock::now()).count());
    if (left <= 0 || poll(&watch, 1, left) <= 0) break;
    char buffer[512];
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the program has closed the terminal
    session.screen.append(buffer, static_cast<size_t>(n));
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  session.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return session;
}

std::string Mac(int device) {
  char text[18];
  std::snprintf(text, sizeof text, "02:77:00:00:00:%02X", 1 + device);
  return text;
}

}  // namespace clitest
