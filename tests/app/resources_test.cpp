// SPDX-License-Identifier: GPL-3.0-or-later
// Resource lookup on disk and the bundle built into the program.
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "app/resources.h"
#include "app/startup.h"

namespace {

// Checks where resource files are looked for and what the compiled-in bundle holds. The fixture
// builds a throwaway directory tree, moves the process into it and plants uniquely named probe
// files, so a lookup's exact string result tells which folder won. Current directory, environment
// variable and system folder list belong to the whole process, so set-up saves or overrides them
// and tear-down must put them back before another test runs. The bundle tests need none of this
// and read the resources linked into the test program.
std::string Canonical(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  std::string result = resolved ? resolved : path;
  free(resolved);
  return result;
}

std::string CurrentDir() {
  gchar* cwd = g_get_current_dir();
  std::string result = cwd;
  g_free(cwd);
  return result;
}

// The places a resource file can be, in the order they are searched; the two system folders are
// the test's own, so that what is installed on the machine changes nothing here.
enum Place { ENV, CWD_RES, CWD, EXE_RES, EXE_UP_RES, SYSTEM_1, SYSTEM_2, NOWHERE };
// Indexed by Place, so the entries must stay in the order of that enum.
const char* const kPlaceNames[] = {"$TORVEXA_RESOURCE_DIR", "./res", ".", "<exe>/res", "<exe>/../res",
                                   "system folder 1", "system folder 2", "nowhere"};

// Empty is kept apart from Unset because a variable set to "" still gives g_getenv a non-null
// pointer.
enum class Env { Unset, Empty, Set };

// A temporary current directory and resource directory, plus probe files beside the test program,
// all removed again afterwards. Probe names are unique so that nothing of another run interferes.
class ResourceLookup : public ::testing::Test {
 protected:
  // Also called by hand between the rows of the lookup table, so it must work again after TearDown
  // in the same object.
  void SetUp() override {
    const char* binary_dir = g_getenv("TORVEXA_BINARY_DIR");
    ASSERT_NE(binary_dir, nullptr) << "run through ctest";
    // The lookup's result is compared as text, so symbolic links in the build path are resolved
    // here. If the folder cannot be resolved, the path is kept as given.
    exe_dir_ = Canonical(std::string(binary_dir) + "/tests/app");
    old_cwd_ = CurrentDir();
    gchar* root = g_dir_make_tmp("torvexa-res-XXXXXX", nullptr);
    ASSERT_NE(root, nullptr);
    root_ = root;
    g_free(root);
    env_dir_ = root_ + "/env";
    const std::string cwd = root_ + "/cwd";
    // The two system folders are not made here; Put creates them when a case needs them.
    for (const std::string& dir : {env_dir_, cwd, cwd + "/res"}) ASSERT_EQ(g_mkdir_with_parents(dir.c_str(), 0700), 0);
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    // Read back after chdir instead of reusing the local path: if the temporary folder is reached
    // through a symbolic link, the spelling reported for the current directory can differ from the
    // one passed in.
    cwd_ = CurrentDir();
    const char* old_env = g_getenv("TORVEXA_RESOURCE_DIR");
    // Kept beside the saved text because an empty old_env_ alone could not tell a variable set to
    // "" from one that was not set.
    had_env_ = old_env != nullptr;
    if (old_env) old_env_ = old_env;
    g_unsetenv("TORVEXA_RESOURCE_DIR");
    SetSystemResourceDirs({DirOf(SYSTEM_1), DirOf(SYSTEM_2)});
    // The process id separates runs going on at the same time, the counter the rounds within one
    // run: process 4711 gets probe-4711-0.png, then probe-4711-1.png.
    name_ = "probe-" + std::to_string(getpid()) + "-" + std::to_string(counter_++) + ".png";
  }

  void TearDown() override {
    // The newest entry comes first, so a file goes before the folder that was made for it. g_rmdir
    // removes only an empty folder, so one that holds anything else stays.
    for (const std::string& path : created_) {
      if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
        g_rmdir(path.c_str());
      } else {
        g_unlink(path.c_str());
      }
    }
    // The process leaves the temporary tree before it is deleted. An empty value means SetUp
    // stopped before it got this far.
    if (!old_cwd_.empty()) {
      EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
    }
    if (!root_.empty()) {
      // Takes away what created_ does not list, such as the tree the absolute-name test builds
      // below the resource directory.
      std::string command = "rm -rf '" + root_ + "'";
      EXPECT_EQ(system(command.c_str()), 0);
    }
    if (had_env_) {
      g_setenv("TORVEXA_RESOURCE_DIR", old_env_.c_str(), TRUE);
    } else {
      g_unsetenv("TORVEXA_RESOURCE_DIR");
    }
    ResetSystemResourceDirs();
  }

  std::string DirOf(Place place) const {
    switch (place) {
      case ENV: return env_dir_;
      case CWD_RES: return cwd_ + "/res";
      case CWD: return cwd_;
      case EXE_RES: return exe_dir_ + "/res";
      // The ".." stays in the path on purpose: the expected value must match the lookup's answer
      // character by character.
      case EXE_UP_RES: return exe_dir_ + "/../res";
      case SYSTEM_1: return root_ + "/system1";
      case SYSTEM_2: return root_ + "/system2";
      case NOWHERE: break;
    }
    return std::string();
  }

  // Creates dir (remembering what it made, deepest last) and an empty file or a directory in it.
  void Put(Place place, bool as_directory = false) {
    const std::string dir = DirOf(place);
    // Only a folder that was missing is recorded, so a res folder already lying beside the test
    // program is not removed by TearDown.
    if (!g_file_test(dir.c_str(), G_FILE_TEST_IS_DIR)) {
      ASSERT_EQ(g_mkdir_with_parents(dir.c_str(), 0700), 0);
      created_.insert(created_.begin(), dir);
    }
    const std::string path = dir + "/" + name_;
    if (as_directory) {
      ASSERT_EQ(g_mkdir(path.c_str(), 0700), 0);
    } else {
      ASSERT_TRUE(g_file_set_contents(path.c_str(), "", 0, nullptr));
    }
    created_.insert(created_.begin(), path);
  }

  void SetEnv(Env env) {
    // Unset needs no branch, because SetUp has already removed the variable.
    if (env == Env::Set) g_setenv("TORVEXA_RESOURCE_DIR", env_dir_.c_str(), TRUE);
    if (env == Env::Empty) g_setenv("TORVEXA_RESOURCE_DIR", "", TRUE);
  }

  std::string root_, env_dir_, cwd_, exe_dir_, old_cwd_, old_env_, name_;
  bool had_env_ = false;
  std::vector<std::string> created_;
  // Shared by all fixture objects, since GoogleTest makes a new one for each test and a plain
  // member would start from zero again.
  static int counter_;
};

int ResourceLookup::counter_ = 0;

// One row of the search table: the places that hold the probe file, the state of the variable, and
// the place that must win. NOWHERE means the name comes back unchanged.
struct LookupCase {
  std::vector<Place> present;
  Env env;
  Place expected;
};

TEST_F(ResourceLookup, SearchesTheCandidateDirectoriesInOrder) {
  // The rows drop the leading places step by step, so each next one gets its turn to win. With
  // {CWD, EXE_RES, EXE_UP_RES} and the variable set, the resource directory exists but lacks the
  // probe, so the search must go on to the current directory. In the {ENV} row with the variable
  // unset the file exists, but nothing points to its folder.
  const LookupCase cases[] = {
      {{ENV, CWD_RES, CWD, EXE_RES, EXE_UP_RES}, Env::Set, ENV},
      {{ENV, CWD_RES, CWD, EXE_RES, EXE_UP_RES}, Env::Empty, CWD_RES},
      {{ENV, CWD_RES, CWD, EXE_RES, EXE_UP_RES}, Env::Unset, CWD_RES},
      {{CWD, EXE_RES, EXE_UP_RES}, Env::Set, CWD},
      {{EXE_RES, EXE_UP_RES}, Env::Set, EXE_RES},
      {{EXE_UP_RES, SYSTEM_1, SYSTEM_2}, Env::Unset, EXE_UP_RES},
      {{SYSTEM_1, SYSTEM_2}, Env::Set, SYSTEM_1},
      {{SYSTEM_2}, Env::Unset, SYSTEM_2},
      {{ENV}, Env::Unset, NOWHERE},
      {{}, Env::Set, NOWHERE},
  };
  for (const LookupCase& c : cases) {
    std::string present;
    for (Place p : c.present) present += std::string(kPlaceNames[p]) + " ";
    SCOPED_TRACE("present: " + present + "env " + std::to_string(static_cast<int>(c.env)));
    // GoogleTest has already run SetUp once; tearing down first gives every row a fresh tree and a
    // new probe name, so files of the previous row cannot be found.
    TearDown();
    SetUp();
    for (Place p : c.present) ASSERT_NO_FATAL_FAILURE(Put(p));
    SetEnv(c.env);
    const std::string expected = c.expected == NOWHERE ? name_ : DirOf(c.expected) + "/" + name_;
    EXPECT_EQ(FindResourceFile(name_.c_str()), expected) << "expected " << kPlaceNames[c.expected];
  }
}

TEST_F(ResourceLookup, EmptyEnvironmentValueIsNotTheRootDirectory) {
  // An empty directory joined with "/" would turn this relative name into an existing absolute path.
  ASSERT_NO_FATAL_FAILURE(Put(CWD));
  // Dropping the first character turns /tmp/x/cwd/probe.png into tmp/x/cwd/probe.png, which exists
  // only when seen from the root directory.
  std::string relative_from_root = (cwd_ + "/" + name_).substr(1);
  g_setenv("TORVEXA_RESOURCE_DIR", "", TRUE);
  EXPECT_EQ(FindResourceFile(relative_from_root.c_str()), relative_from_root);
}

TEST_F(ResourceLookup, AbsoluteNameIsReturnedUntouched) {
  // The name does not exist, but joined onto the resource directory it would.
  const std::string absolute = cwd_ + "/res/../" + name_;
  // With /tmp/x/cwd as current directory this is /tmp/x/env/tmp/x/cwd/res/.., so the planted file
  // lies exactly where joining the resource directory and the absolute name would lead.
  const std::string beneath = env_dir_ + cwd_ + "/res/..";
  // The res folder has to exist although the file is not in it, because the system walks through
  // it to resolve the "..".
  ASSERT_EQ(g_mkdir_with_parents((env_dir_ + cwd_ + "/res").c_str(), 0700), 0);
  ASSERT_TRUE(g_file_set_contents((beneath + "/" + name_).c_str(), "", 0, nullptr));
  SetEnv(Env::Set);
  EXPECT_EQ(FindResourceFile(absolute.c_str()), absolute);
}

TEST_F(ResourceLookup, ADirectoryCountsAsFoundButLoadsNoImage) {
  ASSERT_NO_FATAL_FAILURE(Put(CWD_RES, /*as_directory=*/true));
  // A regular file in a later place shows that the search stops at the directory instead of
  // skipping it.
  ASSERT_NO_FATAL_FAILURE(Put(CWD));
  EXPECT_EQ(FindResourceFile(name_.c_str()), cwd_ + "/res/" + name_);
  EXPECT_EQ(LoadFilePixbuf(name_.c_str(), 0, 0, true), nullptr);
}

TEST_F(ResourceLookup, FileImageAtItsOwnSizeOrScaled) {
  const char* source_dir = g_getenv("TORVEXA_SOURCE_DIR");
  ASSERT_NE(source_dir, nullptr);
  g_setenv("TORVEXA_RESOURCE_DIR", (std::string(source_dir) + "/res").c_str(), TRUE);
  GdkPixbuf* own = LoadFilePixbuf(APP_ICON_NAME, 0, 0, true);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(own), 256);
  g_object_unref(own);
  // The icon is square, so 48 by 24 can only come out if the proportions are given up as asked.
  GdkPixbuf* scaled = LoadFilePixbuf(APP_ICON_NAME, 48, 24, false);
  ASSERT_NE(scaled, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(scaled), 48);
  EXPECT_EQ(gdk_pixbuf_get_height(scaled), 24);
  g_object_unref(scaled);
  EXPECT_EQ(LoadFilePixbuf("no-such-icon.png", 0, 0, true), nullptr);
}

TEST_F(ResourceLookup, TheMachinesInstalledResourcesAreNotLookedAtWhenTheSystemFoldersAreSet) {
  // The program's own resources, which a package installs into the system folder: with the test's
  // folders in its place and none of the other places holding them, they are found nowhere.
  for (const char* name : {APP_ICON_NAME, "index.html"}) EXPECT_EQ(FindResourceFile(name), name) << name;
  // With no system folders at all the lookup must still end by handing the name back.
  SetSystemResourceDirs({});
  EXPECT_EQ(FindResourceFile(APP_ICON_NAME), APP_ICON_NAME);
}

TEST(SystemResourceDirs, AreWhereThePackagesInstallByDefault) {
  // The Debian package puts the resources into /usr/share/torvexa-id_reader, `cmake --install` with
  // its default prefix into /usr/local/share/torvexa-id_reader; the locally installed ones win.
  ResetSystemResourceDirs();
  EXPECT_EQ(SystemResourceDirs(),
            (std::vector<std::string>{"/usr/local/share/torvexa-id_reader", "/usr/share/torvexa-id_reader"}));
  // The new list replaces the defaults instead of being added to them. The reset afterwards also
  // keeps the override from reaching later tests.
  SetSystemResourceDirs({"/elsewhere"});
  EXPECT_EQ(SystemResourceDirs(), std::vector<std::string>{"/elsewhere"});
  ResetSystemResourceDirs();
  EXPECT_EQ(SystemResourceDirs().size(), 2u);
}

TEST(ExecutableDir, IsThePathUpToTheLastSlash) {
  // Two edge cases: an executable directly below the root gives "/" and not an empty string, and a
  // name without any slash gives the current directory.
  const struct {
    const char* exe;
    const char* dir;
  } cases[] = {
      {"/usr/bin/torvexa-id_reader", "/usr/bin"},
      {"/torvexa-id_reader", "/"},  // candidates then read //res and //../res
      {"torvexa-id_reader", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(ExecutableDirOf(c.exe), c.dir) << c.exe;
}

// ---- The bundle ----

struct ScaleCase {
  int width, height;
  bool keep_aspect;
  int expected_width, expected_height;
};

TEST(ResourceBundle, IconIsA256SquareRgbaImageAtAnyNonPositiveSize) {
  // One size that is not positive is enough to get the original, so 64 by 0 gives 256 by 256. With
  // proportions kept, the icon is fitted into the box: for 64 by 32 the smaller factor, 32/256,
  // applies to both sides and gives 32 by 32.
  const ScaleCase cases[] = {
      {0, 0, true, 256, 256},   {-1, -1, false, 256, 256}, {64, 0, true, 256, 256},
      {0, 64, false, 256, 256}, {32, 32, true, 32, 32},    {64, 32, true, 32, 32},
      {64, 32, false, 64, 32},
  };
  for (const ScaleCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    GdkPixbuf* icon = LoadBundlePixbuf(APP_ICON_NAME, c.width, c.height, c.keep_aspect);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(icon), c.expected_width);
    EXPECT_EQ(gdk_pixbuf_get_height(icon), c.expected_height);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
    EXPECT_EQ(gdk_pixbuf_get_n_channels(icon), 4);
    EXPECT_EQ(gdk_pixbuf_get_bits_per_sample(icon), 8);
    g_object_unref(icon);
  }
}

TEST(ResourceBundle, IconHasTransparentCornersAndAnOpaqueBody) {
  GdkPixbuf* icon = LoadBundlePixbuf(APP_ICON_NAME, 0, 0, true);
  ASSERT_NE(icon, nullptr);
  const guchar* pixels = gdk_pixbuf_get_pixels(icon);
  const int stride = gdk_pixbuf_get_rowstride(icon);
  // Four bytes per pixel with alpha last. Rows are reached through the stride, which may be larger
  // than 4 times the width.
  auto alpha = [&](int x, int y) { return pixels[y * stride + x * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(255, 0), 0);
  EXPECT_EQ(alpha(0, 255), 0);
  EXPECT_EQ(alpha(255, 255), 0);
  EXPECT_EQ(alpha(128, 128), 255);
  g_object_unref(icon);
}

TEST(ResourceBundle, MissingNameGivesNoImage) {
  EXPECT_EQ(LoadBundlePixbuf("missing.png", 0, 0, true), nullptr);
  // Asked for with a size as well, so that the scaled request is covered and not only the
  // original-size one.
  EXPECT_EQ(LoadBundlePixbuf("missing.png", 16, 16, true), nullptr);
  EXPECT_EQ(LoadBundlePixbuf(nullptr, 0, 0, true), nullptr);
}

TEST(ResourceBundle, HoldsExactlyThePageAndTheIconUncompressed) {
  gchar** children = g_resources_enumerate_children(BUNDLE_PREFIX, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  ASSERT_NE(children, nullptr);
  std::set<std::string> names;
  for (gchar** it = children; *it; ++it) names.insert(*it);
  g_strfreev(children);
  // Comparing whole sets makes a surplus file fail as well as a missing one.
  EXPECT_EQ(names, (std::set<std::string>{"index.html", APP_ICON_NAME}));
  for (const std::string& name : names) {
    guint32 flags = 0xFFFFFFFFu;
    ASSERT_TRUE(g_resources_get_info((BUNDLE_PREFIX + name).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr,
                                     &flags, nullptr));
    // An uncompressed entry can be used straight from the program's data, without unpacking it
    // into memory first.
    EXPECT_EQ(flags & G_RESOURCE_FLAGS_COMPRESSED, 0u) << name;
  }
}

TEST(ResourceBundle, PageIsTheShippedUtf8DocumentOfALittleUnderTwoKilobytes) {
  GBytes* bytes = g_resources_lookup_data(BUNDLE_PREFIX "index.html", G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  ASSERT_NE(bytes, nullptr);
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // Copied with its length before the bytes are released, because data points into them.
  const std::string page(data, size);
  g_bytes_unref(bytes);

  EXPECT_GT(size, 1024u);
  EXPECT_LT(size, 2048u);
  EXPECT_TRUE(g_utf8_validate(page.data(), static_cast<gssize>(page.size()), nullptr));
  for (const char* needle : {"charset=\"UTF-8\"", "<title>USB转网口</title>", "id=\"fetchBtn\"", "获取读卡数据",
                             "id=\"s\"", "<pre id=\"r\"", "<img id=\"p\"", "function fetchJson", "/readCard",
                             "application/json", "10000", "data:image/jpg;base64,", "请求超时"}) {
    EXPECT_NE(page.find(needle), std::string::npos) << needle;
  }
  // What the device's server answers goes in as text, never as markup.
  EXPECT_EQ(page.find("innerHTML"), std::string::npos);
  EXPECT_EQ(page.find("outerHTML"), std::string::npos);
  EXPECT_EQ(page.find("document.write"), std::string::npos);

  const char* source_dir = g_getenv("TORVEXA_SOURCE_DIR");
  ASSERT_NE(source_dir, nullptr);
  gchar* file = nullptr;
  gsize file_size = 0;
  ASSERT_TRUE(g_file_get_contents((std::string(source_dir) + "/res/index.html").c_str(), &file, &file_size, nullptr));
  // Byte for byte against the source tree, so a page edited without rebuilding the bundle fails
  // here.
  EXPECT_EQ(page, std::string(file, file_size)) << "the bundle is stale";
  g_free(file);
}

}  // namespace
