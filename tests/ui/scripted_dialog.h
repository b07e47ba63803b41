// SPDX-License-Identifier: GPL-3.0-or-later
// A CDialog whose hooks are scripted by the test and which records what reached them.
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "ui/dialog.h"

namespace test_support {

struct Delivered {
  int32_t message;
  uint64_t wParam;
  uint64_t lParam;
  std::thread::id thread;
};

class ScriptedDialog : public ui::CDialog {
 public:
  ScriptedDialog(const char* title = "test", int width = 240, int height = 120)
      : ui::CDialog(title, width, height) {}
  ~ScriptedDialog() override { StopWatchdog(); }

  std::function<int()> on_init = [] { return 1; };
  std::function<void(int32_t)> on_message;
  std::function<void(uint64_t)> on_timer;

  int init_calls = 0;
  int cancel_calls = 0;
  std::vector<Delivered> delivered;
  std::vector<uint64_t> ticks;

  int OnInitDialog() override {
    ++init_calls;
    return on_init();
  }
  void OnCancel() override {
    ++cancel_calls;
    ui::CDialog::OnCancel();
  }
  void OnTimer(uint64_t id) override {
    ticks.push_back(id);
    if (on_timer) on_timer(id);
  }
  int64_t WindowProc(int32_t message, uint64_t wParam, uint64_t lParam) override {
    delivered.push_back({message, wParam, lParam, std::this_thread::get_id()});
    if (on_message) on_message(message);
    return 0;
  }

  GtkWidget* window() const { return m_dialog; }
  // Before DoModal: a window that may be made larger, as the batch window.
  void MakeResizable() { m_resizable = true; }
  GtkWidget* surface() const { return m_surface; }
  bool closing() const { return m_closing; }
  const std::vector<ui::TimerEntry>& timers() const { return m_timers; }
  size_t queued() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages.size();
  }

  // Runs action once, inside the modal loop, as soon as the window is mapped. A run that is still
  // going 10 s later is ended with WATCHDOG_RESPONSE so that a broken dialog fails instead of hanging.
  static constexpr int WATCHDOG_RESPONSE = 7777;
  void WhenShown(std::function<void()> action) {
    when_shown_ = std::move(action);
    poll_ = g_timeout_add(5, PollShown, this);
    watchdog_ = g_timeout_add(10000, Watchdog, this);
  }
  void StopWatchdog() {
    if (poll_) g_source_remove(poll_);
    if (watchdog_) g_source_remove(watchdog_);
    poll_ = watchdog_ = 0;
  }

 private:
  static gboolean PollShown(gpointer data) {
    auto* self = static_cast<ScriptedDialog*>(data);
    if (!self->m_dialog || !gtk_widget_get_mapped(self->m_dialog)) return TRUE;
    self->poll_ = 0;
    auto action = std::move(self->when_shown_);
    if (action) action();
    return FALSE;
  }
  static gboolean Watchdog(gpointer data) {
    auto* self = static_cast<ScriptedDialog*>(data);
    self->watchdog_ = 0;
    if (self->m_dialog) gtk_dialog_response(GTK_DIALOG(self->m_dialog), WATCHDOG_RESPONSE);
    return FALSE;
  }

  std::function<void()> when_shown_;
  guint poll_ = 0;
  guint watchdog_ = 0;
};

}  // namespace test_support
