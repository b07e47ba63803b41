// Where passwords come from. Never the command line (every user sees it in `ps`): a file, the
// environment, or a prompt without echo on the terminal.
#pragma once

#include <string>

// A text wiped from memory when it goes; passwords live in these.
class SecretText {
 public:
  SecretText() = default;
  ~SecretText() { Wipe(); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  std::string& text() { return text_; }
  const std::string& text() const { return text_; }
  void Wipe();

 private:
  std::string text_;
};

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

// The first line of a file, without its line end.
bool ReadFirstLine(const std::string& path, SecretText* line, std::string* error);

// The device password (UTF-8): from `file` when not empty, else `environment` (the value of
// TORVEXA_PASSWORD, may be null), else a prompt when the terminal is interactive, else empty
// (origin NONE). False with *error when the file cannot be read.
bool ObtainPassword(const std::string& file, const char* environment, Terminal& terminal, SecretText* password,
                    PasswordOrigin* origin, std::string* error);

// A new device password: the first line of `file`, or typed twice at the terminal. Checked as the
// window checks it (the two must match, at most 15 bytes). False with *error otherwise.
bool ObtainNewPassword(const std::string& file, Terminal& terminal, SecretText* password, std::string* error);

// The words that say where a password may come from, for messages.
extern const char PASSWORD_SOURCES_TEXT[];
