// SPDX-License-Identifier: GPL-3.0-or-later
// The emulator's state files: which state folders it takes, that it never writes through a link or
// into a file someone planted, and that every failure to write is reported.
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tools/emulator/sealing.h"
#include "tools/emulator/state_writer.h"
#include "tests/support/read_file.h"

namespace {

using emulator::EmulatedDevice;
using emulator::StateWriter;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

using testsupport::ReadFile;

void WriteText(const std::string& path, const std::string& text, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  fchmod(fd, mode);  // past the umask
  close(fd);
}

// mode & 07777, or -1 when the path is missing or is not a regular file or folder (a link is not followed).
int ModeOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

EmulatedDevice Device(const std::string& password) {
  emulator::DeviceIdentity identity;
  identity.alias = {'A'};
  const uint8_t product[emulator::PRODUCT_ID_SIZE] = {};
  return EmulatedDevice(identity, std::vector<uint8_t>(password.begin(), password.end()), {}, product);
}

// Writes block `block` of the device's flash by a sealed command (the device has an empty password),
// as the emulator's loop would pass it on.
emulator::HandleResult WriteBlock(EmulatedDevice* device, uint16_t block, const uint8_t* payload) {
  emulator::Datagram request;
  std::memcpy(request.mac(), device->identity().mac, emulator::MAC_SIZE);
  std::memcpy(request.token(), device->identity().token, emulator::TOKEN_SIZE);
  request.set_cmd(emulator::COMMAND_WRITE_BLOCK);
  request.set_param(block);
  std::memcpy(request.payload(), payload, emulator::PAYLOAD_SIZE);
  emulator::Seal(&request, {});
  return device->Handle(request.bytes, sizeof request.bytes);
}

class StateWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/torvexa-state-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = pattern;
  }
  void TearDown() override { nftw(base_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

  // A writer over root with its device folders prepared; failures land in failures_.
  std::unique_ptr<StateWriter> Prepared(const std::string& root, size_t devices) {
    auto writer = std::make_unique<StateWriter>(root, [this](const std::string& f) { failures_.push_back(f); });
    std::string error;
    EXPECT_TRUE(writer->Prepare(devices, &error)) << error;
    return writer;
  }

  std::string base_;
  std::vector<std::string> failures_;
};

std::string Folder(const std::string& path, mode_t mode) {
  mkdir(path.c_str(), 0700);
  chmod(path.c_str(), mode);  // past the umask
  return path;
}

std::string File(const std::string& path) {
  close(creat(path.c_str(), 0600));
  return path;
}

// Another user's folder: made and given away when running as root, else the root folder, which
// belongs to root.
std::string ForeignFolder(const std::string& base) {
  if (geteuid() != 0) return "/";
  const std::string path = base + "/foreign";
  Folder(path, 0755);
  EXPECT_EQ(chown(path.c_str(), 65534, 65534), 0);
  return path;
}

TEST_F(StateWriterTest, TakesOnlyAFolderOfItsOwnThatNoOneElseCanWrite) {
  struct Case {
    const char* name;
    std::string (*make)(const std::string& base);  // returns the state folder to use
    const char* refusal;                            // part of the error, nullptr when taken
  };
  const Case cases[] = {
      {"a new folder", [](const std::string& b) { return b + "/new"; }, nullptr},
      {"a new folder, trailing slash", [](const std::string& b) { return b + "/new2/"; }, nullptr},
      {"this user's folder", [](const std::string& b) { return Folder(b + "/mine", 0755); }, nullptr},
      {"writable by everyone", [](const std::string& b) { return Folder(b + "/open", 01777); },
       "can be written by others (mode 1777)"},
      {"writable by its group", [](const std::string& b) { return Folder(b + "/group", 0770); },
       "can be written by others (mode 0770)"},
      {"a link to this user's folder",
       [](const std::string& b) {
         Folder(b + "/real", 0700);
         symlink("real", (b + "/link").c_str());
         return b + "/link";
       },
       "is not a folder"},
      {"a file", [](const std::string& b) { return File(b + "/file"); }, "is not a folder"},
      {"another user's folder", ForeignFolder, "belongs to user"},
      {"a device folder that is a link",
       [](const std::string& b) {
         Folder(b + "/state", 0700);
         Folder(b + "/elsewhere", 0700);
         symlink("../elsewhere", (b + "/state/device1").c_str());
         return b + "/state";
       },
       "device1 is not a folder"},
      {"no parent folder", [](const std::string& b) { return b + "/missing/state"; }, "cannot create"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = c.make(base_);
    StateWriter writer(root, {});
    std::string error;
    const bool taken = writer.Prepare(2, &error);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(taken) << error;
      EXPECT_EQ(ModeOf(root + "/device1") & 077, 0);
      EXPECT_EQ(ModeOf(root) & 022, 0);
    } else {
      EXPECT_FALSE(taken);
      EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
      EXPECT_EQ(ModeOf(root + "/device0/config.bin"), -1) << "nothing is written into a refused folder";
    }
  }
  EXPECT_EQ(ModeOf(base_ + "/new"), 0700);
}

TEST_F(StateWriterTest, NeverWritesThroughALinkNorKeepsAPlantedFilesMode) {
  const std::string root = base_ + "/state";
  std::unique_ptr<StateWriter> writer = Prepared(root, 1);
  const std::string device0 = root + "/device0";
  const std::string victim = base_ + "/victim";
  WriteText(victim, "untouched", 0644);
  ASSERT_EQ(symlink(victim.c_str(), (device0 + "/password.bin.tmp").c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), (device0 + "/status.tmp").c_str()), 0);
  WriteText(device0 + "/config.bin.tmp", "planted", 0666);

  EmulatedDevice device = Device("secret-pw");
  writer->WriteAll(0, device, "");
  EXPECT_TRUE(failures_.empty()) << failures_[0];
  EXPECT_EQ(ReadFile(victim), "untouched");
  EXPECT_EQ(ReadFile(device0 + "/password.bin"), "secret-pw");
  for (const char* name : {"config.bin", "password.bin", "uri.bin", "flash.bin", "status"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ModeOf(device0 + "/" + name), 0600);
    EXPECT_EQ(ModeOf(device0 + "/" + name + ".tmp"), -1) << "no temporary left";
  }
  EXPECT_EQ(ReadFile(device0 + "/config.bin"), std::string(reinterpret_cast<const char*>(device.config()), 256));
}

// The device holds no flash until a block is written; its file is the whole flash of zeros all the
// same, and a block then lands in place with the rest still zero.
TEST_F(StateWriterTest, ABlockIsWrittenIntoTheFlashFileInPlace) {
  const std::string root = base_ + "/state";
  std::unique_ptr<StateWriter> writer = Prepared(root, 1);
  EmulatedDevice device = Device("");
  writer->WriteAll(0, device, "");
  EXPECT_EQ(ReadFile(root + "/device0/flash.bin"), std::string(emulator::FLASH_SIZE, '\0'));

  uint8_t request_payload[emulator::PAYLOAD_SIZE];
  for (size_t i = 0; i < emulator::PAYLOAD_SIZE; ++i) request_payload[i] = static_cast<uint8_t>(i * 3 + 1);
  emulator::HandleResult result = WriteBlock(&device, 40, request_payload);
  ASSERT_EQ(result.outcome, emulator::Outcome::BLOCK_WRITTEN);
  writer->Write(0, device, result.changes, result.block, "");

  EXPECT_TRUE(failures_.empty());
  const std::string flash = ReadFile(root + "/device0/flash.bin");
  ASSERT_EQ(flash.size(), emulator::FLASH_SIZE);
  const std::string block = flash.substr(40 * 256, 256);
  for (size_t i = 0; i < block.size(); ++i) ASSERT_EQ(static_cast<uint8_t>(block[i]), request_payload[i]) << i;
  EXPECT_EQ(flash.substr(0, 40 * 256), std::string(40 * 256, '\0'));
  EXPECT_EQ(flash.substr(41 * 256), std::string(emulator::FLASH_SIZE - 41 * 256, '\0'));
}

TEST_F(StateWriterTest, EveryFailureToWriteIsReported) {
  struct Case {
    const char* name;
    void (*plant)(const std::string& device_folder);
    const char* report;  // the end of the failure's text
  };
  const Case cases[] = {
      {"a temporary that cannot be removed",
       [](const std::string& d) { File(Folder(d + "/config.bin.tmp", 0700) + "/x"); },
       "/device0/config.bin.tmp: remove: Is a directory"},
      {"a file that cannot be replaced", [](const std::string& d) { File(Folder(d + "/uri.bin", 0700) + "/x"); },
       "/device0/uri.bin: rename: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    failures_.clear();
    const std::string root = base_ + "/" + c.name;
    std::unique_ptr<StateWriter> writer = Prepared(root, 1);
    c.plant(root + "/device0");
    writer->WriteAll(0, Device(""), "");
    ASSERT_EQ(failures_.size(), 1u);
    EXPECT_EQ(writer->failures(), 1u);
    const std::string expected = std::string("state file ") + root + c.report;
    EXPECT_EQ(failures_[0], expected);
    EXPECT_EQ(ModeOf(root + "/device0/status"), 0600) << "the other files are still written";
  }
}

// A file size limit makes the flash file fail part way, as a full disk would: the bytes of a written
// flash, or the zeros of one never written.
TEST_F(StateWriterTest, AWriteCutShortIsReportedAndLeavesNoTemporary) {
  struct Case {
    const char* name;
    bool flash_written;
    const char* step;
  };
  for (const Case& c : {Case{"a written flash", true, "write"}, Case{"a flash never written", false, "extend"}}) {
    SCOPED_TRACE(c.name);
    failures_.clear();
    const std::string root = base_ + "/" + c.name;
    std::unique_ptr<StateWriter> writer = Prepared(root, 1);
    EmulatedDevice device = Device("");
    const uint8_t payload[emulator::PAYLOAD_SIZE] = {1};
    if (c.flash_written) {
      ASSERT_EQ(WriteBlock(&device, 40, payload).outcome, emulator::Outcome::BLOCK_WRITTEN);
    }
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit small = before;
    small.rlim_cur = 4096;
    auto previous = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    writer->WriteAll(0, device, "");
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, previous);

    ASSERT_EQ(failures_.size(), 1u);
    EXPECT_EQ(failures_[0], "state file " + root + "/device0/flash.bin.tmp: " + c.step + ": File too large");
    EXPECT_EQ(ModeOf(root + "/device0/flash.bin.tmp"), -1);
    EXPECT_EQ(ModeOf(root + "/device0/flash.bin"), -1);
  }
}

}  // namespace
