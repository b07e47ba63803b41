// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/cli/cli_runner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "base/printable_text.h"
#include "base/text_encoding.h"
#include "net/packet.h"
#include "tests/support/made_locales.h"

extern char** environ;

namespace clitest {

namespace {

// Under ThreadSanitizer the threaded tests look for races, and every test runs under ASan as well:
// there each case's Chinese run is held to its English one, not here again.
#if defined(__SANITIZE_THREAD__)
constexpr bool CHINESE_RUNS = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool CHINESE_RUNS = false;
#else
constexpr bool CHINESE_RUNS = true;
#endif
#else
constexpr bool CHINESE_RUNS = true;
#endif

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// A store's file and those SQLite keeps beside it.
void RemoveStore(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((path + suffix).c_str());
}

// The store a run uses: --store's, else TORVEXA_STORE as the run's environment or the test's names
// it; empty with --no-store, or when neither names one.
std::string StoreOfRun(const std::vector<std::string>& args, const CliOptions& options) {
  std::string store;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--no-store") return "";
    if (args[i] == "--store" && i + 1 < args.size()) store = args[i + 1];
    if (args[i].rfind("--store=", 0) == 0) store = args[i].substr(std::strlen("--store="));
  }
  if (!store.empty()) return store;
  const auto given = options.env.find("TORVEXA_STORE");
  if (given != options.env.end()) return given->second;
  const char* test = std::getenv("TORVEXA_STORE");
  return test != nullptr ? test : "";
}

// The store at `from` as it is now, copied to `to` (nothing there when there is none): through
// SQLite's backup, whole even while another program of the test writes it; a file that is no
// database, byte for byte.
void CopyStore(const std::string& from, const std::string& to) {
  RemoveStore(to);
  struct stat info {};
  if (stat(from.c_str(), &info) != 0) return;
  sqlite3* source = nullptr;
  sqlite3* copy = nullptr;
  bool copied = false;
  if (sqlite3_open_v2(from.c_str(), &source, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_open_v2(to.c_str(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK) {
    if (sqlite3_backup* backup = sqlite3_backup_init(copy, "main", source, "main")) {
      int step = SQLITE_BUSY;
      // A writer's moment: a guard against a hang, never a measure.
      for (int tries = 0; tries < 1000 && (step == SQLITE_BUSY || step == SQLITE_LOCKED); ++tries) {
        step = sqlite3_backup_step(backup, -1);
        if (step == SQLITE_BUSY || step == SQLITE_LOCKED) sqlite3_sleep(10);
      }
      copied = sqlite3_backup_finish(backup) == SQLITE_OK && step == SQLITE_DONE;
    }
  }
  sqlite3_close(source);
  sqlite3_close(copy);
  if (!copied) {
    RemoveStore(to);
    for (const char* suffix : {"", "-wal", "-journal"}) {
      std::ifstream in(from + suffix, std::ios::binary);
      if (in) std::ofstream(to + suffix, std::ios::binary) << in.rdbuf();
    }
  }
  chmod(to.c_str(), info.st_mode & 07777);
}

// The files under `folder` that a case's arguments name (a plan, a page, a report it writes), as the
// English run left them, put back once the Chinese run wrote its own: the test goes on with the
// English run's.
class FilesOfCase {
 public:
  FilesOfCase(const std::vector<std::string>& args, const std::string& folder) {
    for (const std::string& arg : args) {
      const std::size_t value = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos;
      const std::string path = value != std::string::npos ? arg.substr(value + 1) : arg;
      if (folder.empty() || path.rfind(folder + "/", 0) != 0) continue;
      Kept kept;
      kept.path = path;
      struct stat info {};
      kept.existed = stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
      if (stat(path.c_str(), &info) == 0 && !kept.existed) continue;  // a folder, a device: not ours to keep
      if (kept.existed) {
        std::ifstream in(path, std::ios::binary);
        kept.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      kept_.push_back(std::move(kept));
    }
  }
  ~FilesOfCase() {
    for (const Kept& kept : kept_) {
      if (!kept.existed) {
        unlink(kept.path.c_str());
        continue;
      }
      std::ifstream in(kept.path, std::ios::binary);
      const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (now != kept.bytes) std::ofstream(kept.path, std::ios::binary | std::ios::trunc) << kept.bytes;
    }
  }
  FilesOfCase(const FilesOfCase&) = delete;
  FilesOfCase& operator=(const FilesOfCase&) = delete;

 private:
  struct Kept {
    std::string path;
    bool existed = false;
    std::string bytes;
  };
  std::vector<Kept> kept_;
};

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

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

namespace {

const char* const LOCALE_VARIABLES[] = {"LC_ALL", "LANG", "LANGUAGE", "LC_MESSAGES", "LC_CTYPE"};

// Made once for the test program, whatever locales the machine has.
const testsupport::MadeLocales& Locales() {
  static const testsupport::MadeLocales made({"zh_CN.UTF-8"});
  return made;
}

// Lines, and on a terminal each drawing of a line redrawn in place.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (const char c : text) {
    if (c == '\n' || c == '\r') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// The line with what no translation changes taken out: device texts and the user's words (whole:
// no letter or digit beside them), then quoted texts, paths, the program's name, MACs, addresses,
// numbers and progress bars; a terminal's control sequences are left out.
std::string Masked(std::string line, const std::vector<std::string>& device_texts) {
  static const std::regex QUOTED("\"[^\"]*\"|“[^”]*”|'[^']*'");
  static const std::regex PATH("(^|[\\s(（])/[^\\s)）]*");
  static const std::regex PROGRAM("torvexa-cli");
  static const std::regex MAC("([0-9A-Fa-f]{2}[:-]){5}[0-9A-Fa-f]{2}|\\b[0-9A-Fa-f]{12}\\b");
  static const std::regex ADDRESS("[0-9]{1,3}(\\.[0-9]{1,3}){3}(/[0-9]+)?(:[0-9]+)?");
  static const std::regex NUMBER("[0-9]+([.:,][0-9]+)*%?");
  static const std::regex BAR("\\[[#-]+\\]");
  static const std::regex ESCAPE("\x1b\\[[0-9;]*[A-Za-z]");
  for (const std::string& text : device_texts) {
    if (text.empty()) continue;
    for (size_t at = line.find(text); at != std::string::npos; at = line.find(text, at + 1)) {
      const size_t end = at + text.size();
      const auto apart = [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); };
      if ((at == 0 || apart(line[at - 1])) && (end == line.size() || apart(line[end]))) {
        line.replace(at, text.size(), "\x01");
      }
    }
  }
  // A terminal's moves go; a path keeps what stands before it.
  line = std::regex_replace(std::regex_replace(std::regex_replace(line, ESCAPE, ""), QUOTED, "\x01"), PATH, "$1\x01");
  for (const std::regex* pattern : {&PROGRAM, &MAC, &ADDRESS, &NUMBER, &BAR}) {
    line = std::regex_replace(line, *pattern, "\x01");
  }
  return line;
}

// What is left is words: letters of any script.
bool HasWords(const std::string& masked) {
  for (unsigned char c : masked) {
    if (std::isalpha(c) || c >= 0x80) return true;
  }
  return false;
}

// The phrases of a masked line: runs of two or more words (a word has a small letter; a masked value
// may stand between them) one space apart. Two spaces (a table's or an event line's cells), any
// other character and a word in capitals (a placeholder, an acronym) end a run.
std::vector<std::string> Phrases(const std::string& masked) {
  std::vector<std::string> phrases;
  std::vector<std::string> run;
  int words = 0;
  const auto end_run = [&] {
    while (!run.empty() && run.back() == "\x01") run.pop_back();
    if (words >= 2) {
      std::string phrase;
      for (const std::string& token : run) phrase += (phrase.empty() ? "" : " ") + token;
      phrases.push_back(phrase);
    }
    run.clear();
    words = 0;
  };
  std::string token;
  bool space = false;
  const auto end_token = [&] {
    if (token.empty()) return;
    const bool word = std::any_of(token.begin(), token.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    const bool masked_value = token == "\x01";
    if (word || (masked_value && !run.empty())) {
      run.push_back(token);
      words += word ? 1 : 0;
    } else {
      end_run();
    }
    token.clear();
  };
  for (const char c : masked) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '\x01';
    if (letter) {
      token += c;
      space = false;
    } else if (c == ' ' && !space) {
      end_token();
      space = true;
    } else {
      end_token();
      end_run();
      space = false;
    }
  }
  end_token();
  end_run();
  return phrases;
}

// A document with what differs from run to run (times, durations) taken out.
nlohmann::json WithoutTimes(nlohmann::json document) {
  if (document.is_object()) {
    for (auto& [key, value] : document.items()) {
      if (key == "seconds" || key == "gone_seconds" || key == "silent_seconds" || key == "time") {
        value = nullptr;
      } else {
        value = WithoutTimes(value);
      }
    }
  } else if (document.is_array()) {
    for (auto& item : document) item = WithoutTimes(item);
  }
  return document;
}

// JSON, or JSON lines, without their times; null when it is neither.
nlohmann::json ScriptDocuments(const std::string& out) {
  nlohmann::json whole = nlohmann::json::parse(out, nullptr, false);
  if (!whole.is_discarded()) return WithoutTimes(whole);
  nlohmann::json lines = nlohmann::json::array();
  for (const std::string& line : Lines(out)) {
    nlohmann::json one = nlohmann::json::parse(line, nullptr, false);
    if (one.is_discarded()) return nullptr;
    lines.push_back(WithoutTimes(one));
  }
  return lines;
}

bool Has(const std::vector<std::string>& args, const char* word) {
  for (const std::string& arg : args) {
    if (arg == word) return true;
  }
  return false;
}

}  // namespace

bool NamesALocale(const CliOptions& options) {
  for (const char* name : LOCALE_VARIABLES) {
    if (options.env.count(name) != 0) return true;
  }
  return false;
}

const std::string& MadeLocalesDir() { return Locales().dir(); }
const std::string& MadeLocalesProblem() { return Locales().problem(); }

CliOptions InLanguage(CliOptions options, Language language) {
  for (const char* name : LOCALE_VARIABLES) options.env[name] = "";
  if (language == Language::CHINESE) {
    options.env["LANG"] = "zh_CN.UTF-8";
    options.env["LOCPATH"] = Locales().dir();
  } else {
    options.env["LANG"] = "C.UTF-8";
  }
  return options;
}

void ExpectLinesTranslated(const std::string& name, const std::string& english, const std::string& chinese,
                           const std::vector<std::string>& given_texts) {
  // The longest first, so that a text inside another is not taken out of it first.
  std::vector<std::string> device_texts = given_texts;
  std::sort(device_texts.begin(), device_texts.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::set<std::string> english_lines;
  std::set<std::string> english_phrases;
  for (const std::string& line : Lines(english)) {
    const std::string masked = Masked(line, device_texts);
    if (HasWords(masked)) english_lines.insert(masked);
    for (const std::string& phrase : Phrases(masked)) english_phrases.insert(phrase);
  }
  for (const std::string& line : Lines(chinese)) {
    const std::string masked = Masked(line, device_texts);
    EXPECT_EQ(english_lines.count(masked), 0u)
        << name << ": a line the same as in English: \"" << line << "\"\nEnglish:\n" << english << "Chinese:\n"
        << chinese;
    // Nor a piece of an English sentence inside a line that is otherwise Chinese.
    for (const std::string& phrase : Phrases(masked)) {
      for (const std::string& said : english_phrases) {
        EXPECT_EQ((" " + phrase + " ").find(" " + said + " "), std::string::npos)
            << name << ": English words \"" << std::regex_replace(said, std::regex("\x01"), "…") << "\" in \"" << line
            << "\"\nEnglish:\n" << english
            << "Chinese:\n" << chinese;
      }
    }
  }
}

void ExpectTranslated(const std::string& name, const std::vector<std::string>& args, const CliRun& english,
                      const CliRun& chinese, const std::vector<std::string>& device_texts) {
  EXPECT_EQ(chinese.status, english.status) << name << "\nEnglish:\n" << english.err << "Chinese:\n" << chinese.err;
  // report --csv FILE writes its CSV into the file, and says on standard output where it went.
  const bool csv = Has(args, "--csv") && !Has(args, "report");
  const bool json = Has(args, "--json");
  if (csv) EXPECT_EQ(chinese.out, english.out) << name << ": CSV";
  if (json) {
    const nlohmann::json english_documents = ScriptDocuments(english.out);
    EXPECT_FALSE(english_documents.is_null()) << name << ": not JSON: " << english.out;
    EXPECT_EQ(ScriptDocuments(chinese.out), english_documents) << name << ": JSON";
  }
  const bool for_people = !csv && !json;
  // What the user gave is said back as it was given.
  std::vector<std::string> texts = device_texts;
  texts.insert(texts.end(), args.begin(), args.end());
  ExpectLinesTranslated(name, (for_people ? english.out : "") + english.err,
                        (for_people ? chinese.out : "") + chinese.err, texts);
}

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
  random_emulator_ = false;
  for (const std::string& arg : args) {
    has_password = has_password || arg == "--password";
    random_emulator_ = random_emulator_ || arg == "--loss" || arg == "--reply-loss" || arg == "--duplicate";
  }
  if (!has_password) args.insert(args.end(), {"--password", PASSWORD});
  bed_ = std::make_unique<testsupport::DeviceTestBed>(std::move(network_options));
  ASSERT_TRUE(bed_->Start(args)) << bed_->error();
}

std::string CliTest::WriteFile(const std::string& name, const std::string& content) {
  const std::string path = Path(name);
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

CliRun CliTest::RunCli(const std::vector<std::string>& args, const CliOptions& options) {
  if (NamesALocale(options)) return clitest::RunCli(args, options);
  if (!CHINESE_RUNS) return clitest::RunCli(args, InLanguage(options, Language::ENGLISH));
  FollowEmulatorLog();
  const long start = last_marker_;
  // The store as the English run finds it, for the Chinese run. A store the test made elsewhere (one
  // that cannot be written, one on a full disk) is the test's as it is: a copy would not be like it.
  const std::string store = StoreOfRun(args, options);
  const std::string kept =
      !store.empty() && store.substr(0, store.rfind('/')) == dir_ ? Path(".chinese-twin.db") : std::string();
  if (!kept.empty()) CopyStore(store, kept);
  const CliRun english = clitest::RunCli(args, InLanguage(options, Language::ENGLISH));
  long end = -1;
  bool changed = bed_ != nullptr && random_emulator_;
  if (bed_ != nullptr && !changed) {
    end = Mark();
    static const std::set<std::string> CHANGING_NOTHING{"search", "config-read", "bad-tag", "refused", "not-addressed",
                                                         "wrong-product"};
    for (const testsupport::EmulatorLogEntry& entry : Logged(start, end)) {
      changed = changed || !entry.event.empty() || CHANGING_NOTHING.count(entry.outcome) == 0;
    }
  }
  if (changed) {
    if (!kept.empty()) RemoveStore(kept);
    return english;
  }
  EXPECT_EQ(MadeLocalesProblem(), "");
  const CliRun chinese = RunChineseTwin(args, options, store, kept);
  // What the Chinese run sent is no part of the test.
  if (bed_ != nullptr) hidden_.emplace_back(end, Mark());
  std::string words;
  for (const std::string& arg : args) words += " " + arg;
  ExpectTranslated("torvexa-cli" + words, args, english, chinese, DeviceTexts());
  return english;
}

CliRun CliTest::RunChineseTwin(const std::vector<std::string>& args, const CliOptions& options,
                               const std::string& store, const std::string& kept) {
  CliOptions chinese = InLanguage(options, Language::CHINESE);
  const FilesOfCase files(args, dir_);
  if (kept.empty()) return clitest::RunCli(args, chinese);
  std::vector<std::string> twin_args = args;
  bool named = false;
  for (std::size_t i = 0; i < twin_args.size(); ++i) {
    if (twin_args[i] == "--store" && i + 1 < twin_args.size()) {
      twin_args[i + 1] = kept;
      named = true;
    } else if (twin_args[i].rfind("--store=", 0) == 0) {
      twin_args[i] = "--store=" + kept;
      named = true;
    }
  }
  if (!named) chinese.env["TORVEXA_STORE"] = kept;
  CliRun run = clitest::RunCli(twin_args, chinese);
  RemoveStore(kept);
  ReplaceAll(run.out, kept, store);
  ReplaceAll(run.err, kept, store);
  return run;
}

void CliTest::ExpectStepsTranslated(const std::vector<std::string>& emulator_args, const Step& steps,
                                    testsupport::TestNetworkOptions network_options) {
  ASSERT_EQ(MadeLocalesProblem(), "");
  std::map<std::vector<std::string>, CliRun> english;
  for (Language language : {Language::ENGLISH, Language::CHINESE}) {
    bed_.reset();
    RemoveStore(StorePath());
    StartDevices(emulator_args, network_options);
    if (HasFatalFailure()) return;
    last_marker_ = -1;
    hidden_.clear();
    for (const StepRun& step : steps(language)) {
      if (language == Language::ENGLISH) {
        english[step.args] = step.run;
        continue;
      }
      std::string words;
      for (const std::string& arg : step.args) words += " " + arg;
      const auto found = english.find(step.args);
      ASSERT_NE(found, english.end()) << words;
      ExpectTranslated(words, step.args, found->second, step.run, DeviceTexts());
    }
  }
}

std::vector<std::string> CliTest::DeviceTexts() {
  std::vector<std::string> texts{"any"};
  if (bed_ == nullptr) return texts;
  texts.push_back(network().options().tool_interface);
  for (std::string bytes : emulator().AliasBytes()) {
    bytes.resize(SEARCH_ALIAS_SIZE - 1);  // as the engine reads it: its last byte the terminator
    const std::string alias = ToUtf8(bytes.c_str());
    texts.push_back(alias);
    texts.push_back(PrintableText(alias));
  }
  return texts;
}

std::vector<testsupport::EmulatorLogEntry> CliTest::LogUpToNow() { return Logged(-1, Mark()); }

void CliTest::FollowEmulatorLog() {
  if (bed_ == nullptr || emulator().log_path() == marked_log_) return;
  marked_log_ = emulator().log_path();
  last_marker_ = -1;
  hidden_.clear();
}

long CliTest::Mark() {
  FollowEmulatorLog();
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
  return found.seq;
}

std::vector<testsupport::EmulatorLogEntry> CliTest::Logged(long after, long before) {
  std::vector<testsupport::EmulatorLogEntry> logged;
  for (const auto& entry : emulator().Log()) {
    if (entry.seq <= after) continue;
    if (entry.seq >= before) break;
    const bool hidden = std::any_of(hidden_.begin(), hidden_.end(), [&](const std::pair<long, long>& range) {
      return entry.seq > range.first && entry.seq < range.second;
    });
    if (entry.outcome != "short" && !hidden) logged.push_back(entry);
  }
  return logged;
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

TerminalSession RunOnTerminal(const std::vector<std::string>& args,
                              const std::vector<std::pair<std::string, std::string>>& dialogue,
                              const std::map<std::string, std::string>& env_over) {
  TerminalSession session;
  std::vector<std::string> argv{CliPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  // Made before the fork: the child only execs.
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string name(*entry, std::strcspn(*entry, "="));
    if (name != "TORVEXA_PASSWORD" && env_over.count(name) == 0) entries.emplace_back(*entry);
  }
  for (const auto& [key, value] : env_over) entries.push_back(key + "=" + value);
  std::vector<char*> env;
  for (std::string& entry : entries) env.push_back(entry.data());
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
