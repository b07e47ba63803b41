// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/file_reading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/secure_wipe.h"

namespace {

// Reads up to limit + 1 bytes through `append`: one byte past the limit tells a file that is larger.
// Returns -1 with errno when the file cannot be read, else the bytes read.
template <typename Append>
long long ReadUpTo(const std::string& path, std::size_t limit, unsigned* mode, Append append) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0) {
    // close may overwrite errno, and the caller reports the errno of the open or fstat that
    // failed.
    const int saved = errno;
    if (fd >= 0) close(fd);
    errno = saved;
    return -1;
  }
  // Set before the first read, so the caller has the mode even when reading fails or the file is
  // too large.
  if (mode != nullptr) *mode = static_cast<unsigned>(status.st_mode & 07777);
  char chunk[4096];
  std::size_t total = 0;
  long long result = 0;
  while (total <= limit) {
    // With a limit of 5000 and full reads, the first pass asks for 4096 bytes and the second for
    // 905. The total can reach 5001, which ends the loop, but never more.
    const std::size_t want = std::min(sizeof chunk, limit + 1 - total);
    const ssize_t n = read(fd, chunk, want);
    // A signal arrived before any byte was read; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = -1;
      break;
    }
    if (n == 0) break;
    append(chunk, static_cast<std::size_t>(n));
    total += static_cast<std::size_t>(n);
  }
  // The wipe and close come between the failed read and the caller's look at errno, so its value
  // is carried across them.
  const int saved = errno;
  SecureWipe(chunk, sizeof chunk);
  close(fd);
  errno = saved;
  return result < 0 ? -1 : static_cast<long long>(total);
}

}  // namespace

FileRead ReadFileAtMost(const std::string& path, std::size_t limit, std::string* text, int* error_number,
                        unsigned* mode) {
  text->clear();
  const long long read = ReadUpTo(path, limit, mode, [text](const char* bytes, std::size_t n) { text->append(bytes, n); });
  if (read < 0) {
    *error_number = errno;
    // A read can fail after earlier chunks were appended; no partial text is handed out.
    text->clear();
    return FileRead::CANNOT_READ;
  }
  if (static_cast<std::size_t>(read) > limit) {
    // Drops the one byte read past the limit.
    text->resize(limit);
    return FileRead::TOO_LARGE;
  }
  return FileRead::READ;
}

FileRead ReadSecretFileAtMost(const std::string& path, std::size_t limit, SecretText* text, int* error_number,
                              unsigned* mode) {
  bool whole = false;
  // Reads through ReadSecretFilePrefix, which reports a larger file as a success with whole false;
  // here that prefix is wiped and the file refused.
  if (!ReadSecretFilePrefix(path, limit, text, &whole, error_number, mode)) return FileRead::CANNOT_READ;
  if (whole) return FileRead::READ;
  text->Wipe();
  return FileRead::TOO_LARGE;
}

bool ReadSecretFilePrefix(const std::string& path, std::size_t limit, SecretText* text, bool* whole,
                          int* error_number, unsigned* mode) {
  text->Wipe();
  const long long read = ReadUpTo(path, limit, mode, [text](const char* bytes, std::size_t n) { text->Append(bytes, n); });
  if (read < 0) {
    *error_number = errno;
    text->Wipe();
    return false;
  }
  *whole = static_cast<std::size_t>(read) <= limit;
  if (!*whole) {
    // The byte past the limit only told that there is more.
    SecureWipe(&text->text()[limit], text->text().size() - limit);
    // Shortening a string does not clear what it cuts off, so the wipe has to come first.
    text->text().resize(limit);
  }
  return true;
}

// Looks at the group and other read bits alone: 0640 gives true, 0600 false.
bool ReadableByOthers(unsigned mode) { return (mode & (S_IRGRP | S_IROTH)) != 0; }

// A unit is used only when it divides the count exactly, so nothing is rounded: 2097152 gives "2
// MiB", 2048 "2 KiB", 1536 "1536 bytes".
std::string ByteCountText(std::size_t bytes) {
  char text[32];
  if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0) {
    std::snprintf(text, sizeof text, "%zu MiB", bytes / (1024 * 1024));
  } else if (bytes >= 1024 && bytes % 1024 == 0) {
    std::snprintf(text, sizeof text, "%zu KiB", bytes / 1024);
  } else {
    std::snprintf(text, sizeof text, "%zu bytes", bytes);
  }
  return text;
}
