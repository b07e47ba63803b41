// SPDX-License-Identifier: GPL-3.0-or-later
// Where passwords come from. Never the command line (every user sees it in `ps`): a file, the
// environment, or a prompt without echo on the terminal.
#pragma once

#include <cstddef>
#include <string>

#include "base/file_reading.h"
#include "base/secret_text.h"

// The person at the terminal, if any.
class Terminal {
 public:
  virtual ~Terminal() = default;
  // True when standard input is a terminal, so questions can be asked.
  virtual bool Interactive() const = 0;
  // Shows prompt, reads one line without echoing it. False at the end of input.
  virtual bool ReadSecret(const std::string& prompt, SecretText* line) = 0;
  // Shows prompt, reads one line.
  virtual bool ReadLine(const std::string& prompt, std::string* line) = 0;
};

// Standard input for answers, standard error for prompts. Echo comes back on, also after Ctrl-C.
class ProcessTerminal : public Terminal {
 public:
  bool Interactive() const override;
  bool ReadSecret(const std::string& prompt, SecretText* line) override;
  bool ReadLine(const std::string& prompt, std::string* line) override;
};

enum class PasswordOrigin { PASSWORD_FILE, ENVIRONMENT, PROMPT, NONE };

// The longest password a device takes: its buffer holds 255 bytes in the devices' encoding.
constexpr std::size_t PASSWORD_MAX_BYTES = 255;

// A whole file of at most `limit` bytes, read without a stream buffer that would keep a copy (a plan
// may hold passwords), and never past the limit. *mode: its permission bits, when not null. False
// with *error when it cannot be read or holds more (the message names the limit).
bool ReadSecretFile(const std::string& path, std::size_t limit, SecretText* text, std::string* error,
                    unsigned* mode = nullptr);

// The warning that a file can be read by other users (ReadableByOthers).
std::string ReadableByOthersWarning(const std::string& path, unsigned mode);

// The first line of a file, without a UTF-8 byte-order mark before it and without its line end; no
// more than a password's bytes are read, and a longer first line is refused. *warning (when not
// null) says so when other users may read the file.
bool ReadFirstLine(const std::string& path, SecretText* line, std::string* error, std::string* warning = nullptr);

// A password must be UTF-8 text without NUL bytes: a NUL would end it early (the device would take
// only what comes before), and bytes that are not UTF-8 cannot be put into the devices' encoding. It
// holds at most PASSWORD_MAX_BYTES bytes, as written and in the devices' encoding (a longer one would
// be cut). False with *error saying which; `what` names it ("the password in FILE").
bool CheckPasswordText(const std::string& password, const std::string& what, std::string* error);

// The device password (UTF-8): from `file` when not empty, else `environment` (the value of
// TORVEXA_PASSWORD, may be null), else a prompt when the terminal is interactive, else empty
// (origin NONE). False with *error when the file cannot be read or the password is not text
// (CheckPasswordText). *warning as ReadFirstLine gives it.
bool ObtainPassword(const std::string& file, const char* environment, Terminal& terminal, SecretText* password,
                    PasswordOrigin* origin, std::string* error, std::string* warning = nullptr);

// A new device password: the first line of `file`, or typed twice at the terminal. Checked as the
// window checks it (the two must match, at most 15 bytes) and as CheckPasswordText does. False
// with *error otherwise. *warning as ReadFirstLine gives it.
bool ObtainNewPassword(const std::string& file, Terminal& terminal, SecretText* password, std::string* error,
                       std::string* warning = nullptr);

// The words that say where a password may come from, for messages.
const char* PasswordSourcesText();

// "cannot read FILE: No such file or directory", the system's words for errno after the file.
std::string CannotReadText(const std::string& path, int error_number);
// "FILE is larger than 1 MiB: not read".
std::string LargerThanText(const std::string& path, std::size_t limit);
