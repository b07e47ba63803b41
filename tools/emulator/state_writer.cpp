#include "tools/emulator/state_writer.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/emulator/log_lines.h"

namespace emulator {

namespace {

// Replaces a file as a whole, so a reader sees the old or the new content, never a mix.
bool WriteFileAtomically(const std::string& path, const void* bytes, size_t size, mode_t mode) {
  std::string temporary = path + ".tmp";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const auto* p = static_cast<const uint8_t*>(bytes);
  size_t left = size;
  while (left > 0) {
    ssize_t written = write(fd, p, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      close(fd);
      return false;
    }
    p += written;
    left -= static_cast<size_t>(written);
  }
  close(fd);
  return rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

StateWriter::StateWriter(std::string root) : root_(std::move(root)) {}

std::string StateWriter::DeviceDir(size_t k) const { return root_ + "/device" + std::to_string(k); }

bool StateWriter::Prepare(size_t devices) {
  if (!enabled()) return true;
  mkdir(root_.c_str(), 0755);
  for (size_t k = 0; k < devices; ++k) {
    if (mkdir(DeviceDir(k).c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

void StateWriter::Write(size_t k, const EmulatedDevice& device, unsigned changes, int block,
                        const std::string& serving) {
  if (!enabled()) return;
  const std::string dir = DeviceDir(k);
  if (changes & CHANGED_CONFIG) WriteFileAtomically(dir + "/config.bin", device.config(), PAYLOAD_SIZE, 0644);
  if (changes & CHANGED_PASSWORD) {
    // The test device's own password, kept for the test that set it; readable by its owner only.
    WriteFileAtomically(dir + "/password.bin", device.password().data(), device.password().size(), 0600);
  }
  if (changes & CHANGED_URI) WriteFileAtomically(dir + "/uri.bin", device.uri(), PAYLOAD_SIZE, 0644);
  if (changes & CHANGED_FLASH) {
    if (block < 0) {
      WriteFileAtomically(dir + "/flash.bin", device.flash().data(), device.flash().size(), 0644);
    } else {
      WriteBlock(dir + "/flash.bin", device, block);
    }
  }
  if (changes & CHANGED_STATUS) WriteStatus(dir, device, serving);
}

void StateWriter::WriteBlock(const std::string& path, const EmulatedDevice& device, int block) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  const off_t offset = static_cast<off_t>(block) * static_cast<off_t>(FLASH_BLOCK_SIZE);
  ssize_t written = pwrite(fd, device.flash().data() + offset, FLASH_BLOCK_SIZE, offset);
  (void)written;
  close(fd);
}

void StateWriter::WriteStatus(const std::string& dir, const EmulatedDevice& device, const std::string& serving) {
  const DeviceIdentity& id = device.identity();
  std::string text = "mac=" + MacText(id.mac) + "\n" + "token=" + Hex(id.token, TOKEN_SIZE) + "\n" +
                     "ip=" + Ipv4Text(id.ip) + "\n" + "alias_hex=" + Hex(id.alias.data(), id.alias.size()) + "\n" +
                     "reboots=" + std::to_string(device.reboots()) + "\n" +
                     "erases=" + std::to_string(device.erases()) + "\n" +
                     "http=" + (serving.empty() ? std::string("-") : serving) + "\n";
  WriteFileAtomically(dir + "/status", text.data(), text.size(), 0644);
}

}  // namespace emulator
