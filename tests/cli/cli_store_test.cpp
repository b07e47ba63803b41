// SPDX-License-Identifier: GPL-3.0-or-later
// The program's store: stores it cannot use (not a database, another program's, of a newer
// version, read-only, on a full disk), what it never keeps (a password, in any form), several of it
// writing one store at once, and a run killed in the middle of a file write.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <functional>

#include "base/text_encoding.h"
#include "tests/cli/cli_runner.h"
#include "tests/store/store_fixture.h"
#include "tests/support/read_file.h"

namespace clitest {
namespace {

using nlohmann::json;

class StoreInUse : public CliTest {
 protected:
  json History(const std::string& store) {
    const CliRun run = RunCli({"--json", "--store", store, "history"});
    EXPECT_EQ(run.status, 0) << run.err;
    return run.Json();
  }
};

// A store the program must not write: each is said, a command that would change a device sends
// nothing at all (not even its search), one that only reads goes on and says so, and --no-store
// changes the device without it.
TEST_F(StoreInUse, AStoreThatCannotBeWrittenStopsChangesAndNotReads) {
  StartDevices({});
  struct Broken {
    const char* label;
    std::function<std::string(const std::string& folder)> make;  // returns the store's path
    std::string said;    // after the store's path
    int history_status;  // a store only read: 5 when it cannot be read at all
    std::string called = "the store ";  // what comes before the path
  };
  const std::vector<Broken> stores = {
      {"not a database",
       [](const std::string& folder) {
         const std::string path = folder + "/fleet.db";
         std::ofstream(path) << "a page of text, not a database\n" << std::string(4096, 'x');
         return path;
       },
       " is not a database", 5},
      {"another program's",
       [](const std::string& folder) {
         const std::string path = folder + "/fleet.db";
         storetest::ExecuteOn(path, "CREATE TABLE photos(id INTEGER PRIMARY KEY, data BLOB)");
         return path;
       },
       " is another program's database, not a store of this one: left as it is", 5, ""},
      {"newer",
       [](const std::string& folder) {
         const std::string path = folder + "/fleet.db";
         storetest::ClockedStore made;
         EXPECT_TRUE(made.Open(path).ok());
         made.store.reset();
         storetest::ExecuteOn(path, "PRAGMA user_version = 7");
         return path;
       },
       " was written by a newer version of this program (schema 7; this one knows " +
           std::to_string(STORE_SCHEMA_VERSION) + "): left as it is",
       5},
      {"read-only",
       [](const std::string& folder) {
         const std::string path = folder + "/fleet.db";
         storetest::ClockedStore made;
         EXPECT_TRUE(made.Open(path).ok());
         made.store.reset();
         // Root writes whatever a file's mode says: the folder is made read-only by a mount.
         EXPECT_EQ(mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
         EXPECT_EQ(mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
             << std::strerror(errno);
         return path;
       },
       " cannot be written (read-only)", 0},
      {"full",
       [](const std::string& folder) {
         EXPECT_EQ(mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k,mode=0700"), 0) << std::strerror(errno);
         const int filler = open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         const std::string chunk(4096, 'x');
         while (write(filler, chunk.data(), chunk.size()) > 0) {
         }
         close(filler);
         return folder + "/fleet.db";
       },
       " cannot grow: its disk is full", 0},
  };
  for (const Broken& broken : stores) {
    SCOPED_TRACE(broken.label);
    const std::string folder = Path(std::string("store-") + broken.label);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string store = broken.make(folder);
    const std::string before = testsupport::ReadFile(store);
    const std::size_t sent = LogUpToNow().size();
    const CliRun set = RunCli({"--store", store, "set", Mac(0), "port=81"});
    EXPECT_EQ(set.status, 5) << set.err;
    EXPECT_NE(set.err.find("torvexa-cli: " + broken.called + store + broken.said), std::string::npos) << set.err;
    EXPECT_NE(set.err.find("nothing sent (--no-store changes devices without recording them)"), std::string::npos);
    EXPECT_EQ(LogUpToNow().size(), sent) << "not even a search";

    const CliRun show = RunCli({"--store", store, "--json", "show", Mac(0)});
    EXPECT_EQ(show.status, 0) << show.err;
    EXPECT_EQ(show.Json()["port"], 80);
    EXPECT_NE(show.err.find("warning: " + broken.called + store + broken.said), std::string::npos) << show.err;
    EXPECT_NE(show.err.find("; nothing is recorded"), std::string::npos) << show.err;

    const CliRun history = RunCli({"--store", store, "history"});
    EXPECT_EQ(history.status, broken.history_status) << history.err;
    EXPECT_EQ(testsupport::ReadFile(store), before) << "left as it was";
    // Gone before the test's folder is.
    umount2(folder.c_str(), MNT_DETACH);
  }
  const CliRun without = RunCli({"--no-store", "set", Mac(0), "port=81"});
  EXPECT_EQ(without.status, 0) << without.err;
  EXPECT_EQ(emulator().ReadState(0).config[34], 81);
  EXPECT_EQ(RunCli({"--store", Path("x.db"), "--no-store", "search"}).status, 2);
}

// A password, the device's and a new one, in UTF-8 and in the devices' GB18030, is nowhere in the
// store's files, whatever was done with it: though the journal holds that it was changed.
TEST_F(StoreInUse, NoPasswordIsInTheStoresFilesInAnyEncoding) {
  const std::string old_password = "门禁密码-Old-7";
  const std::string new_password = "新密码-9";
  const std::string plan_password = "计划口令-3";
  StartDevices({"--devices", "2", "--password", old_password, "--set", "1:password=" + plan_password});
  CliOptions options;
  options.env["TORVEXA_PASSWORD"] = old_password;
  const std::string new_file = WriteFile("new", new_password + "\n");
  ASSERT_EQ(RunCli({"search"}, options).status, 0);
  ASSERT_EQ(RunCli({"show", Mac(0)}, options).status, 0);
  ASSERT_EQ(RunCli({"set", Mac(0), "port=8080"}, options).status, 0);
  ASSERT_EQ(RunCli({"password", Mac(0), "--new-password-file", new_file}, options).status, 0);
  const std::string plan =
      WriteFile("plan.csv", "mac,password,new-password,uri\n" + Mac(1) + "," + plan_password + "," + new_password +
                                ",http://10.77.0.200/\n");
  ASSERT_EQ(RunCli({"apply", plan}, options).status, 0);
  const json entries = RunCli({"--json", "history"}).Json();
  int passwords = 0;
  for (const json& entry : entries) passwords += entry["action"] == "password" ? 1 : 0;
  EXPECT_EQ(passwords, 2) << entries.dump(1);

  const std::string bytes = storetest::FileBytes(StorePath()) + testsupport::ReadFile(StorePath() + "-shm");
  ASSERT_NE(bytes.find("http://10.77.0.200/"), std::string::npos) << "the files were read";
  for (const std::string& password : {old_password, new_password, plan_password}) {
    for (const std::string& form : {password, ToGb18030(password.c_str())}) {
      EXPECT_EQ(bytes.find(form), std::string::npos) << password;
    }
  }
}

// Two applies, each of its own devices, and a watcher, all writing one store at once: nothing is
// lost, and the file is whole.
TEST_F(StoreInUse, SeveralProgramsWritingOneStoreLoseNothing) {
  StartDevices({"--devices", "6"});
  CliProcess watch({"watch", "--interval", "0.5"});
  ASSERT_FALSE(watch.WaitForLine([](const std::string& line) { return line.find(Mac(5)) != std::string::npos; })
                   .empty());
  std::vector<std::unique_ptr<CliProcess>> applies;
  for (int first : {0, 3}) {
    std::string rows = "mac,alias,port\n";
    for (int k = first; k < first + 3; ++k) rows += Mac(k) + ",门" + std::to_string(k) + "," + std::to_string(8000 + k) + "\n";
    applies.push_back(std::make_unique<CliProcess>(
        std::vector<std::string>{"--json", "apply", WriteFile("plan" + std::to_string(first) + ".csv", rows)}));
  }
  for (auto& apply : applies) {
    const CliRun run = apply->Wait();
    EXPECT_EQ(run.status, 0) << run.err;
  }
  watch.Signal(SIGTERM);
  EXPECT_EQ(watch.Wait().status, 0);
  const json entries = RunCli({"--json", "history"}).Json();
  std::set<std::string> written;
  std::set<long> runs;
  for (const json& entry : entries) {
    EXPECT_EQ(entry["result"], "verified") << entry.dump();
    written.insert(entry["mac"]);
    runs.insert(entry["run"].get<long>());
  }
  EXPECT_EQ(written.size(), 6u) << entries.dump(1);
  EXPECT_EQ(runs.size(), 2u);
  EXPECT_EQ(RunCli({"--json", "inventory"}).Json().size(), 6u);
  EXPECT_EQ(storetest::QueryText(StorePath(), "PRAGMA integrity_check"), "ok");
}

// Killed (SIGKILL) while its blocks go: the entry was written before the first block left, and stays
// as sent with its outcome unknown, in a store that passes its integrity check and the next run uses.
TEST_F(StoreInUse, AProgramKilledInTheMiddleOfAFileWriteLeavesItsEntryUnknown) {
  // Each acknowledgement 20 ms late: a whole image takes long enough to be killed in its middle.
  StartDevices({"--delay", "20"});
  const std::string page = WriteFile("page.html", "<html>" + std::string(200000, 'x') + "</html>");
  CliProcess files({"write-files", Mac(0), "--page", page});
  ASSERT_TRUE(emulator().WaitForLog([](const testsupport::EmulatorLogEntry& entry) { return entry.outcome == "block-written"; },
                                    std::chrono::seconds(30)));
  files.Signal(SIGKILL);
  EXPECT_EQ(files.Wait().status, -1) << "it did not end on its own";
  EXPECT_EQ(storetest::QueryText(StorePath(), "PRAGMA integrity_check"), "ok");
  const json entries = RunCli({"--json", "history"}).Json();
  ASSERT_EQ(entries.size(), 1u) << entries.dump(1);
  EXPECT_EQ(entries[0]["action"], "files");
  EXPECT_EQ(entries[0]["outcome"], "unknown");
  EXPECT_TRUE(entries[0]["completed"].is_null());
  EXPECT_EQ(entries[0]["page_bytes"], 200013);
  EXPECT_EQ(storetest::QueryText(StorePath(), "SELECT count(*) FROM runs WHERE ended_us IS NULL"), "1");
  // The store goes on.
  EXPECT_EQ(RunCli({"reboot", Mac(0)}).status, 0);
  EXPECT_EQ(RunCli({"--json", "history"}).Json().size(), 2u);
}

}  // namespace
}  // namespace clitest
