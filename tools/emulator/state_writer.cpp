// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/emulator/state_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/emulator/log_lines.h"

namespace emulator {

namespace {

// Keeps devices' state on disk so that a reader finds each file either old or new, except
// flash.bin, which is patched in place once it has been written whole. Prepare comes first: it
// opens and checks the folders and fills the two descriptor lists in step, one entry per device.
// Write then picks the files by change bits and sends them through WriteFile's temporary and
// rename, or a single flash block through WriteBlock on the descriptor WriteFile left open.
// Failures there are counted and reported, not returned to Write's caller.
constexpr mode_t FOLDER_MODE = 0700;
constexpr mode_t FILE_MODE = 0600;

// "/tmp/x//" becomes "/tmp/x", "/" stays, and an empty path stays empty, which keeps the writer
// disabled. A slash left at the end would make the open follow a symbolic link in spite of
// O_NOFOLLOW.
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// A folder made here, or one that already is this user's and writable by no one else; opened
// without following a link. shown: its path in messages.
int OpenOwnFolder(int parent_fd, const std::string& name, const std::string& shown, std::string* error) {
  // An existing name is no error yet: what it is and whose it is gets decided below, on the opened
  // descriptor.
  if (mkdirat(parent_fd, name.c_str(), FOLDER_MODE) != 0 && errno != EEXIST) {
    *error = "cannot create " + shown + ": " + std::strerror(errno);
    return -1;
  }
  int fd = openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *error = errno == ELOOP || errno == ENOTDIR
                 ? shown + " is not a folder (a symbolic link is not followed)"
                 : "cannot open " + shown + ": " + std::strerror(errno);
    return -1;
  }
  struct stat st {};
  // Checking the descriptor rather than the path means the folder examined is the very one used
  // later, even if the name is replaced meanwhile. Mode 0755 passes; 0775 has the group write bit
  // and is refused.
  if (fstat(fd, &st) != 0) {
    *error = "cannot read " + shown + ": " + std::strerror(errno);
  } else if (st.st_uid != geteuid()) {
    *error = shown + " belongs to user " + std::to_string(st.st_uid) + ", not to this one (" +
             std::to_string(geteuid()) + ")";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *error = shown + " can be written by others (mode " + mode + ")";
  } else {
    return fd;
  }
  close(fd);
  return -1;
}

bool WriteWhole(int fd, const uint8_t* bytes, size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    // A write may take only part: of 300 bytes with 256 taken, the loop goes on with 44. A result
    // of 0 sets no errno, so EIO gives the caller's report a cause.
    if (written <= 0) {
      if (written == 0) errno = EIO;
      return false;
    }
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

StateWriter::StateWriter(std::string root, Reporter report)
    : root_(WithoutTrailingSlashes(std::move(root))), report_(std::move(report)) {}

StateWriter::~StateWriter() {
  for (int fd : flash_fds_) {
    if (fd >= 0) close(fd);
  }
  for (int fd : device_fds_) {
    if (fd >= 0) close(fd);
  }
  if (root_fd_ >= 0) close(root_fd_);
}

bool StateWriter::Prepare(size_t devices, std::string* error) {
  if (!enabled()) return true;
  root_fd_ = OpenOwnFolder(AT_FDCWD, root_, "state folder " + root_, error);
  if (root_fd_ < 0) return false;
  for (size_t k = 0; k < devices; ++k) {
    const std::string name = "device" + std::to_string(k);
    int fd = OpenOwnFolder(root_fd_, name, "state folder " + root_ + "/" + name, error);
    if (fd < 0) return false;
    device_fds_.push_back(fd);
    // No flash file is open yet, so the first flash change writes it whole, even if it names one
    // block.
    flash_fds_.push_back(-1);
  }
  return true;
}

std::string StateWriter::PathOf(size_t k, const std::string& name) const {
  return root_ + "/device" + std::to_string(k) + "/" + name;
}

void StateWriter::Report(const std::string& path, const char* step, int error) {
  ++failures_;
  if (report_) report_("state file " + path + ": " + step + ": " + std::strerror(error));
}

// A temporary left by an earlier run is removed first: the folder is ours, so only we (or root)
// can have put it there. O_EXCL and O_NOFOLLOW still refuse anything that appears in between.
bool StateWriter::WriteFile(size_t k, const std::string& name, const void* bytes, size_t size, int* keep_open,
                            size_t file_size) {
  const int dir = device_fds_[k];
  const std::string temporary = name + ".tmp";
  // The old descriptor belongs to the file about to be replaced, and block writes through it would
  // no longer reach flash.bin. If a later step fails, the -1 makes the next flash change write the
  // whole file again.
  if (keep_open != nullptr && *keep_open >= 0) {
    close(*keep_open);
    *keep_open = -1;
  }
  if (unlinkat(dir, temporary.c_str(), 0) != 0 && errno != ENOENT) {
    Report(PathOf(k, temporary), "remove", errno);
    return false;
  }
  int fd = openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILE_MODE);
  if (fd < 0) {
    Report(PathOf(k, temporary), "open", errno);
    return false;
  }
  if (!WriteWhole(fd, static_cast<const uint8_t*>(bytes), size)) {
    Abandon(k, fd, temporary, temporary, "write");
    return false;
  }
  if (file_size > size && ftruncate(fd, static_cast<off_t>(file_size)) != 0) {
    Abandon(k, fd, temporary, temporary, "extend");
    return false;
  }
  // The rename stays within one folder and swaps the name in one step, so it must come after the
  // content and length are complete.
  if (renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) {
    Abandon(k, fd, temporary, name, "rename");
    return false;
  }
  // A descriptor follows its file through the rename, so the one kept now writes to flash.bin.
  if (keep_open != nullptr) {
    *keep_open = fd;
  } else if (close(fd) != 0) {
    Report(PathOf(k, name), "close", errno);
    return false;
  }
  return true;
}

// Reports what failed (errno as it was), then drops the temporary.
void StateWriter::Abandon(size_t k, int fd, const std::string& temporary, const std::string& shown, const char* step) {
  const int cause = errno;
  close(fd);
  unlinkat(device_fds_[k], temporary.c_str(), 0);
  Report(PathOf(k, shown), step, cause);
}

void StateWriter::Write(size_t k, const EmulatedDevice& device, unsigned changes, int block,
                        const std::string& serving) {
  if (!enabled() || k >= device_fds_.size()) return;
  if (changes & CHANGED_CONFIG) WriteFile(k, "config.bin", device.config(), PAYLOAD_SIZE);
  // The test device's own password, kept for the test that set it.
  if (changes & CHANGED_PASSWORD) WriteFile(k, "password.bin", device.password().data(), device.password().size());
  if (changes & CHANGED_URI) WriteFile(k, "uri.bin", device.uri(), PAYLOAD_SIZE);
  if (changes & CHANGED_FLASH) {
    // A block can be patched only into a file that already holds the rest of the flash.
    if (block < 0 || flash_fds_[k] < 0) {
      // A flash never written is a file of zeros that takes no disk space.
      WriteFile(k, "flash.bin", device.flash().data(), device.flash().size(), &flash_fds_[k], FLASH_SIZE);
    } else {
      WriteBlock(k, device, block);
    }
  }
  if (changes & CHANGED_STATUS) WriteStatus(k, device, serving);
}

// One block in place, through the descriptor of the flash file this writer made.
void StateWriter::WriteBlock(size_t k, const EmulatedDevice& device, int block) {
  // The same offset serves memory and file: block 31 starts at 31 * 256 = 7936 in both. The caller
  // must pass a block within the flash.
  const off_t offset = static_cast<off_t>(block) * static_cast<off_t>(FLASH_BLOCK_SIZE);
  ssize_t written;
  do {
    written = pwrite(flash_fds_[k], device.flash().data() + offset, FLASH_BLOCK_SIZE, offset);
  } while (written < 0 && errno == EINTR);
  // A short write leaves errno unset, hence EIO. It is not resumed, only reported.
  if (written != static_cast<ssize_t>(FLASH_BLOCK_SIZE)) {
    Report(PathOf(k, "flash.bin"), "write", written < 0 ? errno : EIO);
  }
}

void StateWriter::WriteStatus(size_t k, const EmulatedDevice& device, const std::string& serving) {
  const DeviceIdentity& id = device.identity();
  // One key=value pair per line. The alias goes out in hex so that a line break or other odd byte
  // in it cannot disturb the lines, and "-" marks a device that serves no page.
  std::string text = "mac=" + MacText(id.mac) + "\n" + "token=" + Hex(id.token, TOKEN_SIZE) + "\n" +
                     "ip=" + Ipv4Text(id.ip) + "\n" + "alias_hex=" + Hex(id.alias.data(), id.alias.size()) + "\n" +
                     "reboots=" + std::to_string(device.reboots()) + "\n" +
                     "erases=" + std::to_string(device.erases()) + "\n" +
                     "http=" + (serving.empty() ? std::string("-") : serving) + "\n";
  WriteFile(k, "status", text.data(), text.size());
}

}  // namespace emulator
