// SPDX-License-Identifier: GPL-3.0-or-later
// The program in the user's language: which locales give Chinese and which English, and every text
// the runner cannot run twice on the same devices said in Chinese too: the help and the usage
// errors, the commands that change devices (each language on devices of its own), watch's lines,
// the questions and the progress on a terminal. What scripts read stays the same in both. (Every
// other run of the command line's tests is held to its Chinese twin by the runner itself.)
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/cli_runner.h"
#include "tests/support/made_locales.h"

namespace clitest {
namespace {

const char ENGLISH_FIRST_LINE[] = "Finds the network bridges of identity-card readers and configures them.";
const char CHINESE_FIRST_LINE[] = "查找身份证读卡器的网络桥接器并配置它们。";

// Locales the machine need not have, for the settings that choose the language: made for this test
// program once.
const testsupport::MadeLocales& Locales() {
  static const testsupport::MadeLocales made({"zh_CN.UTF-8", "en_US.UTF-8"});
  return made;
}

// The environment of a run in the locale `locale` names (LANG, LC_ALL, LANGUAGE...), every other
// locale variable cleared.
CliOptions InLocale(const std::map<std::string, std::string>& locale) {
  CliOptions options;
  for (const char* name : {"LC_ALL", "LANG", "LANGUAGE", "LC_MESSAGES", "LC_CTYPE"}) options.env[name] = "";
  options.env["LOCPATH"] = Locales().dir();
  for (const auto& [name, value] : locale) options.env[name] = value;
  return options;
}

const std::map<std::string, std::string> CHINESE{{"LANG", "zh_CN.UTF-8"}};
const std::map<std::string, std::string> ENGLISH{{"LANG", "C.UTF-8"}};

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class LocaleSettings : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Locales().problem(), ""); }
};

TEST_F(LocaleSettings, ChineseOnlyWhereALocaleOfUtf8AsksForIt) {
  const struct {
    const char* name;
    std::map<std::string, std::string> locale;
    bool chinese;
  } cases[] = {
      {"LANG=zh_CN.UTF-8", {{"LANG", "zh_CN.UTF-8"}}, true},
      {"LC_ALL over an English LANG", {{"LANG", "en_US.UTF-8"}, {"LC_ALL", "zh_CN.UTF-8"}}, true},
      {"LC_MESSAGES alone", {{"LANG", "C.UTF-8"}, {"LC_MESSAGES", "zh_CN.UTF-8"}}, true},
      {"LANGUAGE under C.UTF-8", {{"LANG", "C.UTF-8"}, {"LANGUAGE", "zh_CN"}}, true},
      {"LANGUAGE under an English locale", {{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "zh_CN:en"}}, true},
      // gettext reads no LANGUAGE under C.
      {"LANGUAGE under C", {{"LANG", "C"}, {"LANGUAGE", "zh_CN"}}, false},
      {"C", {{"LC_ALL", "C"}}, false},
      {"English", {{"LANG", "en_US.UTF-8"}}, false},
      {"English asked for over Chinese", {{"LANG", "zh_CN.UTF-8"}, {"LANGUAGE", "en"}}, false},
      {"a Chinese locale the machine lacks", {{"LANG", "zh_TW.UTF-8"}}, false},
      {"nothing set", {}, false},
  };
  for (const auto& c : cases) {
    const CliRun run = RunCli({"--help"}, InLocale(c.locale));
    EXPECT_EQ(run.status, 0) << c.name << run.err;
    EXPECT_EQ(FirstLine(run.out), c.chinese ? CHINESE_FIRST_LINE : ENGLISH_FIRST_LINE) << c.name;
  }
}

// What the help lists as options and commands is the same in both languages: names are not words.
TEST_F(LocaleSettings, TheHelpNamesTheSameOptionsAndCommandsAndLinesThemUp) {
  const auto names = [](const std::string& help) {
    std::vector<std::string> first_words;
    for (const std::string& line : Lines(help)) {
      if (line.rfind("  ", 0) == 0) first_words.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
    return first_words;
  };
  const std::string english = RunCli({"--help"}, InLocale(ENGLISH)).out;
  const std::string chinese = RunCli({"--help"}, InLocale(CHINESE)).out;
  EXPECT_EQ(names(chinese), names(english));
  // The descriptions start in one column: after a wide character's two columns, not its three bytes.
  const CliRun show = RunCli({"help", "show"}, InLocale(CHINESE));
  const std::vector<std::string> lines = Lines(show.out);
  std::vector<std::string> rows;
  for (const std::string& line : lines) {
    if (line.rfind("  DEVICE", 0) == 0 || line.rfind("  -h,--help", 0) == 0) rows.push_back(line);
  }
  ASSERT_EQ(rows.size(), 2u) << show.out;
  const auto column_of_description = [](const std::string& line) {
    // Columns up to the description, which starts after the last run of two or more spaces.
    const size_t gap = line.rfind("  ");
    size_t columns = 0;
    for (size_t at = 0; at < gap + 2;) {
      const unsigned char byte = static_cast<unsigned char>(line[at]);
      const size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
      columns += length == 3 ? 2 : 1;
      at += length;
    }
    return columns;
  };
  EXPECT_EQ(column_of_description(rows[0]), column_of_description(rows[1])) << show.out;
}

// Runs that reach no device, each in both languages through the runner: the help of the program and
// of every command, and what is refused before anything is sent, the parser's own refusals among them.
class LanguageWithoutDevices : public CliTest {};

TEST_F(LanguageWithoutDevices, TheHelpAndEveryUsageErrorAreSaidInChinese) {
  const std::string short_plan = WriteFile("short.csv", "mac,alias,port\n027700000001,x\n");
  const std::string spelled_twice = WriteFile("twice.csv", "mac,target-ip,target_ip\n027700000001,,\n");
  const std::string clash = WriteFile("clash.csv", "mac,ip\n027700000001,10.77.0.9\n027700000002,10.77.0.9\n");
  const std::string not_json = WriteFile("config.json", "{port");
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--help"}, 0},
      {{"help"}, 0},
      {{"--version"}, 0},
      {{"search", "--help"}, 0},
      {{"help", "show"}, 0},
      {{"set", "--help"}, 0},
      {{"password", "--help"}, 0},
      {{"uri", "--help"}, 0},
      {{"reboot", "--help"}, 0},
      {{"erase", "--help"}, 0},
      {{"write-files", "--help"}, 0},
      {{"apply", "--help"}, 0},
      {{"watch", "--help"}, 0},
      {{"inventory", "--help"}, 0},
      {{"history", "--help"}, 0},
      {{"backup", "--help"}, 0},
      {{"restore", "--help"}, 0},
      {{"replace", "--help"}, 0},
      {{"report", "--help"}, 0},
      // The command line's own refusals.
      {{}, 2},
      {{"frob"}, 2},
      {{"help", "frob"}, 2},
      {{"--jobs", "3", "search"}, 2},
      {{"search", "--reboot-timeout", "3"}, 2},
      {{"show", "--bogus", "x"}, 2},
      {{"--password", "x", "search"}, 2},
      {{"set", "--new-password=x"}, 2},
      {{"search", "--csv", "--json"}, 2},
      {{"set", "02:77:00:00:00:01"}, 2},
      {{"watch", "--timeout", "1"}, 2},
      {{"watch", "--metrics", "[::1"}, 2},
      {{"watch", "--metrics", "127.0.0.1:0"}, 2},
      {{"--timeout", "abc", "search"}, 2},
      {{"search", "--expect", "0"}, 2},
      // The parser's, in the program's words.
      {{"show"}, 2},
      {{"--timeout"}, 2},
      {{"show", "a", "b"}, 2},
      {{"search", "a", "b"}, 2},
      {{"--json=maybe", "search"}, 2},
      {{"--timeout", "1", "--timeout", "2", "search"}, 2},
      // What the arguments alone tell, before any password or search.
      {{"erase", "02:77:00:00:00:01"}, 2},
      {{"set", "02:77:00:00:00:01", "speed=1"}, 2},
      {{"set", "02:77:00:00:00:01", "ip=10.77.0.300"}, 2},
      {{"set", "02:77:00:00:00:01", "port=x"}, 2},
      {{"set", "02:77:00:00:00:01", "mode=fast"}, 2},
      {{"set", "02:77:00:00:00:01", "alias=一二三四五六七八九十一"}, 2},
      {{"set", "02:77:00:00:00:01", "port"}, 2},
      {{"set", "02:77:00:00:00:01", "--from", not_json}, 2},
      {{"set", "02:77:00:00:00:01", "--from", Path("none.json")}, 2},
      {{"uri", "02:77:00:00:00:01", std::string(300, 'u')}, 2},
      {{"--password-file", Path("none"), "show", "02:77:00:00:00:01"}, 2},
      {{"-i", "nosuch0", "search"}, 2},
      {{"apply", Path("none.csv")}, 2},
      {{"apply", short_plan}, 2},
      {{"apply", spelled_twice}, 2},
      {{"apply", clash}, 2},
      {{"write-files", "02:77:00:00:00:01", "--page", Path("none.html")}, 2},
      {{"write-files", "02:77:00:00:00:01", "--page", WriteFile("large.html", std::string(400000, 'p'))}, 2},
  };
  for (const auto& c : cases) {
    std::string words;
    for (const std::string& arg : c.args) words += " " + arg;
    EXPECT_EQ(RunCli(c.args).status, c.status) << words;
  }
}

class LanguageWithDevices : public CliTest {
 protected:
  void SetUp() override { ASSERT_EQ(Locales().problem(), ""); }

  // A run of `args` in `language`.
  static StepRun Step(const std::vector<std::string>& args, Language language) {
    return {args, clitest::RunCli(args, InLanguage({}, language))};
  }
};

// What fails in the middle of a command: a read-back that differs, a wrong password, a device that
// does not come back, a missing one, in a table and in a plan's rows.
TEST_F(LanguageWithDevices, WhatFailsOnADeviceIsSaidInChinese) {
  const std::string plan = WriteFile("plan.csv", "mac,password,port,uri\n" + Mac(0) + ",,8080,http://x/\n" + Mac(1) +
                                                     ",,9001,\n" + Mac(2) + ",guess,81,\n02:77:00:00:00:99,,82,\n");
  ExpectStepsTranslated({"--devices", "3", "--set", "1:store-wrong=port", "--set", "2:password=own", "--reboot-ms",
                         "600000"},
                        [&](Language language) {
                          return std::vector<StepRun>{
                              Step({"set", Mac(1), "port=9000"}, language),
                              Step({"--json", "set", Mac(1), "port=9000"}, language),
                              Step({"apply", plan}, language),
                              Step({"--json", "apply", plan}, language),
                              Step({"--timeout", "0.5", "write-files", Mac(0), "02:77:00:00:00:99"}, language),
                              Step({"reboot", Mac(0), "--reboot-timeout", "1.5"}, language),
                          };
                        });
}

// What a command that writes says once it did, each language on devices of its own.
TEST_F(LanguageWithDevices, WhatIsWrittenIsSaidInChinese) {
  const std::string new_password = WriteFile("new", "n3w\n");
  const std::string plan =
      WriteFile("plan.csv", "mac,alias,port,reboot\n" + Mac(0) + ",门厅,8080,yes\n" + Mac(1) + ",,81,\n");
  ExpectStepsTranslated({"--devices", "2", "--reboot-ms", "600"}, [&](Language language) {
    return std::vector<StepRun>{
        Step({"set", Mac(0), "alias=前台", "port=8081"}, language),
        Step({"--json", "set", Mac(1), "port=82"}, language),
        Step({"set", Mac(1), "port=82"}, language),
        Step({"uri", Mac(0), "http://10.77.0.2/x"}, language),
        Step({"reboot", Mac(0)}, language),
        Step({"write-files", Mac(0)}, language),
        Step({"write-files", Mac(0), Mac(1)}, language),
        Step({"--json", "write-files", Mac(0), Mac(1)}, language),
        Step({"apply", plan}, language),
        Step({"--json", "apply", plan}, language),
        Step({"erase", Mac(0), "--yes"}, language),
        Step({"password", Mac(1), "--new-password-file", new_password}, language),
    };
  });
}

// watch's lines in both languages, each on devices of its own: a device that appears, reports
// another's address, goes silent, comes back, is forgotten; a MAC two devices share, a change, and a
// full table. Each phase waits for the watcher's searches, never for a time.
TEST_F(LanguageWithDevices, WatchSaysEveryEventInChinese) {
  ExpectStepsTranslated({"--devices", "2"}, [&](Language language) {
    // Rounds of the watchers: each logs a search in the bed's emulator.
    const auto searches = [&] {
      std::size_t count = 0;
      for (const testsupport::EmulatorLogEntry& entry : emulator().Log()) count += entry.outcome == "search" ? 1 : 0;
      return count;
    };
    const auto rounds = [&](std::size_t more) {
      const std::size_t until = searches() + more;
      EXPECT_TRUE(testsupport::WaitUntil([&] { return searches() >= until; }, std::chrono::seconds(60)));
    };
    testsupport::EmulatorProcess third;
    EXPECT_TRUE(third.Start({"--mac", Mac(2), "--ip", "10.77.0.2", "--alias", "third", "--password", PASSWORD},
                            network().options().device_namespace))
        << third.error();
    const CliOptions options = InLanguage({}, language);
    CliProcess watch({"watch", "--interval", "0.5", "--forget-after", "3"}, options);
    CliProcess full({"watch", "--interval", "0.5", "--capacity", "1"}, options);
    // Both watchers' searches: appeared, ip-clash; in the small table, table-full.
    rounds(8);
    full.Signal(SIGTERM);
    const CliRun full_run = full.Wait();
    std::vector<StepRun> runs{{{"watch --capacity 1"}, full_run}};
    {
      const Stopped stopped(third.pid());
      rounds(5);  // silent, clash-resolved
    }
    rounds(2);  // back, ip-clash
    {
      const Stopped stopped(third.pid());
      rounds(10);  // silent, clash-resolved, forgotten
      kill(third.pid(), SIGKILL);
    }
    third.Stop();
    testsupport::EmulatorProcess twin;
    EXPECT_TRUE(twin.Start({"--mac", Mac(1), "--ip", "10.77.0.9", "--alias", "twin", "--password", PASSWORD},
                           network().options().device_namespace))
        << twin.error();
    EXPECT_EQ(clitest::RunCli({"set", Mac(0), "alias=前台"}, options).status, 0);
    rounds(4);  // shared-mac, changed
    watch.Signal(SIGTERM);
    runs.push_back({{"watch"}, watch.Wait()});
    return runs;
  });
}

// JSON, CSV and exit statuses do not change with the language.
TEST_F(LanguageWithDevices, WhatScriptsReadIsTheSameInBothLanguages) {
  StartDevices({"--devices", "2"});
  const std::vector<std::vector<std::string>> commands{
      {"--json", "search", "--expect", "2"},
      {"search", "--csv", "--expect", "2"},
      {"--json", "show", Mac(1)},
      {"--json", "show", "02:77:00:00:00:7f"}};
  for (const std::vector<std::string>& command : commands) {
    const CliRun english = RunCli(command, InLocale(ENGLISH));
    const CliRun chinese = RunCli(command, InLocale(CHINESE));
    EXPECT_EQ(chinese.status, english.status) << command[1];
    EXPECT_EQ(chinese.out, english.out) << command[1];
  }
}

// What is asked on a terminal and the progress drawn there, in both languages on the same devices:
// nothing of it changes what the next run sees.
TEST_F(LanguageWithDevices, QuestionsAndProgressOnATerminalAreChinese) {
  StartDevices({"--devices", "2", "--delay", "2"});
  const std::string page = WriteFile("page.html", std::string(100000, 'p'));
  const std::string password = std::string(PASSWORD) + "\n";
  struct Dialogue {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> english;
    std::vector<std::pair<std::string, std::string>> chinese;
  };
  const Dialogue dialogues[] = {
      {{"show", Mac(0)}, {{"Device password: ", password}}, {{"设备密码：", password}}},
      {{"erase", Mac(0)},
       {{"Device password: ", password}, {"erase: ", "no\n"}},
       {{"设备密码：", password}, {"擦除：", "no\n"}}},
      {{"password", Mac(0)},
       {{"Device password: ", password}, {"New device password: ", "one\n"}, {"again: ", "two\n"}},
       {{"设备密码：", password}, {"新的设备密码：", "one\n"}, {"再次输入新的设备密码：", "two\n"}}},
      {{"write-files", Mac(0), Mac(1), "--page", page},
       {{"Device password: ", password}},
       {{"设备密码：", password}}},
      {{"write-files", Mac(0), "--page", page}, {{"Device password: ", password}}, {{"设备密码：", password}}},
  };
  // Without TORVEXA_PASSWORD: the password is asked for.
  CliOptions asked;
  asked.env.clear();
  for (const Dialogue& dialogue : dialogues) {
    const TerminalSession english =
        RunOnTerminal(dialogue.args, dialogue.english, InLanguage(asked, Language::ENGLISH).env);
    const TerminalSession chinese =
        RunOnTerminal(dialogue.args, dialogue.chinese, InLanguage(asked, Language::CHINESE).env);
    EXPECT_EQ(chinese.status, english.status) << dialogue.args[0] << chinese.screen;
    ExpectLinesTranslated(dialogue.args[0], english.screen, chinese.screen, DeviceTexts());
  }
}

}  // namespace
}  // namespace clitest
