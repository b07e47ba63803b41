// SPDX-License-Identifier: GPL-3.0-or-later
// The report's PDF read from outside, as a customer's viewer reads it: Debian's poppler-utils
// (pdftotext, pdffonts, pdfinfo, pdftoppm) run on the file, their output taken apart here.
#pragma once

#include <glib.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace pdftest {

struct ToolRun {
  bool ran = false;  // the program was found and exited
  int status = -1;
  std::string out;
  std::string err;
};

inline ToolRun RunTool(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ToolRun run;
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint wait_status = 0;
  GError* error = nullptr;
  if (g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &wait_status,
                   &error)) {
    run.ran = WIFEXITED(wait_status);
    run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    run.out = out != nullptr ? out : "";
    run.err = err != nullptr ? err : "";
  } else {
    run.err = std::string(error->message) + " (poppler-utils installed?)";
    g_error_free(error);
  }
  g_free(out);
  g_free(err);
  return run;
}

// The text of pages first..last (0: from the first, to the last), in reading order or laid out as
// on the page (-layout: the words of one line on one line).
inline std::string PdfText(const std::string& path, int first = 0, int last = 0, bool layout = false) {
  std::vector<std::string> command = {"pdftotext", "-enc", "UTF-8"};
  if (layout) command.push_back("-layout");
  if (first > 0) command.insert(command.end(), {"-f", std::to_string(first)});
  if (last > 0) command.insert(command.end(), {"-l", std::to_string(last)});
  command.insert(command.end(), {path, "-"});
  return RunTool(command).out;
}

inline int PdfPages(const std::string& path) {
  const ToolRun run = RunTool({"pdfinfo", path});
  std::smatch match;
  return std::regex_search(run.out, match, std::regex("Pages:\\s+(\\d+)")) ? std::atoi(match[1].str().c_str()) : -1;
}

// The text without any white space: a text wrapped across lines reads as one.
inline std::string Unwrapped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != ' ' && c != '\n' && c != '\t' && c != '\f' && c != '\r') out += c;
  }
  return out;
}

inline std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// A word where pdftotext found it on a page (points from the top left).
struct Word {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::string text;
};

inline std::vector<Word> PdfWords(const std::string& path, int page) {
  const ToolRun run = RunTool({"pdftotext", "-enc", "UTF-8", "-bbox", "-f", std::to_string(page), "-l",
                               std::to_string(page), path, "-"});
  static const std::regex word_line(
      "<word xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" yMax=\"([0-9.]+)\">([^<]*)</word>");
  std::vector<Word> words;
  for (auto it = std::sregex_iterator(run.out.begin(), run.out.end(), word_line); it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    words.push_back(Word{std::atof(m[1].str().c_str()), std::atof(m[2].str().c_str()), std::atof(m[3].str().c_str()),
                         std::atof(m[4].str().c_str()), m[5].str()});
  }
  return words;
}

}  // namespace pdftest
