// SPDX-License-Identifier: GPL-3.0-or-later
// The store on file systems that fail it: a disk that fills up, and files and folders that cannot
// be written. Each test mounts small file systems of its own (a tmpfs of a set size, read-only bind
// mounts), which only a private mount namespace allows: tests/harness/in-mountns.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "store/fleet_store.h"
#include "tests/store/store_fixture.h"

namespace {

using namespace storetest;

class PrivateMountsGuard : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* flag = std::getenv("TORVEXA_IN_MOUNTNS");
    if (flag == nullptr || std::strcmp(flag, "1") != 0) {
      std::fputs("refusing to mount outside a private mount namespace: use tests/harness/in-mountns\n", stderr);
      std::exit(2);
    }
  }
};
::testing::Environment* const private_mounts_guard = ::testing::AddGlobalTestEnvironment(new PrivateMountsGuard);

bool Exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
    }
    closedir(dir);
  }
  return names;
}

// A tmpfs of `size` on a folder of its own, gone (with every mount on it) at the end.
class SmallDisk {
 public:
  explicit SmallDisk(const char* size) {
    const std::string options = std::string("size=") + size + ",mode=0700";
    mounted_ = mount("tmpfs", folder_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) ADD_FAILURE() << "cannot mount a tmpfs: " << std::strerror(errno);
  }
  ~SmallDisk() {
    if (filler_ >= 0) close(filler_);
    if (mounted_) umount2(folder_.path().c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  std::string operator/(const std::string& name) const { return folder_ / name; }

  // Writes a file until the disk is full, then gives back `left` bytes of it.
  void Fill(off_t left = 0) {
    filler_ = open((folder_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(filler_, 0);
    static const std::vector<char> chunk(4096, 'x');
    off_t size = 0;
    for (ssize_t wrote; (wrote = write(filler_, chunk.data(), chunk.size())) > 0;) size += wrote;
    ASSERT_EQ(errno, ENOSPC);
    ASSERT_EQ(ftruncate(filler_, size > left ? size - left : 0), 0);
  }
  void Empty() {
    ASSERT_EQ(ftruncate(filler_, 0), 0);
  }

 private:
  TempFolder folder_;
  bool mounted_ = false;
  int filler_ = -1;
};

// Mounts `path` (a file or a folder) on itself, read-only.
void MakeReadOnly(const std::string& path) {
  ASSERT_EQ(mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0) << std::strerror(errno);
}

JournalRequest TwoChanges() { return ConfigRequest(Block("门1", 2), Block("门2", 3)); }

// Writes until the disk is full: the write that does not fit says FULL, every write that was told
// it was done is there, whole, in a file that passes its integrity check; once there is room again
// the same store goes on.
TEST(StoreOnADisk, AFullDiskIsToldAndLosesNothingWritten) {
  SmallDisk disk("1m");
  ASSERT_TRUE(disk.mounted());
  const std::string path = disk / "fleet.db";
  ClockedStore s;
  ASSERT_EQ(Said(s.Open(path)), "ok");
  RunId run = 0;
  ASSERT_TRUE(s.store->StartRun(RunFor("apply", true), &run).ok());
  std::vector<EntryId> written;
  disk.Fill();
  StoreStatus failed;
  for (int i = 0; i < 100000 && failed.ok(); ++i) {
    EntryId id = 0;
    failed = s.store->BeginEntry(Entry(run, Mac(i % 50), TwoChanges()), &id);
    if (failed.ok()) {
      written.push_back(id);
      failed = s.store->CompleteEntry(id, JournalOutcome{JournalResult::VERIFIED, -1, ""});
    }
  }
  ASSERT_EQ(Said(failed), "full") << failed.detail;
  EXPECT_EQ(Said(s.store->RecordRound({SeenDevice{Mac(1), std::string(4000, 'a'), "10.0.0.2", "2.3", "eth0"}})),
            "full");
  // Read while the disk is still full.
  EXPECT_EQ(QueryText(path, "PRAGMA integrity_check"), "ok");
  std::vector<JournalEntry> entries;
  ASSERT_TRUE(s.store->RunEntries(run, &entries).ok());
  ASSERT_EQ(entries.size(), written.size()) << "an entry that did not fit is not there at all";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].id, written[i]);
    EXPECT_EQ(entries[i].request.changes.size(), 2u) << "entry " << written[i] << " is whole";
  }

  disk.Empty();
  EntryId id = 0;
  EXPECT_EQ(Said(s.store->BeginEntry(Entry(run, Mac(1), TwoChanges()), &id)), "ok");
  EXPECT_EQ(Said(s.store->RecordRound({SeenDevice{Mac(1), "a", "10.0.0.2", "2.3", "eth0"}})), "ok");
  s.store.reset();
  EXPECT_EQ(QueryText(path, "PRAGMA integrity_check"), "ok");
  ASSERT_EQ(Said(s.Open(path)), "ok");
  ASSERT_TRUE(s.store->RunEntries(run, &entries).ok());
  EXPECT_EQ(entries.size(), written.size() + 1);
}

// What a whole store's schema holds, as a store made on a disk with room has it.
std::string WholeSchema() {
  TempFolder folder;
  ClockedStore s;
  if (!s.Open(folder / "fleet.db").ok()) return "no store";
  s.store.reset();
  return QueryText(folder / "fleet.db", "SELECT group_concat(name) FROM (SELECT name FROM sqlite_schema ORDER BY name)");
}

// Making a store, or setting up an empty file as one, on a disk with less and less room: wherever
// it runs out, what is left is no store, the empty file as it was, or a whole store (made, but with
// no room left to open it), never half a schema; nothing of the attempt is left in the folder; and
// once there is room again the store opens as if nothing had happened.
TEST(StoreOnADisk, AStoreIsNeverLeftHalfMadeWhereverTheDiskRunsOut) {
  const std::string whole = WholeSchema();
  ASSERT_NE(whole.find("journal"), std::string::npos) << whole;
  for (bool empty_file : {false, true}) {
    bool refused = false;
    bool made = false;
    for (off_t left = 0; left <= 96 * 1024; left += 4096) {
      SCOPED_TRACE((empty_file ? "an empty file, " : "no file, ") + std::to_string(left) + " bytes left");
      SmallDisk disk("1m");
      ASSERT_TRUE(disk.mounted());
      ASSERT_EQ(mkdir((disk / "state").c_str(), 0700), 0);
      const std::string path = disk / "state/fleet.db";
      if (empty_file) std::fclose(std::fopen(path.c_str(), "w"));
      disk.Fill(left);
      ClockedStore s;
      const StoreStatus status = s.Open(path);
      s.store.reset();
      disk.Empty();
      if (status.ok()) {
        made = true;
      } else {
        refused = true;
        EXPECT_EQ(Said(status), "full") << status.detail;
      }
      if (Exists(path)) {
        const std::string schema =
            QueryText(path, "SELECT group_concat(name) FROM (SELECT name FROM sqlite_schema ORDER BY name)");
        const std::string version = QueryText(path, "PRAGMA user_version");
        if (schema.empty() && empty_file) {
          EXPECT_EQ(version, "0");
        } else {
          EXPECT_EQ(schema, whole);
          EXPECT_EQ(version, std::to_string(STORE_SCHEMA_VERSION));
        }
      }
      for (const std::string& name : Names(disk / "state")) {
        EXPECT_EQ(name.find(".new-"), std::string::npos) << name << " left in the folder";
      }
      ASSERT_EQ(Said(s.Open(path)), "ok");
      RunId run = 0;
      EXPECT_TRUE(s.store->StartRun(RunFor("set"), &run).ok());
      s.store.reset();
      EXPECT_EQ(QueryText(path, "SELECT count(*) FROM runs"), "1");
      EXPECT_EQ(QueryText(path, "PRAGMA integrity_check"), "ok");
    }
    // The sweep reached from no room at all to enough.
    EXPECT_TRUE(refused);
    EXPECT_TRUE(made);
  }
}

TEST(StoreOnADisk, AStoreThatCannotBeWrittenIsRefusedForWritingAndStillRead) {
  enum Left { ALL, FILE_ALONE, NO_SHM };  // what is beside the store once its writer closed it
  const struct {
    const char* what;
    const char* read_only;  // what is mounted read-only, under the disk
    bool made;              // the store was there before
    Left left;
    const char* path;     // the store, under the disk
    const char* reading;  // what opening it for reading says
  } cases[] = {
      {"the file", "data/fleet.db", true, ALL, "data/fleet.db", "ok"},
      {"its folder", "data", true, ALL, "data/fleet.db", "ok"},
      // Copied into the file and alone (as SQLite leaves it when it checkpoints at its close).
      {"its folder, the file alone", "data", true, FILE_ALONE, "data/fleet.db", "ok"},
      // Its WAL could only be read by writing the shared-memory file beside it: the file alone
      // would show an older store.
      {"its folder, the WAL without its shared memory", "data", true, NO_SHM, "data/fleet.db", "read-only"},
      {"its folder, no store yet", "data", false, ALL, "data/fleet.db", "absent"},
      {"the folder it would be made in", "data", false, ALL, "data/torvexa/fleet.db", "absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SmallDisk disk("4m");
    ASSERT_TRUE(disk.mounted());
    ASSERT_EQ(mkdir((disk / "data").c_str(), 0700), 0);
    const std::string path = disk / c.path;
    RunId run = 0;
    if (c.made) {
      ClockedStore s;
      ASSERT_EQ(Said(s.Open(path)), "ok");
      EntryId entry = 0;
      ASSERT_TRUE(s.store->StartRun(RunFor("uri"), &run).ok());
      ASSERT_TRUE(s.store->BeginEntry(Entry(run, Mac(1), UriRequest("http://x/")), &entry).ok());
    }
    if (c.left == FILE_ALONE) {
      ASSERT_TRUE(ExecuteOn(path, "PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    if (c.left != ALL) unlink((path + "-shm").c_str());
    if (c.left == FILE_ALONE) unlink((path + "-wal").c_str());
    MakeReadOnly(disk / c.read_only);

    ClockedStore s;
    EXPECT_EQ(Said(s.Open(path)), "read-only");
    EXPECT_EQ(s.store, nullptr);
    EXPECT_EQ(Exists(path), c.made);
    ASSERT_EQ(Said(s.Open(path, StoreAccess::READ)), c.reading);
    if (!s.store) continue;
    std::vector<JournalEntry> entries;
    ASSERT_TRUE(s.store->RunEntries(run, &entries).ok());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].request.uri, "http://x/");
    RunId another = 0;
    EXPECT_EQ(Said(s.store->StartRun(RunFor("set"), &another)), "read-only");
    s.store.reset();
  }
}

}  // namespace
