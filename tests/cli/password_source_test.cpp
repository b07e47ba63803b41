// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/password_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <fstream>

namespace {

// Answers prompts from a list, or is no terminal at all.
class ScriptedTerminal : public Terminal {
 public:
  // Answers are handed out from the front, one for each prompt. The interactive flag is separate
  // from them, so a terminal can be interactive and still run out of input.
  explicit ScriptedTerminal(bool interactive, std::deque<std::string> answers = {})
      : interactive_(interactive), answers_(std::move(answers)) {}
  bool Interactive() const override { return interactive_; }
  // The prompt is recorded even when no answer is left, so an empty `prompts` proves that nothing
  // was asked. An empty list acts as the end of input.
  bool ReadSecret(const std::string& prompt, SecretText* line) override {
    prompts.push_back(prompt);
    if (answers_.empty()) return false;
    line->text() = answers_.front();
    answers_.pop_front();
    return true;
  }
  // Goes through ReadSecret, so both kinds of prompt draw on the same answers and appear in the
  // same record.
  bool ReadLine(const std::string& prompt, std::string* line) override {
    SecretText secret;
    const bool read = ReadSecret(prompt, &secret);
    *line = secret.text();
    return read;
  }
  std::vector<std::string> prompts;

 private:
  bool interactive_;
  std::deque<std::string> answers_;
};

// Gives each test a folder of its own. Files made with File are noted in files_ and removed in
// TearDown before the folder, which rmdir takes only when empty.
class PasswordFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/torvexa-cli-password-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    for (const std::string& file : files_) unlink(file.c_str());
    rmdir(dir_.c_str());
  }
  std::string File(const std::string& content) {
    // The count of files so far makes the name unique: p0, then p1. It grows with each call
    // because the path is added below.
    const std::string path = dir_ + "/p" + std::to_string(files_.size());
    // The stream is a temporary, so the content is flushed and the file closed by the end of this
    // statement, before anyone reads the path.
    std::ofstream(path, std::ios::binary) << content;
    files_.push_back(path);
    return path;
  }
  std::string dir_;
  std::vector<std::string> files_;
};

TEST_F(PasswordFiles, TheFirstLineWithoutItsLineEnd) {
  // Just the line end is cut, be it LF or CRLF; a space before it belongs to the password. An
  // empty first line gives an empty password, not the next line, and an empty file is no error.
  for (const auto& [content, expected] : std::vector<std::pair<std::string, std::string>>{
           {"secret\nsecond line\n", "secret"}, {"secret\r\n", "secret"}, {"secret", "secret"},
           {"\nsecret\n", ""}, {"", ""}, {"密码 with space \n", "密码 with space "}}) {
    SecretText line;
    std::string error;
    ASSERT_TRUE(ReadFirstLine(File(content), &line, &error)) << error;
    EXPECT_EQ(line.text(), expected) << content;
  }
}

TEST_F(PasswordFiles, AByteOrderMarkIsNoPartOfThePassword) {
  SecretText line;
  std::string error;
  // Some editors put these three bytes, the UTF-8 byte order mark, before the text. Kept, they
  // would turn the 6 bytes of "secret" into 9 and the password would not match.
  ASSERT_TRUE(ReadFirstLine(File("\xEF\xBB\xBF" "secret\r\nnext\n"), &line, &error)) << error;
  EXPECT_EQ(line.text(), "secret");
  // Only at the start of the file.
  ASSERT_TRUE(ReadFirstLine(File("a\xEF\xBB\xBF\n"), &line, &error)) << error;
  EXPECT_EQ(line.text(), "a\xEF\xBB\xBF");
}

TEST_F(PasswordFiles, AFileOthersCanReadIsWarnedAbout) {
  // A read bit for the group (040) or for others (004) is enough for a warning: 0640 has the
  // first, 0604 the second, 0400 neither.
  for (const auto& [mode, warned] : std::vector<std::pair<mode_t, bool>>{
           {0600, false}, {0400, false}, {0640, true}, {0604, true}, {0644, true}}) {
    const std::string path = File("secret\n");
    // The mode is set explicitly, as the umask decides what a newly created file gets.
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    SecretText password;
    PasswordOrigin origin;
    std::string error;
    std::string warning;
    ScriptedTerminal nobody(false);
    // The warning goes beside the result and does not stop it: the password is still returned.
    ASSERT_TRUE(ObtainPassword(path, nullptr, nobody, &password, &origin, &error, &warning)) << error;
    EXPECT_EQ(password.text(), "secret");
    EXPECT_EQ(!warning.empty(), warned) << std::oct << mode << ": " << warning;
    if (warned) {
      EXPECT_NE(warning.find("chmod 600 " + path), std::string::npos) << warning;
    }
    // Cleared so that a warning left from the first call cannot pass for one from
    // ObtainNewPassword.
    warning.clear();
    ASSERT_TRUE(ObtainNewPassword(path, nobody, &password, &error, &warning)) << error;
    EXPECT_EQ(!warning.empty(), warned) << std::oct << mode;
  }
}

// A NUL would cut the password short (the device takes what comes before it), bytes that are not
// UTF-8 have no form in the devices' encoding: both are refused from every source.
TEST_F(PasswordFiles, APasswordThatIsNotTextIsRefusedFromEverySource) {
  using namespace std::string_literals;
  // The s suffix makes a std::string of the literal's full length; as a plain C string it would
  // end at the NUL and the file would hold just "ab".
  const std::string nul_file = File("ab\0cdefg\n"s);
  // In UTF-8, E9 opens a three-byte character, but a newline follows it here instead of the two
  // continuation bytes.
  const std::string latin1_file = File("caf\xE9\n");
  // An empty `file` and a null `environment` mean that the source is absent, so each row leads to
  // one source.
  struct Source {
    const char* name;
    std::string file;
    const char* environment;
    std::deque<std::string> typed;
    const char* message;
  };
  // The environment has no row with a NUL, since its value is a C string and would end there.
  const std::vector<Source> sources{
      {"FileWithNul", nul_file, nullptr, {}, "holds a NUL byte"},
      {"FileNotUtf8", latin1_file, nullptr, {}, "is not UTF-8 text"},
      {"EnvironmentNotUtf8", "", "caf\xE9", {}, "TORVEXA_PASSWORD is not UTF-8 text"},
      {"TypedWithNul", "", nullptr, {"ab\0cd"s}, "holds a NUL byte"},
      {"TypedNotUtf8", "", nullptr, {"caf\xE9"}, "is not UTF-8 text"},
  };
  for (const Source& source : sources) {
    ScriptedTerminal terminal(true, source.typed);
    SecretText password;
    PasswordOrigin origin;
    std::string error;
    EXPECT_FALSE(ObtainPassword(source.file, source.environment, terminal, &password, &origin, &error)) << source.name;
    EXPECT_NE(error.find(source.message), std::string::npos) << source.name << ": " << error;
    // A refused password must not stay in the output, where a caller could go on to use it.
    EXPECT_TRUE(password.text().empty()) << source.name;
  }
  for (const std::string& file : {nul_file, latin1_file}) {
    ScriptedTerminal nobody(false);
    SecretText password;
    std::string error;
    EXPECT_FALSE(ObtainNewPassword(file, nobody, &password, &error)) << file;
    EXPECT_NE(error.find("the new password in " + file), std::string::npos) << error;
  }
  // Both entries are the same, so the refusal cannot come from the check that they match.
  ScriptedTerminal person(true, {"ab\0cd"s, "ab\0cd"s});
  SecretText password;
  std::string error;
  EXPECT_FALSE(ObtainNewPassword("", person, &password, &error));
  EXPECT_NE(error.find("holds a NUL byte"), std::string::npos) << error;
}

// A device takes 255 bytes of password at most (in its encoding); a longer one would be cut without a
// word, and a file that never ends (/dev/zero) is read no further than a password's length.
TEST_F(PasswordFiles, APasswordLongerThanADeviceTakesIsRefusedFromEverySourceAndDevZeroIsReadNoFurther) {
  const std::string longest(255, 'p');
  const std::string c_cedilla = "\xC3\xA7";  // 2 bytes as written, 4 in the devices' encoding
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += c_cedilla;  // 200 bytes written, 400 for a device
  struct Source {
    const char* name;
    std::string file;
    const char* environment;
    std::deque<std::string> typed;
    bool taken;
  };
  const std::vector<Source> sources{
      {"FileOf255", File(longest + "\r\nsecond line\n"), nullptr, {}, true},
      {"FileOf255WithAByteOrderMark", File("\xEF\xBB\xBF" + longest), nullptr, {}, true},
      {"FileOf256", File(longest + "p\n"), nullptr, {}, false},
      {"FileWithOneLongLine", File(std::string(100000, 'x')), nullptr, {}, false},
      {"DevZero", "/dev/zero", nullptr, {}, false},
      {"FileLongInTheDevicesEncoding", File(wide + "\n"), nullptr, {}, false},
      {"EnvironmentOf256", "", "", {}, false},
      {"TypedOf256", "", nullptr, {longest + "p"}, false},
  };
  const std::string environment_256 = longest + "p";
  for (const Source& source : sources) {
    ScriptedTerminal terminal(true, source.typed);
    SecretText password;
    PasswordOrigin origin;
    std::string error;
    const char* environment = std::string(source.name) == "EnvironmentOf256" ? environment_256.c_str() : source.environment;
    EXPECT_EQ(ObtainPassword(source.file, environment, terminal, &password, &origin, &error), source.taken)
        << source.name << ": " << error;
    if (source.taken) {
      EXPECT_EQ(password.text(), longest) << source.name;
    } else {
      EXPECT_NE(error.find("255 bytes"), std::string::npos) << source.name << ": " << error;
      EXPECT_TRUE(password.text().empty()) << source.name;
    }
  }
}

TEST_F(PasswordFiles, APlanIsReadNoFurtherThanItsLimitAndTheMessageSaysIt) {
  SecretText text;
  std::string error;
  EXPECT_FALSE(ReadSecretFile("/dev/zero", 1024, &text, &error));
  EXPECT_EQ(error, "/dev/zero is larger than 1 KiB: not read");
  EXPECT_TRUE(text.text().empty());
  const std::string path = File(std::string(1024, 'a'));
  ASSERT_TRUE(ReadSecretFile(path, 1024, &text, &error)) << error;
  EXPECT_EQ(text.text().size(), 1024u);
}

TEST_F(PasswordFiles, AMissingFileIsAnError) {
  SecretText line;
  std::string error;
  EXPECT_FALSE(ReadFirstLine(dir_ + "/none", &line, &error));
  EXPECT_NE(error.find(dir_ + "/none"), std::string::npos);
}

TEST_F(PasswordFiles, FileThenEnvironmentThenPromptThenNothing) {
  SecretText password;
  PasswordOrigin origin;
  std::string error;
  // The single answer has to last until the third call; had an earlier call prompted, it would be
  // used up and the prompt would fail.
  ScriptedTerminal person(true, {"typed"});
  ASSERT_TRUE(ObtainPassword(File("from-file\n"), "from-env", person, &password, &origin, &error));
  EXPECT_EQ(password.text(), "from-file");
  EXPECT_EQ(origin, PasswordOrigin::PASSWORD_FILE);
  ASSERT_TRUE(ObtainPassword("", "from-env", person, &password, &origin, &error));
  EXPECT_EQ(password.text(), "from-env");
  EXPECT_EQ(origin, PasswordOrigin::ENVIRONMENT);
  EXPECT_TRUE(person.prompts.empty());
  ASSERT_TRUE(ObtainPassword("", nullptr, person, &password, &origin, &error));
  EXPECT_EQ(password.text(), "typed");
  EXPECT_EQ(origin, PasswordOrigin::PROMPT);
  ScriptedTerminal nobody(false);
  // Having no source at all counts as success with an empty password; only the origin NONE tells
  // it from one that was given empty.
  ASSERT_TRUE(ObtainPassword("", nullptr, nobody, &password, &origin, &error));
  EXPECT_EQ(password.text(), "");
  EXPECT_EQ(origin, PasswordOrigin::NONE);
  EXPECT_TRUE(nobody.prompts.empty());
}

TEST_F(PasswordFiles, AnEmptyEnvironmentValueIsAnEmptyPassword) {
  SecretText password;
  PasswordOrigin origin;
  std::string error;
  ScriptedTerminal person(true, {"typed"});
  // A null environment pointer means unset and moves on to the prompt; an empty string is a value
  // in itself and ends the search.
  ASSERT_TRUE(ObtainPassword("", "", person, &password, &origin, &error));
  EXPECT_EQ(password.text(), "");
  EXPECT_TRUE(person.prompts.empty());
}

// `name` becomes part of the test's name through the function given at the instantiation, so it
// may hold only letters, digits and underscores.
struct NewPasswordCase {
  const char* name;
  bool interactive;
  std::deque<std::string> typed;
  bool ok;
  const char* result;  // the password, or a piece of the message
};

class NewPasswords : public ::testing::TestWithParam<NewPasswordCase> {};

TEST_P(NewPasswords, AreTypedTwiceAndCheckedLikeTheWindowDoes) {
  const NewPasswordCase& c = GetParam();
  ScriptedTerminal terminal(c.interactive, c.typed);
  SecretText password;
  std::string error;
  // The empty path sends ObtainNewPassword to the terminal, which is where the two entries are
  // asked for.
  ASSERT_EQ(ObtainNewPassword("", terminal, &password, &error), c.ok) << error;
  if (c.ok) {
    EXPECT_EQ(password.text(), c.result);
  } else {
    EXPECT_NE(error.find(c.result), std::string::npos) << error;
    EXPECT_TRUE(password.text().empty());
  }
}

// The limit is 15 bytes, not characters: six Chinese characters of 3 UTF-8 bytes each make 18 and
// are refused. EndOfInput has one answer, so the second prompt finds nothing. Without a terminal
// the message points to the option for a file.
INSTANTIATE_TEST_SUITE_P(
    Typed, NewPasswords,
    ::testing::Values(NewPasswordCase{"Matching", true, {"n3w", "n3w"}, true, "n3w"},
                      NewPasswordCase{"Empty", true, {"", ""}, true, ""},
                      NewPasswordCase{"FifteenBytes", true, {"123456789012345", "123456789012345"}, true, "123456789012345"},
                      NewPasswordCase{"SixteenBytes", true, {"1234567890123456", "1234567890123456"}, false, "at most 15 bytes"},
                      NewPasswordCase{"SixChineseCharacters", true, {"一二三四五六", "一二三四五六"}, false, "at most 15"},
                      NewPasswordCase{"Differ", true, {"abc", "abd"}, false, "differ"},
                      NewPasswordCase{"EndOfInput", true, {"abc"}, false, "no new password was typed"},
                      NewPasswordCase{"NoTerminal", false, {}, false, "--new-password-file"}),
    [](const ::testing::TestParamInfo<NewPasswordCase>& param) { return std::string(param.param.name); });

TEST_F(PasswordFiles, ANewPasswordFromAFileIsCheckedToo) {
  ScriptedTerminal nobody(false);
  SecretText password;
  std::string error;
  // A file is read once, with no second entry to compare, but the limit of 15 bytes holds here as
  // well.
  ASSERT_TRUE(ObtainNewPassword(File("n3w\n"), nobody, &password, &error)) << error;
  EXPECT_EQ(password.text(), "n3w");
  EXPECT_FALSE(ObtainNewPassword(File("1234567890123456\n"), nobody, &password, &error));
  EXPECT_NE(error.find("15"), std::string::npos);
}

}  // namespace
