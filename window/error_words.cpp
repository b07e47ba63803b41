// SPDX-License-Identifier: GPL-3.0-or-later
#include "window/error_words.h"

#include <gio/gio.h>

#include "base/string_format.h"

namespace {

const char* GeneralWords(ErrorContext context) {
  switch (context) {
    case ErrorContext::READ_FILE:
      return "无法读取文件";
    case ErrorContext::WRITE_FILE:
      return "无法写入文件";
    case ErrorContext::START_PROGRAM:
      return "无法启动程序";
  }
  return "无法完成";
}

// GLib's file errors are errno's causes by another name.
const char* FileErrorCause(int code, ErrorContext context) {
  const bool reading = context == ErrorContext::READ_FILE;
  switch (code) {
    case G_FILE_ERROR_NOENT:
      // When a file is written, what is missing is a folder on its way.
      return reading ? "文件不存在" : "文件夹不存在";
    case G_FILE_ERROR_ACCES:
    case G_FILE_ERROR_PERM:
      return reading ? "没有读取权限" : "没有写入权限";
    case G_FILE_ERROR_ISDIR:
      return "这是文件夹，不是文件";
    case G_FILE_ERROR_NOTDIR:
      return "路径中有一项不是文件夹";
    case G_FILE_ERROR_NAMETOOLONG:
      return "文件名太长";
    case G_FILE_ERROR_LOOP:
      return "路径中的符号链接太多";
    case G_FILE_ERROR_NOSPC:
      return "磁盘空间不足";
    case G_FILE_ERROR_ROFS:
      return "文件系统只读";
    case G_FILE_ERROR_NOMEM:
      return "内存不足";
    case G_FILE_ERROR_MFILE:
    case G_FILE_ERROR_NFILE:
      return "打开的文件太多";
    case G_FILE_ERROR_NXIO:
    case G_FILE_ERROR_NODEV:
      return "设备不存在";
    case G_FILE_ERROR_TXTBSY:
      return "文件正被使用";
    case G_FILE_ERROR_EXIST:
      return "文件已存在";
    case G_FILE_ERROR_AGAIN:
    case G_FILE_ERROR_INTR:
      return "暂时无法访问，请重试";
    case G_FILE_ERROR_FAULT:
    case G_FILE_ERROR_IO:
      return reading ? "读取出错" : "写入出错";
    default:
      return nullptr;
  }
}

const char* IoErrorCause(int code, ErrorContext context) {
  const bool reading = context == ErrorContext::READ_FILE;
  switch (code) {
    case G_IO_ERROR_NOT_FOUND:
      return context == ErrorContext::START_PROGRAM ? "找不到程序" : reading ? "文件不存在" : "文件夹不存在";
    case G_IO_ERROR_PERMISSION_DENIED:
      return context == ErrorContext::START_PROGRAM ? "没有运行权限" : reading ? "没有读取权限" : "没有写入权限";
    case G_IO_ERROR_IS_DIRECTORY:
      return "这是文件夹，不是文件";
    case G_IO_ERROR_NOT_DIRECTORY:
      return "路径中有一项不是文件夹";
    case G_IO_ERROR_FILENAME_TOO_LONG:
      return "文件名太长";
    case G_IO_ERROR_NO_SPACE:
      return "磁盘空间不足";
    case G_IO_ERROR_READ_ONLY:
      return "文件系统只读";
    case G_IO_ERROR_TOO_MANY_LINKS:
      return "路径中的符号链接太多";
    case G_IO_ERROR_TOO_MANY_OPEN_FILES:
      return "打开的文件太多";
    case G_IO_ERROR_BUSY:
      return "文件正被使用";
    case G_IO_ERROR_EXISTS:
      return "文件已存在";
    case G_IO_ERROR_NOT_SUPPORTED:
      // What the launcher says when no program is set for the address.
      return context == ErrorContext::START_PROGRAM ? "没有设置默认浏览器" : "不支持此操作";
    case G_IO_ERROR_INVALID_DATA:
      return "内容无效";
    case G_IO_ERROR_TIMED_OUT:
      return "超时";
    default:
      return nullptr;
  }
}

}  // namespace

std::string ErrorWords(const GError* error, ErrorContext context) {
  const char* cause = nullptr;
  if (error != nullptr) {
    if (error->domain == G_FILE_ERROR) {
      cause = FileErrorCause(error->code, context);
    } else if (error->domain == G_IO_ERROR) {
      cause = IoErrorCause(error->code, context);
    } else if (error->domain == G_CONVERT_ERROR) {
      if (error->code == G_CONVERT_ERROR_ILLEGAL_SEQUENCE || error->code == G_CONVERT_ERROR_PARTIAL_INPUT) {
        cause = "不是 UTF-8 文本";
      } else if (error->code == G_CONVERT_ERROR_EMBEDDED_NUL) {
        cause = "含有 NUL 字节";
      }
    } else if (error->domain == G_SPAWN_ERROR) {
      cause = "程序无法启动";
    }
  }
  return cause != nullptr ? cause : GeneralWords(context);
}

std::string ErrnoWords(int code, ErrorContext context) {
  const char* cause = FileErrorCause(g_file_error_from_errno(code), context);
  return cause != nullptr ? cause : GeneralWords(context);
}

namespace {

std::string FileProblemWith(const char* what_failed, const std::string& path, const std::string& cause) {
  gchar* shown = g_filename_display_name(path.c_str());
  std::string text;
  StringFormat(text, "%s：%s（%s）", what_failed, cause.c_str(), shown);
  g_free(shown);
  return text;
}

}  // namespace

std::string FileProblemText(const char* what_failed, const std::string& path, const GError* error,
                            ErrorContext context) {
  return FileProblemWith(what_failed, path, ErrorWords(error, context));
}

std::string FileProblemText(const char* what_failed, const std::string& path, int code, ErrorContext context) {
  return FileProblemWith(what_failed, path, ErrnoWords(code, context));
}
