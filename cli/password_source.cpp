#include "cli/password_source.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>

#include "device/device_engine.h"
#include "net/seal.h"

const char PASSWORD_SOURCES_TEXT[] =
    "--password-file FILE (first line) or the environment variable TORVEXA_PASSWORD";

namespace {

// The terminal's settings while echo is off, for the signal handler to put back.
termios saved_settings;
volatile sig_atomic_t echo_off = 0;

void RestoreEchoAndDie(int signal_number) {
  if (echo_off) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_settings);
  std::signal(signal_number, SIG_DFL);
  raise(signal_number);
}

void WriteError(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// One line from standard input, byte by byte so nothing past it is consumed.
bool ReadInputLine(std::string* line) {
  line->clear();
  for (;;) {
    char c;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return !line->empty();
    if (c == '\n') break;
    line->push_back(c);
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

}  // namespace

void SecretText::Wipe() {
  if (!text_.empty()) SecureWipe(&text_[0], text_.size());
  text_.clear();
}

bool ProcessTerminal::Interactive() const { return isatty(STDIN_FILENO) == 1; }

bool ProcessTerminal::ReadSecret(const std::string& prompt, SecretText* line) {
  // Echo goes off before the prompt shows, so nothing typed in answer is ever echoed.
  termios settings{};
  const bool terminal = tcgetattr(STDIN_FILENO, &settings) == 0;
  struct sigaction restore{};
  struct sigaction old_int{};
  struct sigaction old_term{};
  if (terminal) {
    saved_settings = settings;
    restore.sa_handler = RestoreEchoAndDie;
    sigaction(SIGINT, &restore, &old_int);
    sigaction(SIGTERM, &restore, &old_term);
    settings.c_lflag &= static_cast<tcflag_t>(~ECHO);
    settings.c_lflag |= ECHONL;
    echo_off = 1;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &settings);
  }
  WriteError(prompt);
  const bool read = ReadInputLine(&line->text());
  if (terminal) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_settings);
    echo_off = 0;
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
  } else {
    WriteError("\n");
  }
  return read;
}

bool ProcessTerminal::ReadLine(const std::string& prompt, std::string* line) {
  WriteError(prompt);
  return ReadInputLine(line);
}

bool ReadFirstLine(const std::string& path, SecretText* line, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::getline(in, line->text());
  if (in.bad()) {
    *error = "cannot read " + path;
    line->Wipe();
    return false;
  }
  if (!line->text().empty() && line->text().back() == '\r') line->text().pop_back();
  return true;
}

bool ObtainPassword(const std::string& file, const char* environment, Terminal& terminal, SecretText* password,
                    PasswordOrigin* origin, std::string* error) {
  if (!file.empty()) {
    *origin = PasswordOrigin::PASSWORD_FILE;
    return ReadFirstLine(file, password, error);
  }
  if (environment != nullptr) {
    *origin = PasswordOrigin::ENVIRONMENT;
    password->text() = environment;
    return true;
  }
  if (terminal.Interactive()) {
    *origin = PasswordOrigin::PROMPT;
    if (!terminal.ReadSecret("Device password: ", password)) {
      *error = "no password was typed";
      return false;
    }
    return true;
  }
  *origin = PasswordOrigin::NONE;
  password->Wipe();
  return true;
}

bool ObtainNewPassword(const std::string& file, Terminal& terminal, SecretText* password, std::string* error) {
  SecretText confirmation;
  if (!file.empty()) {
    if (!ReadFirstLine(file, password, error)) return false;
    confirmation.text() = password->text();
  } else if (terminal.Interactive()) {
    if (!terminal.ReadSecret("New device password: ", password) ||
        !terminal.ReadSecret("New device password again: ", &confirmation)) {
      password->Wipe();
      *error = "no new password was typed";
      return false;
    }
  } else {
    *error = "no new password: give --new-password-file FILE, or run on a terminal to type it";
    return false;
  }
  switch (CheckNewPassword(password->text(), confirmation.text())) {
    case NewPasswordCheck::OK:
      return true;
    case NewPasswordCheck::MISMATCH:
      *error = "the two passwords differ";
      break;
    case NewPasswordCheck::TOO_LONG:
      *error = "a device password holds at most " + std::to_string(NEW_PASSWORD_MAX_BYTES) + " bytes";
      break;
  }
  password->Wipe();
  return false;
}
