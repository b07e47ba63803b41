// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/resources.h"

#include <iterator>
#include <vector>

namespace {

// Finds images by name and loads them as pixbufs, either from the bundle or from disk. Disk
// lookups go through FindResourceFile, which builds its candidate list anew for each relative
// name, so a changed environment variable, working directory or system folder list takes effect at
// the next lookup. The system folders are one process-wide list without a lock, shared by the
// lookup and the functions that replace it.
const char* const kDefaultSystemDirs[] = {"/usr/local/share/torvexa-id_reader", "/usr/share/torvexa-id_reader"};

// Built from the defaults on first use and returned by reference, so an assignment through it
// changes later lookups.
std::vector<std::string>& SystemDirs() {
  static std::vector<std::string> dirs(std::begin(kDefaultSystemDirs), std::end(kDefaultSystemDirs));
  return dirs;
}

std::vector<std::string> CandidateDirs() {
  std::vector<std::string> dirs;
  const char* env = g_getenv("TORVEXA_RESOURCE_DIR");
  if (env && *env) dirs.emplace_back(env);
  if (gchar* cwd = g_get_current_dir()) {
    dirs.push_back(std::string(cwd) + "/res");
    dirs.emplace_back(cwd);
    g_free(cwd);
  }
  std::string exe_dir = RunningProgramDir();
  // With an empty folder the candidates would become "/res" and "/../res", at the root of the file
  // system.
  if (!exe_dir.empty()) {
    dirs.push_back(exe_dir + "/res");
    dirs.push_back(exe_dir + "/../res");
  }
  dirs.insert(dirs.end(), SystemDirs().begin(), SystemDirs().end());
  return dirs;
}

}  // namespace

std::vector<std::string> SystemResourceDirs() { return SystemDirs(); }

void SetSystemResourceDirs(const std::vector<std::string>& dirs) { SystemDirs() = dirs; }

void ResetSystemResourceDirs() {
  SystemDirs().assign(std::begin(kDefaultSystemDirs), std::end(kDefaultSystemDirs));
}

std::string FindResourceFile(const char* name) {
  std::string file(name ? name : "");
  if (g_path_is_absolute(file.c_str())) return file;
  for (const std::string& dir : CandidateDirs()) {
    std::string path = dir + "/" + file;
    // Any kind of file system object counts.
    if (g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) return path;
  }
  // Nothing matched: the loader then fails on the bare name and returns null.
  return file;
}

GdkPixbuf* LoadBundlePixbuf(const char* name, int width, int height, bool keep_aspect) {
  std::string path = std::string(BUNDLE_PREFIX) + (name ? name : "");
  GError* error = nullptr;
  GdkPixbuf* image =
      (width > 0 && height > 0)
          ? gdk_pixbuf_new_from_resource_at_scale(path.c_str(), width, height, keep_aspect, &error)
          : gdk_pixbuf_new_from_resource(path.c_str(), &error);
  // The reason for a failure is dropped here; callers see only the null image.
  g_clear_error(&error);
  return image;
}

GdkPixbuf* LoadFilePixbuf(const char* name, int width, int height, bool keep_aspect) {
  std::string path = FindResourceFile(name);
  GError* error = nullptr;
  GdkPixbuf* image =
      (width > 0 && height > 0)
          ? gdk_pixbuf_new_from_file_at_scale(path.c_str(), width, height, keep_aspect, &error)
          : gdk_pixbuf_new_from_file(path.c_str(), &error);
  g_clear_error(&error);
  return image;
}
