// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/secure_wipe.h"

// Reads a whole file into a SecretText in chunks of up to 4096 bytes, with no size limit. The
// caller gets either the complete file or an empty text with the failed stage and its errno.
bool ReadSecretFile(const std::string& path, SecretText* text, SecretFileError* error, unsigned* mode) {
  text->Wipe();
  *error = SecretFileError();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0) {
    *error = SecretFileError{SecretFileError::OPEN, errno};
    if (fd >= 0) close(fd);
    return false;
  }
  if (mode != nullptr) *mode = static_cast<unsigned>(status.st_mode & 07777);
  char chunk[4096];
  bool ok = true;
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = SecretFileError{SecretFileError::READ, errno};
      ok = false;
    }
    if (n <= 0) break;
    text->Append(chunk, static_cast<size_t>(n));
  }
  // The stack buffer still holds file bytes, whether the loop ended well or not.
  SecureWipe(chunk, sizeof chunk);
  close(fd);
  if (!ok) text->Wipe();
  return ok;
}
