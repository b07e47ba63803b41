// SPDX-License-Identifier: GPL-3.0-or-later
// The whole program as a user starts it: its window on the X server, the ways to end it, and its
// exit status. Runs in a private network namespace because the program searches by broadcast.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <regex>
#include <string>

// After GoogleTest: Xlib's macros (None, Bool, ...) clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

struct Started {
  GPid pid = 0;
  std::string dir;
  std::string stderr_path;
};

// Child processes' windows, found by their _NET_WM_PID.
class ProgramRun : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr) << "no X display: run under tests/harness/with-xvfb";
    const char* binary_dir = g_getenv("TORVEXA_BINARY_DIR");
    ASSERT_NE(binary_dir, nullptr) << "run through ctest";
    program_ = std::string(binary_dir) + "/torvexa-id_reader";
    ASSERT_TRUE(g_file_test(program_.c_str(), G_FILE_TEST_IS_EXECUTABLE)) << program_;
  }
  void TearDown() override {
    if (run_.pid > 0) {
      kill(run_.pid, SIGKILL);
      waitpid(run_.pid, nullptr, 0);
    }
    if (!run_.dir.empty()) {
      std::string command = "rm -rf '" + run_.dir + "'";
      EXPECT_EQ(system(command.c_str()), 0);
    }
    if (display_) XCloseDisplay(display_);
  }

  // Starts the program in an empty directory (it writes its page file there), with arguments
  // that are not GTK's and must be ignored.
  void Start() {
    gchar* dir = g_dir_make_tmp("torvexa-run-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    run_.dir = dir;
    g_free(dir);
    run_.stderr_path = run_.dir + "/stderr.txt";
    std::string command = "exec '" + program_ + "' --not-a-gtk-option extra 2>'" + run_.stderr_path + "'";
    gchar* argv[] = {const_cast<gchar*>("/bin/sh"), const_cast<gchar*>("-c"), const_cast<gchar*>(command.c_str()),
                     nullptr};
    GError* error = nullptr;
    ASSERT_TRUE(g_spawn_async(run_.dir.c_str(), argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                              &run_.pid, &error))
        << (error ? error->message : "");
  }

  unsigned long PidOf(Window window) {
    Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    unsigned long pid = 0;
    if (XGetWindowProperty(display_, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success &&
        data && count == 1) {
      pid = *reinterpret_cast<unsigned long*>(data);
    }
    if (data) XFree(data);
    return pid;
  }

  // The program's viewable top-level window, waited for with a deadline.
  Window WaitForWindow(int timeout_ms = 30000) {
    const gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
    while (g_get_monotonic_time() < deadline) {
      Window root_return, parent, *children = nullptr;
      unsigned int count = 0;
      Window found = 0;
      if (XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count && !found; ++i) {
          XWindowAttributes attributes;
          if (PidOf(children[i]) == static_cast<unsigned long>(run_.pid) &&
              XGetWindowAttributes(display_, children[i], &attributes) && attributes.map_state == IsViewable) {
            found = children[i];
          }
        }
        if (children) XFree(children);
      }
      if (found) return found;
      if (Exited(nullptr)) return 0;
      g_usleep(20 * 1000);
    }
    return 0;
  }

  bool Exited(int* status) {
    int raw = 0;
    if (waitpid(run_.pid, &raw, WNOHANG) != run_.pid) return false;
    run_.pid = 0;
    if (status) *status = raw;
    return true;
  }

  // Waits for the program to end; returns its raw wait status, or -1 after the deadline.
  int WaitForExit(int timeout_ms = 30000) {
    const gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
    int status = -1;
    while (!Exited(&status)) {
      if (g_get_monotonic_time() >= deadline) return -1;
      g_usleep(20 * 1000);
    }
    return status;
  }

  std::string Stderr() {
    gchar* text = nullptr;
    g_file_get_contents(run_.stderr_path.c_str(), &text, nullptr, nullptr);
    std::string result = text ? text : "";
    g_free(text);
    return result;
  }

  void ExpectCleanExit() {
    const int status = WaitForExit();
    ASSERT_NE(status, -1) << "the program did not end";
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string errors = Stderr();
    EXPECT_EQ(errors.find("WARNING"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("CRITICAL"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("Unable to load UI CSS"), std::string::npos) << errors;
  }

  Display* display_ = nullptr;
  std::string program_;
  Started run_;
};

TEST_F(ProgramRun, WindowIsAFixedSizeDialogWithTitleAndIcon) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Window window = WaitForWindow();
  ASSERT_NE(window, 0u) << Stderr();

  char* name = nullptr;
  ASSERT_TRUE(XFetchName(display_, window, &name));
  EXPECT_STREQ(name, "torvexa_id_reader");
  XFree(name);

  XWindowAttributes attributes;
  ASSERT_TRUE(XGetWindowAttributes(display_, window, &attributes));
  EXPECT_EQ(attributes.width, 683);
  EXPECT_EQ(attributes.height, 501);

  // Not resizable: the window manager is told a minimum equal to the maximum.
  XSizeHints hints;
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(display_, window, &hints, &supplied));
  ASSERT_TRUE((hints.flags & PMinSize) && (hints.flags & PMaxSize));
  EXPECT_EQ(hints.min_width, 683);
  EXPECT_EQ(hints.max_width, 683);
  EXPECT_EQ(hints.min_height, 501);
  EXPECT_EQ(hints.max_height, 501);

  Atom icon_atom = XInternAtom(display_, "_NET_WM_ICON", False);
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(display_, window, icon_atom, 0, 2, False, XA_CARDINAL, &type, &format, &count,
                               &after, &data),
            Success);
  ASSERT_NE(data, nullptr) << "no window icon";
  ASSERT_EQ(count, 2u);
  const unsigned long* size = reinterpret_cast<unsigned long*>(data);
  EXPECT_EQ(size[0], 256u);
  EXPECT_EQ(size[1], 256u);
  XFree(data);

  kill(run_.pid, SIGTERM);
}

TEST_F(ProgramRun, EscapeEndsTheProgramWithStatusZero) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Window window = WaitForWindow();
  ASSERT_NE(window, 0u) << Stderr();
  // A real key press through the X server, to the focused dialog.
  std::string command = "xdotool windowfocus --sync " + std::to_string(window) + " key Escape";
  gint exit_status = -1;
  GError* error = nullptr;
  ASSERT_TRUE(g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, &exit_status, &error))
      << (error ? error->message : "");
  EXPECT_EQ(exit_status, 0);
  ExpectCleanExit();
}

TEST_F(ProgramRun, CloseButtonEndsTheProgramWithStatusZero) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Window window = WaitForWindow();
  ASSERT_NE(window, 0u) << Stderr();
  // What a window manager sends when its close button is pressed.
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  ASSERT_TRUE(XSendEvent(display_, window, False, NoEventMask, &event));
  XFlush(display_);
  ExpectCleanExit();
}

// What needs no window answers where no display is: the version and the options.
TEST_F(ProgramRun, VersionAndHelpNeedNoDisplay) {
  const struct {
    const char* option;
    const char* output;  // a pattern of the whole standard output
  } cases[] = {
      {"--version", "torvexa-id_reader [0-9]+\\.[0-9]+\\.[0-9]+\n"},
      // In Chinese like the window, GLib's words too, whatever the locale.
      {"--help", "用法：\n  torvexa-id_reader \\[选项…\\][^]*\n  --version +显示程序的版本\n[^]*"},
  };
  gchar** environment = g_environ_unsetenv(g_environ_unsetenv(g_get_environ(), "DISPLAY"), "WAYLAND_DISPLAY");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    gchar* argv[] = {const_cast<gchar*>(program_.c_str()), const_cast<gchar*>(c.option), nullptr};
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = -1;
    GError* error = nullptr;
    ASSERT_TRUE(g_spawn_sync(nullptr, argv, environment, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &status, &error))
        << (error ? error->message : "");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
    EXPECT_TRUE(std::regex_match(std::string(out), std::regex(c.output))) << out;
    EXPECT_STREQ(err, "");
    g_free(out);
    g_free(err);
  }
  g_strfreev(environment);
}

}  // namespace
