// SPDX-License-Identifier: GPL-3.0-or-later
// The modal run of ui::CDialog on a real X server: result codes, Escape, the close button, an
// abandoned run, the window itself, and the message box.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "gui_support.h"
#include "scripted_dialog.h"
#include "ui/dialog.h"

namespace {

using test_support::ScriptedDialog;

// DoModal and MessageBox block in a nested main loop, so each test here installs its callbacks or
// timers before making the call. Those callbacks run inside it and capture locals by reference,
// which is sound because the locals outlive the blocking call.
class DialogCore : public ::testing::Test {
 protected:
  // RequireGtk asserts inside a helper, and a fatal failure there returns just from the helper.
  // The wrapper turns it into a return from SetUp, after which GoogleTest skips the test body
  // instead of running GTK calls without a display.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(test_support::RequireGtk()); }
};

struct ResponseCase {
  int response;
  int expected;
};

TEST_F(DialogCore, MapsDialogResponsesToResultCodes) {
  // GTK's predefined responses are negative, so they cannot collide with the small positive codes.
  // OK, CANCEL and DELETE_EVENT are folded into the two result codes, while 7, CLOSE and NONE must
  // come back unchanged: a response of 7 gives 7.
  const ResponseCase cases[] = {
      {1, ui::IDOK},
      {GTK_RESPONSE_OK, ui::IDOK},
      {2, ui::IDCANCEL},
      {GTK_RESPONSE_CANCEL, ui::IDCANCEL},
      {GTK_RESPONSE_DELETE_EVENT, ui::IDCANCEL},
      {7, 7},
      {GTK_RESPONSE_CLOSE, GTK_RESPONSE_CLOSE},
      {GTK_RESPONSE_NONE, GTK_RESPONSE_NONE},
  };
  for (const ResponseCase& c : cases) {
    SCOPED_TRACE("response " + std::to_string(c.response));
    ScriptedDialog dialog;
    // The hook returns 1 to let the run go ahead; returning 0 would abandon it before the window
    // shows. The response is sent from WhenShown so that it reaches a run already in progress.
    dialog.on_init = [&] {
      dialog.WhenShown([&] { gtk_dialog_response(GTK_DIALOG(dialog.window()), c.response); });
      return 1;
    };
    EXPECT_EQ(dialog.DoModal(nullptr), c.expected);
    // A cancelling response sets the result without passing through the overridable OnCancel, so
    // the count stays zero even for the rows that expect IDCANCEL.
    EXPECT_EQ(dialog.cancel_calls, 0);
    EXPECT_EQ(dialog.window(), nullptr);
    EXPECT_EQ(dialog.surface(), nullptr);
  }
}

// How a run ends: what the user or the program did once the window showed, the result code, and
// whether the overridden OnCancel ran (once) for it.
struct EndingCase {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing; the
  // dialog of the current row is handed in as the argument.
  void (*act)(ScriptedDialog& dialog);
  int result;
  int cancel_calls;
};

TEST_F(DialogCore, EachWayOfEndingGivesItsResultCode) {
  const EndingCase cases[] = {
      {"the Escape key calls the overridden OnCancel once",
       [](ScriptedDialog& d) { test_support::PutKeyPress(d.window(), GDK_KEY_Escape); }, ui::IDCANCEL, 1},
      {"the Escape accelerator calls OnCancel",
       [](ScriptedDialog& d) {
         // Activates the accelerator directly on the window, with no modifiers and no key event,
         // so this row checks the accelerator itself apart from event delivery. A true result
         // means that something accepted the key.
         EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(d.window()), GDK_KEY_Escape, static_cast<GdkModifierType>(0)));
       },
       ui::IDCANCEL, 1},
      // The window manager's close button arrives as a delete event.
      {"the close button cancels without OnCancel", [](ScriptedDialog& d) { gtk_window_close(GTK_WINDOW(d.window())); },
       ui::IDCANCEL, 0},
      {"OnOK ends the run with IDOK", [](ScriptedDialog& d) { d.OnOK(); }, ui::IDOK, 0},
  };
  for (const EndingCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDialog dialog;
    dialog.on_init = [&] {
      dialog.WhenShown([&] { c.act(dialog); });
      return 1;
    };
    EXPECT_EQ(dialog.DoModal(nullptr), c.result);
    EXPECT_EQ(dialog.cancel_calls, c.cancel_calls);
    // The closing flag must be set by every row, including the close button, which ends the run
    // without calling OnCancel.
    EXPECT_TRUE(dialog.closing());
    EXPECT_EQ(dialog.window(), nullptr);
  }
}

TEST_F(DialogCore, OtherKeysDoNotCancel) {
  ScriptedDialog dialog;
  dialog.on_init = [&] {
    dialog.WhenShown([&] {
      test_support::PutKeyPress(dialog.window(), GDK_KEY_a);
      test_support::PutKeyPress(dialog.window(), GDK_KEY_Return);
      // Idle priority: runs only after both key events went through.
      g_idle_add(
          [](gpointer window) {
            gtk_dialog_response(GTK_DIALOG(window), 7);
            return G_SOURCE_REMOVE;
          },
          dialog.window());
    });
    return 1;
  };
  // Result 7 comes from the idle callback alone. Had either key ended the run first, DoModal would
  // have returned a different code.
  EXPECT_EQ(dialog.DoModal(nullptr), 7);
  EXPECT_EQ(dialog.cancel_calls, 0);
}

TEST_F(DialogCore, InitReturningZeroNeverShowsTheWindow) {
  ScriptedDialog dialog;
  int shown = 0;
  GtkWidget* window = nullptr;
  dialog.on_init = [&] {
    window = dialog.window();
    EXPECT_NE(dialog.surface(), nullptr);
    // GObject sets this local pointer to null when the window is disposed. That shows the window
    // itself is gone, which dialog.window() being null would not prove, since the dialog could
    // have merely dropped its pointer.
    g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
    // The swapped connection passes the counter as the handler's first argument. The unary plus
    // turns the lambda into a function pointer, which G_CALLBACK needs for its cast.
    g_signal_connect_swapped(window, "show", G_CALLBACK(+[](int* count) { ++*count; }), &shown);
    return 0;
  };
  EXPECT_EQ(dialog.DoModal(nullptr), ui::IDCANCEL);
  EXPECT_EQ(dialog.init_calls, 1);
  EXPECT_EQ(shown, 0);
  EXPECT_EQ(window, nullptr) << "the abandoned window was not destroyed";
  EXPECT_EQ(dialog.window(), nullptr);
}

TEST_F(DialogCore, SecondRunStartsAfresh) {
  ScriptedDialog dialog;
  dialog.on_init = [&] {
    dialog.WhenShown([&] { dialog.OnCancel(); });
    return 1;
  };
  EXPECT_EQ(dialog.DoModal(nullptr), ui::IDCANCEL);
  dialog.on_init = [&] {
    // The first run left the closing flag set, so it has to be reset before the init hook of the
    // next run is called; otherwise the new run would start out as already ending.
    EXPECT_FALSE(dialog.closing());
    dialog.WhenShown([&] { dialog.OnOK(); });
    return 1;
  };
  EXPECT_EQ(dialog.DoModal(nullptr), ui::IDOK);
  // The counter belongs to the object and adds up over its runs, so one init call for each run
  // makes two.
  EXPECT_EQ(dialog.init_calls, 2);
}

TEST_F(DialogCore, WindowHasTitleFixedSizeSurfaceAndIcon) {
  ScriptedDialog dialog("torvexa_id_reader", 683, 501);
  // The pixels are left uninitialised because nothing but the width of the icon is compared later.
  GdkPixbuf* handed_in = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 256, 256);
  dialog.SetIcon(handed_in);
  g_object_unref(handed_in);  // the dialog holds its own reference
  dialog.on_init = [&] {
    dialog.WhenShown([&] {
      GtkWindow* window = GTK_WINDOW(dialog.window());
      GtkWidget* surface = dialog.surface();
      EXPECT_TRUE(gtk_widget_get_realized(dialog.window()));
      EXPECT_STREQ(gtk_window_get_title(window), "torvexa_id_reader");
      EXPECT_FALSE(gtk_window_get_resizable(window));
      EXPECT_TRUE(gtk_window_get_modal(window));
      EXPECT_TRUE(GTK_IS_FIXED(surface));
      EXPECT_TRUE(gtk_style_context_has_class(gtk_widget_get_style_context(surface), "dialog-surface"));
      EXPECT_EQ(gtk_widget_get_parent(surface), gtk_dialog_get_content_area(GTK_DIALOG(window)));
      // Wait for the first allocation before looking at sizes.
      EXPECT_TRUE(test_support::WaitFor([&] { return gtk_widget_get_allocated_width(surface) > 1; }));
      // GTK reports a width of 1 for a widget that has no allocation yet, hence the wait for more
      // than 1. The surface must then fill the whole window: 683 by 501 for both means that no
      // border, padding or button row takes space from it.
      EXPECT_EQ(gtk_widget_get_allocated_width(surface), 683);
      EXPECT_EQ(gtk_widget_get_allocated_height(surface), 501);
      GdkWindow* toplevel = gtk_widget_get_window(dialog.window());
      EXPECT_EQ(gdk_window_get_width(toplevel), 683);
      EXPECT_EQ(gdk_window_get_height(toplevel), 501);
      GdkPixbuf* icon = gtk_window_get_icon(window);
      // A fatal assertion would return from this lambda and skip the OnOK below that ends the run,
      // so the check is non-fatal and the icon is tested again before use.
      EXPECT_NE(icon, nullptr);
      if (icon != nullptr) {
        EXPECT_EQ(gdk_pixbuf_get_width(icon), 256);
      }
      dialog.OnOK();
    });
    return 1;
  };
  EXPECT_EQ(dialog.DoModal(nullptr), ui::IDOK);
}

// A window whose contents ask for less than its size (the batch window's list takes whatever room it
// gets) is laid out at its size from its first layout: laid out at the smaller size first and then
// again, its controls stood for a moment where they did not stay, and a click then missed them.
TEST_F(DialogCore, AWindowLargerThanItsContentsIsLaidOutAtItsSizeFromTheFirst) {
  ScriptedDialog dialog("grown", 400, 300);
  dialog.MakeResizable();
  using Layouts = std::vector<std::pair<int, int>>;
  Layouts layouts;
  dialog.on_init = [&] {
    // The request is well below the window's 400 by 300, so a first layout made at the size of the
    // contents would be recorded as a smaller pair and fail the checks at the end.
    gtk_widget_set_size_request(dialog.surface(), 120, 60);
    void (*laid_out)(GtkWidget*, GdkRectangle*, gpointer) = [](GtkWidget*, GdkRectangle* given, gpointer data) {
      static_cast<Layouts*>(data)->emplace_back(given->width, given->height);
    };
    // Connected in the init hook, before the window is shown, so that the first allocation is
    // recorded too. Connecting in WhenShown could miss the very layout this test is about.
    g_signal_connect(dialog.window(), "size-allocate", G_CALLBACK(laid_out), &layouts);
    dialog.WhenShown([&] {
      GdkWindow* toplevel = gtk_widget_get_window(dialog.window());
      EXPECT_TRUE(test_support::WaitFor([&] { return gdk_window_get_height(toplevel) >= 300 && !layouts.empty(); }));
      dialog.OnOK();
    });
    return 1;
  };
  EXPECT_EQ(dialog.DoModal(nullptr), ui::IDOK);
  // Without a recorded layout the loop below would pass without checking anything.
  ASSERT_FALSE(layouts.empty());
  for (const auto& [width, height] : layouts) {
    EXPECT_GE(width, 400);
    EXPECT_GE(height, 300);
  }
}

TEST_F(DialogCore, AWindowDestroyedDuringItsRunEndsTheRunSafely) {
  // Something else (a parent going away, a plugin) destroys the window while the run waits on it; the
  // run must end without touching a freed widget (AddressSanitizer watches).
  ScriptedDialog dialog;
  dialog.on_init = [&] {
    dialog.WhenShown([&] { gtk_widget_destroy(dialog.window()); });
    return 1;
  };
  // The toolkit ends a run whose window is destroyed with "no response".
  EXPECT_EQ(dialog.DoModal(nullptr), GTK_RESPONSE_NONE);
  // The dialog did not destroy this window itself, yet it must still forget the pointer, or later
  // calls would use a dead widget.
  EXPECT_EQ(dialog.window(), nullptr);
  // The object can run again afterwards.
  dialog.on_init = [&] {
    dialog.WhenShown([&] { dialog.OnOK(); });
    return 1;
  };
  // A normal second run shows that nothing from the destroyed window, neither its pointer nor its
  // result, carries over.
  EXPECT_EQ(dialog.DoModal(nullptr), ui::IDOK);
}

// ---- MessageBox ----

// What the open message box looked like when the test answered it.
struct SeenBox {
  // Stays false if no box was ever seen, which tells a missing box apart from one with empty
  // texts. The strings are copies because the box may be gone by the time the test reads them.
  bool found = false;
  std::string text;
  std::string title;
  bool has_ok = false;
  bool has_cancel = false;
  std::string ok_label;
  std::string cancel_label;
  GtkWindow* transient_for = nullptr;
};

enum class Answer { ClickOk, ClickCancel, Close, Escape };

// Shared between RunMessageBox and its timer callback through a raw pointer, so it has to outlive
// the timer. The source id is non-zero exactly while the polling timer is still installed.
struct BoxDriver {
  Answer answer;
  SeenBox seen;
  guint source = 0;
};

// Polled from the main loop that MessageBox runs. It keeps its timer until a mapped message box
// turns up, then records the box before answering it, since answering may destroy it.
gboolean AnswerWhenOpen(gpointer data) {
  auto* driver = static_cast<BoxDriver*>(data);
  GtkDialog* box = test_support::FindOpenMessageBox();
  if (!box) return G_SOURCE_CONTINUE;
  // Returning G_SOURCE_REMOVE below ends this timer. Clearing the id first keeps RunMessageBox
  // from removing a source that no longer exists.
  driver->source = 0;
  SeenBox& seen = driver->seen;
  seen.found = true;
  gchar* text = nullptr;
  // Reading a string property returns a newly allocated copy, which has to be freed here; the
  // window title below is owned by the window and must not be.
  g_object_get(box, "text", &text, nullptr);
  seen.text = text ? text : "";
  g_free(text);
  const char* title = gtk_window_get_title(GTK_WINDOW(box));
  seen.title = title ? title : "";
  GtkWidget* ok = gtk_dialog_get_widget_for_response(box, GTK_RESPONSE_OK);
  GtkWidget* cancel = gtk_dialog_get_widget_for_response(box, GTK_RESPONSE_CANCEL);
  seen.has_ok = ok != nullptr;
  seen.has_cancel = cancel != nullptr;
  if (ok) seen.ok_label = gtk_button_get_label(GTK_BUTTON(ok));
  if (cancel) seen.cancel_label = gtk_button_get_label(GTK_BUTTON(cancel));
  seen.transient_for = gtk_window_get_transient_for(GTK_WINDOW(box));
  switch (driver->answer) {
    case Answer::ClickOk:
      // If the button is missing nothing is clicked, and the box stays open until the watchdog
      // closes it.
      if (ok) gtk_button_clicked(GTK_BUTTON(ok));
      break;
    case Answer::ClickCancel:
      if (cancel) gtk_button_clicked(GTK_BUTTON(cancel));
      break;
    case Answer::Close:
      gtk_window_close(GTK_WINDOW(box));
      break;
    case Answer::Escape:
      // The key press is merely queued; the box handles it after this callback has returned to the
      // main loop.
      test_support::PutKeyPress(GTK_WIDGET(box), GDK_KEY_Escape);
      break;
  }
  return G_SOURCE_REMOVE;
}

// Runs MessageBox with the box answered as soon as it is on screen. A box that is never answered
// is closed by a watchdog so that the test fails instead of hanging.
int RunMessageBox(ui::CDialog& dialog, BoxDriver& driver, const char* text, const char* caption, int style) {
  // The timer has to be installed before MessageBox, which does not return until the box is
  // answered.
  driver.source = g_timeout_add(5, AnswerWhenOpen, &driver);
  guint watchdog = g_timeout_add(10000, +[](gpointer) {
    test_support::AnswerMessageBox(4242);
    return G_SOURCE_REMOVE;
  }, nullptr);
  int result = dialog.MessageBox(text, caption, style);
  // Still set if the callback never found a box; left installed, the timer would later write to a
  // driver that has gone out of scope.
  if (driver.source) g_source_remove(driver.source);
  g_source_remove(watchdog);
  return result;
}

struct BoxCase {
  const char* name;
  int style;
  Answer answer;
  int expected;
  bool has_cancel;
};

TEST_F(DialogCore, MessageBoxButtonsAndResults) {
  // Closing a box that has just an OK button still counts as cancelling, so it gives IDCANCEL and
  // not IDOK. A style that is not known falls back to the single OK button.
  const BoxCase cases[] = {
      {"ok/cancel, OK", ui::MB_OKCANCEL, Answer::ClickOk, ui::IDOK, true},
      {"ok/cancel, Cancel", ui::MB_OKCANCEL, Answer::ClickCancel, ui::IDCANCEL, true},
      {"ok/cancel, Escape", ui::MB_OKCANCEL, Answer::Escape, ui::IDCANCEL, true},
      {"ok/cancel, closed", ui::MB_OKCANCEL, Answer::Close, ui::IDCANCEL, true},
      {"ok, OK", ui::MB_OK, Answer::ClickOk, ui::IDOK, false},
      {"ok, closed", ui::MB_OK, Answer::Close, ui::IDCANCEL, false},
      {"unknown style, OK", 5, Answer::ClickOk, ui::IDOK, false},
  };
  // This dialog is never run and so has no window: the boxes take its title as their caption but
  // have no parent window.
  ScriptedDialog dialog("caption of the dialog");
  for (const BoxCase& c : cases) {
    SCOPED_TRACE(c.name);
    BoxDriver driver{c.answer};
    EXPECT_EQ(RunMessageBox(dialog, driver, "text", nullptr, c.style), c.expected);
    ASSERT_TRUE(driver.seen.found);
    EXPECT_TRUE(driver.seen.has_ok);
    EXPECT_EQ(driver.seen.has_cancel, c.has_cancel);
    // The window's words, whatever language the toolkit speaks.
    EXPECT_EQ(driver.seen.ok_label, "确定");
    EXPECT_EQ(driver.seen.cancel_label, c.has_cancel ? "取消" : "");
    EXPECT_EQ(driver.seen.title, "caption of the dialog");
    EXPECT_EQ(driver.seen.transient_for, nullptr);
  }
}

TEST_F(DialogCore, MessageBoxShowsTextLiterallyWithItsCaption) {
  struct TextCase {
    const char* text;
    const char* caption;
    const char* shown_text;
    const char* shown_title;
  };
  // The percent sequences must appear as typed: were the text used as a format string, %s and %n
  // would read or write through arguments that do not exist. Null text shows as empty, and a null
  // caption falls back to the dialog's title, here "owner".
  const TextCase cases[] = {
      {"已写入 100% %s %d %n", "擦除固件", "已写入 100% %s %d %n", "擦除固件"},
      {nullptr, "c", "", "c"},
      {"两次输入的密码不相同！", nullptr, "两次输入的密码不相同！", "owner"},
  };
  ScriptedDialog dialog("owner");
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.shown_text);
    BoxDriver driver{Answer::ClickOk};
    EXPECT_EQ(RunMessageBox(dialog, driver, c.text, c.caption, ui::MB_OK), ui::IDOK);
    EXPECT_EQ(driver.seen.text, c.shown_text);
    EXPECT_EQ(driver.seen.title, c.shown_title);
  }
}

TEST_F(DialogCore, MessageBoxDuringARunBelongsToTheDialogWindow) {
  ScriptedDialog dialog;
  BoxDriver driver{Answer::ClickCancel};
  int result = 0;
  GtkWindow* owner = nullptr;
  dialog.on_init = [&] {
    dialog.WhenShown([&] {
      // Saved while the run lasts, because window() is null once DoModal returns. Afterwards the
      // pointer is compared but not dereferenced.
      owner = GTK_WINDOW(dialog.window());
      result = RunMessageBox(dialog, driver, "erase?", "擦除固件", ui::MB_OKCANCEL);
      dialog.OnOK();
    });
    return 1;
  };
  EXPECT_EQ(dialog.DoModal(nullptr), ui::IDOK);
  // The two results are independent: cancelling the box does not cancel the dialog, which goes on
  // to end with IDOK.
  EXPECT_EQ(result, ui::IDCANCEL);
  ASSERT_TRUE(driver.seen.found);
  EXPECT_EQ(driver.seen.transient_for, owner);
  EXPECT_EQ(driver.seen.title, "擦除固件");
}

TEST_F(DialogCore, NullTitleGivesEmptyWindowAndMessageBoxTitles) {
  ScriptedDialog dialog(nullptr);
  // Starts as a value no title would have, so the check for an empty title fails if the callback
  // never ran.
  std::string window_title = "unset";
  BoxDriver driver{Answer::ClickOk};
  dialog.on_init = [&] {
    dialog.WhenShown([&] {
      // GTK may report a missing title as null or as an empty string; both are taken as empty.
      const char* title = gtk_window_get_title(GTK_WINDOW(dialog.window()));
      window_title = title ? title : "";
      RunMessageBox(dialog, driver, "x", nullptr, ui::MB_OK);
      dialog.OnOK();
    });
    return 1;
  };
  EXPECT_EQ(dialog.DoModal(nullptr), ui::IDOK);
  EXPECT_EQ(window_title, "");
  ASSERT_TRUE(driver.seen.found);
  // With no caption given and no dialog title to fall back on, the box title must come out empty
  // too.
  EXPECT_EQ(driver.seen.title, "");
}

}  // namespace
