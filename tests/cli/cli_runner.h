// SPDX-License-Identifier: GPL-3.0-or-later
// Runs the built torvexa-cli as a child process in the test's own network namespace, with the
// emulator of a DeviceTestBed answering on the other side of the test network.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <csignal>
#include <string>
#include <vector>

#include "tests/support/test_network.h"

namespace clitest {

// The password every emulated device has unless a test says otherwise.
constexpr const char* PASSWORD = "1234";

struct CliRun {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string out;
  std::string err;
  // Standard output as JSON (null when it is not JSON).
  nlohmann::json Json() const;
};

struct CliOptions {
  // Environment over the test's own: each variable replaces the test's of its name
  // (TORVEXA_PASSWORD is removed first unless given here).
  std::map<std::string, std::string> env{{"TORVEXA_PASSWORD", PASSWORD}};
  std::string input;  // standard input; empty: /dev/null
  std::string cwd;    // empty: the test's
};

// Path of the program under test.
std::string CliPath();
CliRun RunCli(const std::vector<std::string>& args, const CliOptions& options = {});

// The languages a case is run in. Each run's locale is set, over the test's own: English under
// C.UTF-8, Chinese under zh_CN.UTF-8 from locales the test program makes itself.
enum class Language { ENGLISH, CHINESE };
CliOptions InLanguage(CliOptions options, Language language);
// The options set a locale variable of their own: the case is about the language itself.
bool NamesALocale(const CliOptions& options);
// What LOCPATH names for the Chinese runs, and why it could not be made (empty when it was).
const std::string& MadeLocalesDir();
const std::string& MadeLocalesProblem();

// The check that every message test shares: the Chinese run of a case says the English run's
// texts in Chinese. The same exit status; JSON on standard output the same (timings aside) and CSV
// the same byte for byte; and no line of the Chinese run (standard output, unless it is JSON or
// CSV, and standard error) is a line of the English run once what no translation changes is masked
// in both: `device_texts` (aliases, interface names) and `args`, MACs, addresses, numbers, quoted texts, paths
// and the program's name (a line that is nothing else is left out); nor does a Chinese line hold a
// phrase of the English run's, two words or more of a sentence left English inside a translated
// line. `name` names the case in failures.
void ExpectTranslated(const std::string& name, const std::vector<std::string>& args, const CliRun& english,
                      const CliRun& chinese, const std::vector<std::string>& device_texts = {});
// The same for two texts said on a terminal or line by line (a watcher's events, a session's screen).
void ExpectLinesTranslated(const std::string& name, const std::string& english, const std::string& chinese,
                           const std::vector<std::string>& device_texts = {});

// The program running while the test acts on it (sends it a signal); its output is collected by
// Wait. Killed and reaped when it goes, if it has not ended.
// A process stopped (SIGSTOP) for as long as this lives: it goes on however the scope is left, so
// that it can be stopped for good afterwards.
class Stopped {
 public:
  explicit Stopped(pid_t pid) : pid_(pid) { kill(pid_, SIGSTOP); }
  ~Stopped() { kill(pid_, SIGCONT); }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;

 private:
  pid_t pid_;
};

class CliProcess {
 public:
  CliProcess(const std::vector<std::string>& args, const CliOptions& options = {});
  ~CliProcess();
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;

  bool started() const { return pid_ > 0; }
  void Signal(int signal_number) const;
  // Reads its standard output while it runs until a line that `match` accepts comes, looking at each
  // line once, in order; returns it. Empty when the program ended or `patience` (a guard against a
  // hang, never a measure) passed first. Its standard error is read meanwhile and kept.
  std::string WaitForLine(const std::function<bool(const std::string& line)>& match,
                          std::chrono::milliseconds patience = std::chrono::seconds(60));
  // Standard output and error read so far.
  const std::string& out_so_far() const { return out_text_; }
  const std::string& err_so_far() const { return err_text_; }
  // Reads its output until it ends, and its exit status.
  CliRun Wait();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string input_;
  std::string out_text_;  // read by WaitForLine
  std::string err_text_;
  std::size_t out_looked_at_ = 0;  // lines before this offset were looked at
};

// The program on a terminal of its own (standard input, output and error), without
// TORVEXA_PASSWORD. `dialogue`: each prompt and what is typed once it shows. The screen is
// everything the program wrote to the terminal and everything the terminal echoed, with
// "<typed>" where an answer was typed.
struct TerminalSession {
  int status = -1;
  std::string screen;
};
// `env` is set over the test's own environment.
TerminalSession RunOnTerminal(const std::vector<std::string>& args,
                              const std::vector<std::pair<std::string, std::string>>& dialogue,
                              const std::map<std::string, std::string>& env = {});

// A test with the emulator on the test network, files in a scratch folder, and a way to prove
// that a command sent nothing.
//
// Every run of the program through RunCli runs in English, and once more in Chinese when it changed
// nothing on a device (the emulator's log holds only searches, reads and refusals: a refusal, a
// failure, a read, a search, the help) and the emulator draws no random numbers (no --loss,
// --reply-loss or --duplicate): the two are held to ExpectTranslated. The test goes on with the
// English run, and the emulator's log shows it only what the English run sent. A store in the test's
// folder is the English run's too: the Chinese run has a copy of it as it was before the English run
// (its path said as the store's in what it writes), which goes once it ended; a file of the test's
// folder that the arguments name (a report written) is put back as the English run left it. Under
// ThreadSanitizer
// only the English run runs: the same tests hold the Chinese one to it under ASan.
class CliTest : public ::testing::Test {
 protected:
  CliTest();
  ~CliTest() override;

  // The program, in English, and in Chinese as above.
  CliRun RunCli(const std::vector<std::string>& args, const CliOptions& options = {});
  // Runs a case that changes devices in both languages, each on devices and a store of its own: for
  // each language the emulator is started anew with `emulator_args`, the test's store is removed, and
  // `steps` runs (each returns its runs with their arguments, which name them; a text that no single
  // run wrote, a watcher's lines, with none but its name), and the runs of the same arguments are held
  // to ExpectTranslated.
  struct StepRun {
    std::vector<std::string> args;
    CliRun run;
  };
  using Step = std::function<std::vector<StepRun>(Language language)>;
  void ExpectStepsTranslated(const std::vector<std::string>& emulator_args, const Step& steps,
                             testsupport::TestNetworkOptions network = {});
  // What the devices show that no translation changes: their aliases as the program writes them,
  // and the interfaces' names.
  std::vector<std::string> DeviceTexts();

  // Test network up and the emulator started with args (plus --password 1234 unless given).
  void StartDevices(std::vector<std::string> args, testsupport::TestNetworkOptions network = {});
  testsupport::EmulatorProcess& emulator() { return bed_->emulator(); }
  testsupport::TestNetwork& network() { return bed_->network(); }

  // A file in the scratch folder; returns its path.
  std::string WriteFile(const std::string& name, const std::string& content);
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // The store every program the test runs uses (TORVEXA_STORE), unless the test names another.
  std::string StorePath() const { return Path("fleet.db"); }

  // Every log entry (markers left out) from before a marker datagram that the test sends now. The
  // emulator handles datagrams in order, so whatever an earlier command sent is among them.
  std::vector<testsupport::EmulatorLogEntry> LogUpToNow();
  // Log entries up to now with this outcome.
  int CountOutcome(const std::string& outcome);

  // A command to be refused (as a usage error unless another status is given), a part of its message
  // (empty: any message), and the environment it runs with.
  struct Refusal {
    std::vector<std::string> command;
    std::string message;
    CliOptions options = {};
    int status = 2;
  };
  // Runs each command and expects its status and message; then that nothing reached a device and
  // device 0 keeps its port.
  void ExpectRefusedBeforeSending(const std::vector<Refusal>& refusals);

  std::unique_ptr<testsupport::DeviceTestBed> bed_;
  std::string dir_;
  long last_marker_ = -1;  // log sequence number of the last marker

 private:
  // Sends a marker and waits until the emulator logged it; returns its sequence number.
  long Mark();
  // A log of the emulator's the markers were not sent to (it was started anew): its numbers start over.
  void FollowEmulatorLog();
  // The Chinese run of a case: on a copy of the store the English run found (`kept`, when the store
  // is one of the test's folder), with that copy's path said as the store's.
  CliRun RunChineseTwin(const std::vector<std::string>& args, const CliOptions& options, const std::string& store,
                        const std::string& kept);
  // The entries logged between two sequence numbers (markers and the Chinese runs' left out).
  std::vector<testsupport::EmulatorLogEntry> Logged(long after, long before);

  bool random_emulator_ = false;  // the emulator draws random numbers: a second run would change the draws
  std::string marked_log_;        // the emulator's log the markers went to
  std::vector<std::pair<long, long>> hidden_;  // what Chinese runs sent: between these sequence numbers
};

// The emulator's MAC of device k.
std::string Mac(int device);

// Two bytes of a device's block or flash, the low one first.
inline std::uint16_t Le16(const std::vector<std::uint8_t>& bytes, size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

}  // namespace clitest
