// SPDX-License-Identifier: GPL-3.0-or-later
// ui::CDialog: a modal dialog in the manner of a classic Windows dialog, over a GtkDialog whose
// content area holds one fixed-position surface. It ends with an integer result code, maps Escape to
// cancellation, offers a modal message box, and carries posted messages and numbered timers.
//
// Threads: everything runs on the GUI thread except PostMessage, which any thread may call.
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace ui {

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;

constexpr int MB_OK = 0;
constexpr int MB_OKCANCEL = 1;

class CDialog;

// One message waiting for WindowProc; copied into the queue by value.
struct PostedMessage {
  int32_t message;
  uint64_t wParam;
  uint64_t lParam;
};

// One running timer, in order of creation.
struct TimerEntry {
  uint64_t id;
  guint source_id;
};

// Owned by its GLib timeout source; freed by the source's destroy notification.
struct TimerContext {
  CDialog* dialog;
  uint64_t id;
};

class CDialog {
 public:
  // A null title gives an empty window title.
  CDialog(const char* title, int width, int height);
  virtual ~CDialog();

  CDialog(const CDialog&) = delete;
  CDialog& operator=(const CDialog&) = delete;

  // Called by DoModal after the surface exists and before the window is shown;
  // 0 abandons the run without showing anything.
  virtual int OnInitDialog() = 0;
  virtual void OnOK();
  // An override that stops other work calls this base version last.
  virtual void OnCancel();
  virtual void OnTimer(uint64_t id);
  virtual int64_t WindowProc(int32_t message, uint64_t wParam, uint64_t lParam);

  // The icon of the window from the next run on (null: the toolkit's default icon). Takes a reference.
  void SetIcon(GdkPixbuf* icon);

  // Builds the window, runs it modally and returns the result code.
  int DoModal(GtkWindow* parent);

  // A modal information box; the text is shown literally. Null caption = the title.
  // Returns IDOK when confirmed, otherwise IDCANCEL.
  int MessageBox(const char* text, const char* caption, int style);

  // Any thread. Queues a message for WindowProc on the GUI thread: 1 when queued, 0 when the dialog
  // is closing.
  int PostMessage(int32_t message, uint64_t wParam, uint64_t lParam);

  // A timer with the same id is replaced; the first tick comes one interval later.
  void SetTimer(uint64_t id, uint32_t interval);
  void KillTimer(uint64_t id);
  void KillAllTimers();
  void DropPendingMessages();

  // GLib callbacks; the dialog, or for DispatchTimer its TimerContext, is the user data.
  static gboolean DispatchPostedMessage(gpointer dialog);
  static gboolean DispatchTimer(gpointer context);
  static gboolean OnEscapeKey(GtkWidget* widget, GdkEventKey* event, gpointer dialog);
  static gboolean OnEscapeAccel(GtkAccelGroup* group, GObject* acceleratable, guint keyval,
                                GdkModifierType modifier, gpointer dialog);

 protected:
  GtkWidget* m_surface = nullptr;  // the GtkFixed that controls go on; null outside a run
  GtkWidget* m_dialog = nullptr;   // the GtkDialog; null outside a run
  GtkWindow* m_parent = nullptr;   // parent of the last DoModal
  int32_t m_result;
  int32_t m_width;   // the surface's size, and the window's least size
  int32_t m_height;
  // The window may be made larger and maximised (set before DoModal); its layout must then follow.
  bool m_resizable = false;
  std::string m_title;
  GdkPixbuf* m_icon = nullptr;
  std::atomic<bool> m_closing{false};  // read by posting threads without a lock
  std::vector<TimerEntry> m_timers;
  std::deque<PostedMessage> m_messages;  // guarded by m_mutex
  std::mutex m_mutex;
};

}  // namespace ui
