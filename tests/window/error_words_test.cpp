// SPDX-License-Identifier: GPL-3.0-or-later
// The window's words for what went wrong with a file or a program it starts: each cause by the
// error's domain and code (or errno) and by what the window was doing, and the real errors GLib gives
// for real files said in them, never in GLib's English.
#include <gtest/gtest.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <gio/gio.h>

#include <cerrno>
#include <string>

#include "window/error_words.h"

namespace {

TEST(ErrorWords, EachCauseByDomainCodeAndWhatWasBeingDone) {
  const struct {
    GQuark domain;
    int code;
    ErrorContext context;
    const char* words;
  } cases[] = {
      {G_FILE_ERROR, G_FILE_ERROR_NOENT, ErrorContext::READ_FILE, "文件不存在"},
      // A file being written is created: what is missing is its folder.
      {G_FILE_ERROR, G_FILE_ERROR_NOENT, ErrorContext::WRITE_FILE, "文件夹不存在"},
      {G_FILE_ERROR, G_FILE_ERROR_ACCES, ErrorContext::READ_FILE, "没有读取权限"},
      {G_FILE_ERROR, G_FILE_ERROR_PERM, ErrorContext::WRITE_FILE, "没有写入权限"},
      {G_FILE_ERROR, G_FILE_ERROR_ISDIR, ErrorContext::READ_FILE, "这是文件夹，不是文件"},
      {G_FILE_ERROR, G_FILE_ERROR_NOSPC, ErrorContext::WRITE_FILE, "磁盘空间不足"},
      {G_FILE_ERROR, G_FILE_ERROR_ROFS, ErrorContext::WRITE_FILE, "文件系统只读"},
      {G_FILE_ERROR, G_FILE_ERROR_IO, ErrorContext::READ_FILE, "读取出错"},
      {G_FILE_ERROR, G_FILE_ERROR_FAILED, ErrorContext::WRITE_FILE, "无法写入文件"},
      {G_IO_ERROR, G_IO_ERROR_NOT_FOUND, ErrorContext::READ_FILE, "文件不存在"},
      {G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, ErrorContext::START_PROGRAM, "没有运行权限"},
      {G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, ErrorContext::START_PROGRAM, "没有设置默认浏览器"},
      {G_IO_ERROR, G_IO_ERROR_CANCELLED, ErrorContext::START_PROGRAM, "无法启动程序"},
      {G_CONVERT_ERROR, G_CONVERT_ERROR_ILLEGAL_SEQUENCE, ErrorContext::READ_FILE, "不是 UTF-8 文本"},
      {G_CONVERT_ERROR, G_CONVERT_ERROR_EMBEDDED_NUL, ErrorContext::READ_FILE, "含有 NUL 字节"},
      {G_SPAWN_ERROR, G_SPAWN_ERROR_NOENT, ErrorContext::START_PROGRAM, "程序无法启动"},
      // A domain not known here: the general words of what was being done.
      {g_quark_from_static_string("another-domain"), 1, ErrorContext::READ_FILE, "无法读取文件"},
  };
  for (const auto& c : cases) {
    GError* error = g_error_new_literal(c.domain, c.code, "Some English from the library");
    EXPECT_EQ(ErrorWords(error, c.context), c.words) << g_quark_to_string(c.domain) << " " << c.code;
    g_error_free(error);
  }
  EXPECT_EQ(ErrorWords(nullptr, ErrorContext::WRITE_FILE), "无法写入文件");
}

TEST(ErrorWords, ErrnoValuesReadAsTheSameCauses) {
  const struct {
    int code;
    ErrorContext context;
    const char* words;
  } cases[] = {
      {ENOENT, ErrorContext::READ_FILE, "文件不存在"},
      {EACCES, ErrorContext::WRITE_FILE, "没有写入权限"},
      {EISDIR, ErrorContext::READ_FILE, "这是文件夹，不是文件"},
      {ENOTDIR, ErrorContext::WRITE_FILE, "路径中有一项不是文件夹"},
      {EROFS, ErrorContext::WRITE_FILE, "文件系统只读"},
      {EMFILE, ErrorContext::READ_FILE, "打开的文件太多"},
      {EPROTO, ErrorContext::READ_FILE, "无法读取文件"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrnoWords(c.code, c.context), c.words) << c.code;
}

// What GLib really reports for real files, through the sentence the window shows.
class RealFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    gchar* dir = g_dir_make_tmp("torvexa-error-words-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    dir_ = dir;
    g_free(dir);
    ASSERT_TRUE(g_file_set_contents((dir_ + "/plain").c_str(), "x", 1, nullptr));
  }
  void TearDown() override {
    g_unlink((dir_ + "/plain").c_str());
    g_rmdir(dir_.c_str());
  }
  std::string dir_;
};

TEST_F(RealFiles, GlibsFailuresAreSaidInTheWindowsWordsWithThePath) {
  const struct {
    const char* name;  // under the scratch folder
    bool write;
    const char* text;  // {} where the path goes
  } cases[] = {
      {"/missing.csv", false, "无法读取计划：文件不存在（{}）"},
      {"", false, "无法读取计划：这是文件夹，不是文件（{}）"},
      {"/no-folder/results.csv", true, "导出失败：文件夹不存在（{}）"},
      {"/plain/results.csv", true, "导出失败：路径中有一项不是文件夹（{}）"},
  };
  for (const auto& c : cases) {
    const std::string path = dir_ + c.name;
    GError* error = nullptr;
    gchar* contents = nullptr;
    const bool done = c.write ? g_file_set_contents(path.c_str(), "a", 1, &error)
                              : g_file_get_contents(path.c_str(), &contents, nullptr, &error);
    g_free(contents);
    ASSERT_FALSE(done) << path;
    std::string expected = c.text;
    expected.replace(expected.find("{}"), 2, path);
    EXPECT_EQ(FileProblemText(c.write ? "导出失败" : "无法读取计划", path, error,
                              c.write ? ErrorContext::WRITE_FILE : ErrorContext::READ_FILE),
              expected);
    g_clear_error(&error);
  }
}

TEST(ErrorWords, APathThatIsNoTextIsShownAsAPersonReadsIt) {
  GError* error = g_error_new_literal(G_FILE_ERROR, G_FILE_ERROR_NOENT, "No such file or directory");
  const std::string text = FileProblemText("无法读取计划", "/tmp/\xff\xfe.csv", error, ErrorContext::READ_FILE);
  g_error_free(error);
  EXPECT_TRUE(g_utf8_validate(text.c_str(), -1, nullptr)) << text;
  EXPECT_EQ(text.rfind("无法读取计划：文件不存在（/tmp/", 0), 0u) << text;
}

}  // namespace
