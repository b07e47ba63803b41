// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/password_source.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "base/file_reading.h"
#include "base/secure_wipe.h"
#include "cli/cli_words.h"
#include "cli/translation.h"
#include "device/device_engine.h"

const char* PasswordSourcesText() {
  return _("--password-file FILE (first line) or the environment variable TORVEXA_PASSWORD");
}

std::string CannotReadText(const std::string& path, int error_number) {
  // TRANSLATORS: a file, and the system's words for why it cannot be read.
  return Formatted(_("cannot read %s: %s"), path.c_str(), std::strerror(error_number));
}

std::string LargerThanText(const std::string& path, std::size_t limit) {
  // TRANSLATORS: a file, and the most it may hold ("1 MiB").
  return Formatted(_("%s is larger than %s: not read"), path.c_str(), ByteCountWords(limit).c_str());
}

namespace {

// The terminal's settings while echo is off, for the signal handler to put back.
termios saved_settings;
volatile sig_atomic_t echo_off = 0;

// The signal is blocked while its handler runs, so the raised one is delivered on return, with the
// default action: the program still dies by that signal, but with echo back on.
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

// Bytes of an answer kept at most; the rest of a longer line is read and dropped.
constexpr size_t INPUT_LINE_KEPT = 1024;

// One line from standard input, byte by byte so nothing past it is consumed.
bool ReadInputLine(SecretText* line) {
  line->Wipe();
  bool any = false;
  for (;;) {
    char c;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return any;
    any = true;
    if (c == '\n') break;
    if (line->text().size() < INPUT_LINE_KEPT) line->Append(&c, 1);
  }
  if (!line->text().empty() && line->text().back() == '\r') line->text().pop_back();
  return true;
}

}  // namespace

bool ProcessTerminal::Interactive() const { return isatty(STDIN_FILENO) == 1; }

bool ProcessTerminal::ReadSecret(const std::string& prompt, SecretText* line) {
  // Echo goes off before the prompt shows, so nothing typed in answer is ever echoed.
  termios settings{};
  const bool terminal = tcgetattr(STDIN_FILENO, &settings) == 0;
  struct sigaction restore{};
  struct sigaction old_int{};
  struct sigaction old_term{};
  if (terminal) {
    // The settings are saved before the handlers go in and before echo_off is set, so the handler
    // cannot restore settings that were not yet stored.
    saved_settings = settings;
    restore.sa_handler = RestoreEchoAndDie;
    sigaction(SIGINT, &restore, &old_int);
    sigaction(SIGTERM, &restore, &old_term);
    settings.c_lflag &= static_cast<tcflag_t>(~ECHO);
    // ECHONL still shows the newline at the end of the answer, so the cursor moves to the next
    // row; without a terminal the newline is written below instead.
    settings.c_lflag |= ECHONL;
    echo_off = 1;
    // TCSAFLUSH also drops input typed ahead but not yet read, so earlier keystrokes do not become
    // part of the answer.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &settings);
  }
  WriteError(prompt);
  const bool read = ReadInputLine(line);
  if (terminal) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_settings);
    echo_off = 0;
    // The earlier handlers return only after echo is back on, so a signal in between still goes
    // through RestoreEchoAndDie.
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
  } else {
    WriteError("\n");
  }
  return read;
}

bool ProcessTerminal::ReadLine(const std::string& prompt, std::string* line) {
  WriteError(prompt);
  SecretText answer;
  const bool read = ReadInputLine(&answer);
  *line = answer.text();
  return read;
}

bool ReadSecretFile(const std::string& path, std::size_t limit, SecretText* text, std::string* error,
                    unsigned* mode) {
  int error_number = 0;
  switch (ReadSecretFileAtMost(path, limit, text, &error_number, mode)) {
    case FileRead::READ:
      return true;
    case FileRead::CANNOT_READ:
      *error = CannotReadText(path, error_number);
      return false;
    case FileRead::TOO_LARGE:
      *error = LargerThanText(path, limit);
      return false;
  }
  return false;
}

std::string ReadableByOthersWarning(const std::string& path, unsigned mode) {
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", mode & 07777u);
  return Formatted(_("%s can be read by other users (mode %s); chmod 600 %s keeps it yours"), path.c_str(), octal,
                   path.c_str());
}

bool ReadFirstLine(const std::string& path, SecretText* line, std::string* error, std::string* warning) {
  unsigned mode = 0;
  int error_number = 0;
  bool whole = false;
  // Room for a byte-order mark, the longest password and CR LF: the rest of the file is not read.
  if (!ReadSecretFilePrefix(path, 3 + PASSWORD_MAX_BYTES + 2, line, &whole, &error_number, &mode)) {
    *error = CannotReadText(path, error_number);
    return false;
  }
  std::string& text = line->text();
  // Editors on Windows start a UTF-8 file with a byte-order mark; it is no part of the password.
  const size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  size_t end = text.find('\n', start);
  if (end == std::string::npos && !whole) {
    line->Wipe();
    *error = Formatted(_("the first line of %s is longer than a password may be (%zu bytes)"), path.c_str(),
                       PASSWORD_MAX_BYTES);
    return false;
  }
  if (end == std::string::npos) end = text.size();
  if (end > start && text[end - 1] == '\r') --end;
  // Moved and cut in place, the rest overwritten before it is let go.
  const size_t length = end - start;
  if (start > 0) std::memmove(&text[0], &text[start], length);
  if (text.size() > length) SecureWipe(&text[length], text.size() - length);
  text.resize(length);
  if (warning != nullptr && ReadableByOthers(mode)) {
    *warning = ReadableByOthersWarning(path, mode);
  }
  return true;
}

bool CheckPasswordText(const std::string& password, const std::string& what, std::string* error) {
  switch (CheckSecretText(password)) {
    case SecretTextProblem::NONE:
      if (password.size() > PASSWORD_MAX_BYTES || DeviceTextBytes(password) > PASSWORD_MAX_BYTES) {
        // TRANSLATORS: %s names the password: "the password in pw", "TORVEXA_PASSWORD".
        *error = Formatted(_("%s is longer than a device takes: at most %zu bytes, as written and in the devices' "
                             "encoding"),
                           what.c_str(), PASSWORD_MAX_BYTES);
        return false;
      }
      return true;
    case SecretTextProblem::NUL_BYTE:
    case SecretTextProblem::NOT_UTF8:
      *error = PasswordNotTextText(what, CheckSecretText(password));
      return false;
  }
  return false;
}

bool ObtainPassword(const std::string& file, const char* environment, Terminal& terminal, SecretText* password,
                    PasswordOrigin* origin, std::string* error, std::string* warning) {
  std::string what;
  if (!file.empty()) {
    *origin = PasswordOrigin::PASSWORD_FILE;
    if (!ReadFirstLine(file, password, error, warning)) return false;
    // TRANSLATORS: what a message about the password calls it ("%s holds a NUL byte; ...").
    what = Formatted(_("the password in %s"), file.c_str());
  } else if (environment != nullptr) {
    *origin = PasswordOrigin::ENVIRONMENT;
    password->text() = environment;
    what = "TORVEXA_PASSWORD";
  } else if (terminal.Interactive()) {
    *origin = PasswordOrigin::PROMPT;
    if (!terminal.ReadSecret(_("Device password: "), password)) {
      *error = _("no password was typed");
      return false;
    }
    what = _("the password typed");
  } else {
    *origin = PasswordOrigin::NONE;
    password->Wipe();
    return true;
  }
  if (CheckPasswordText(password->text(), what, error)) return true;
  password->Wipe();
  return false;
}

bool ObtainNewPassword(const std::string& file, Terminal& terminal, SecretText* password, std::string* error,
                       std::string* warning) {
  SecretText confirmation;
  std::string what;
  if (!file.empty()) {
    if (!ReadFirstLine(file, password, error, warning)) return false;
    confirmation.text() = password->text();
    what = Formatted(_("the new password in %s"), file.c_str());
  } else if (terminal.Interactive()) {
    if (!terminal.ReadSecret(_("New device password: "), password) ||
        !terminal.ReadSecret(_("New device password again: "), &confirmation)) {
      password->Wipe();
      *error = _("no new password was typed");
      return false;
    }
    what = _("the new password typed");
  } else {
    *error = _("no new password: give --new-password-file FILE, or run on a terminal to type it");
    return false;
  }
  switch (CheckNewPassword(password->text(), confirmation.text())) {
    case NewPasswordCheck::OK:
      if (CheckPasswordText(password->text(), what, error)) return true;
      break;
    case NewPasswordCheck::MISMATCH:
      *error = _("the two passwords differ");
      break;
    case NewPasswordCheck::TOO_LONG:
      *error = Formatted(_("a device password holds at most %zu bytes"), NEW_PASSWORD_MAX_BYTES);
      break;
  }
  password->Wipe();
  return false;
}
