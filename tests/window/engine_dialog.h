// SPDX-License-Identifier: GPL-3.0-or-later
// The window side of the engine with the least form around it: the six controls the engine's handlers
// use, hooks that record what reaches them, and a test body run inside the modal loop. Plus a driver
// that answers the message boxes the handlers open. For the window-level tests and the flood benchmark.
#pragma once

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "window/net_config_dlg.h"
#include "tests/ui/gui_support.h"
#include "ui/controls.h"

namespace window_test {

using test_support::Drain;
using test_support::WaitFor;

class EngineDialog : public NET_CONFIG_DLG {
 public:
  static constexpr int WATCHDOG_RESPONSE = 7777;

  EngineDialog() : NET_CONFIG_DLG("engine-test", 640, 420, "TORVEXA_ID_READER") {}
  ~EngineDialog() override {
    if (watchdog_ != 0) g_source_remove(watchdog_);
    if (start_ != 0) g_source_remove(start_);
  }

  // Runs body inside the modal loop once the window is shown, then cancels the dialog if the body
  // left it running. Returns what DoModal returned.
  int Run(std::function<void(EngineDialog&)> body, int watchdog_ms = 120000) {
    body_ = std::move(body);
    start_ = g_timeout_add(5, &EngineDialog::StartBody, this);
    watchdog_ = g_timeout_add(static_cast<guint>(watchdog_ms), &EngineDialog::Watchdog, this);
    return DoModal(nullptr);
  }

  int OnInitDialog() override {
    device_list.Create();
    password_entry = ui::CreatePasswordEntry();
    result_entry = ui::CreateEntry(true);
    new_password_entry = ui::CreatePasswordEntry();
    confirm_entry = ui::CreatePasswordEntry();
    interface_combo = gtk_combo_box_text_new();
    ui::PlaceControl(m_surface, device_list.m_scrolled, 0, 0, 400, 300);
    ui::PlaceControl(m_surface, interface_combo, 410, 0, 220, 24);
    ui::PlaceControl(m_surface, password_entry, 410, 40, 200, 24);
    ui::PlaceControl(m_surface, new_password_entry, 410, 80, 200, 24);
    ui::PlaceControl(m_surface, confirm_entry, 410, 120, 200, 24);
    ui::PlaceControl(m_surface, result_entry, 410, 160, 200, 24);
    ui::ConnectChanged(interface_combo, [this] { OnInterfaceChanged(); });
    return NET_CONFIG_DLG::OnInitDialog();
  }

  void OnConfigReply(EngineEvent& reply) override {
    config_replies.emplace_back(reply.config, reply.config + CONFIG_BLOCK_SIZE);
  }
  int FillConfigBlock(std::uint8_t* data) override {
    if (config_block.empty()) return NET_CONFIG_DLG::FillConfigBlock(data);
    std::memcpy(data, config_block.data(), CONFIG_BLOCK_SIZE);
    return 0;
  }
  int BuildFileImage(std::uint32_t& cursor) override {
    ++build_calls;
    return build_image ? build_image(*this, cursor) : NET_CONFIG_DLG::BuildFileImage(cursor);
  }
  void OnWriteProgress(const EngineEvent& event) override {
    NET_CONFIG_DLG::OnWriteProgress(event);
    progress_texts.push_back(ResultText());
  }
  void OnEngineEvent(EngineEvent& event) override {
    ++events_seen;
    NET_CONFIG_DLG::OnEngineEvent(event);
  }
  void OnTimer(std::uint64_t id) override {
    ++ticks;
    if (timer_searches) NET_CONFIG_DLG::OnTimer(id);
  }

  // Helpers for the body (GUI thread).
  std::string Text(GtkWidget* entry) const {
    std::string text;
    ui::GetWindowText(entry, text);
    return text;
  }
  std::string ResultText() const { return Text(result_entry); }
  void SetText(GtkWidget* entry, const char* text) { ui::SetWindowText(entry, text); }
  int Rows() const { return gtk_tree_model_iter_n_children(GTK_TREE_MODEL(device_list.m_store), nullptr); }
  std::string Cell(int row, int column) const {
    GtkTreeIter iter;
    if (!gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(device_list.m_store), &iter, nullptr, row)) return "<none>";
    gchar* text = nullptr;
    gtk_tree_model_get(GTK_TREE_MODEL(device_list.m_store), &iter, column, &text, -1);
    std::string out = text != nullptr ? text : "";
    g_free(text);
    return out;
  }
  int RowOfMac(const std::string& mac) const {
    for (int row = 0; row < Rows(); ++row) {
      if (Cell(row, 2) == mac) return row;
    }
    return -1;
  }
  void SelectRow(int row) {
    GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(device_list.m_tree));
    if (row < 0) {
      gtk_tree_selection_unselect_all(selection);
      return;
    }
    GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
    gtk_tree_selection_select_path(selection, path);
    gtk_tree_path_free(path);
  }
  // Text colour of a row (empty: the theme's).
  std::string RowColor(int row) const { return device_list.GetItemText(row, DEVICE_COLOR_COLUMN); }
  std::vector<std::string> InterfaceItems() const {
    std::vector<std::string> items;
    GtkTreeModel* model = gtk_combo_box_get_model(GTK_COMBO_BOX(interface_combo));
    GtkTreeIter iter;
    for (gboolean ok = gtk_tree_model_get_iter_first(model, &iter); ok; ok = gtk_tree_model_iter_next(model, &iter)) {
      gchar* text = nullptr;
      gtk_tree_model_get(model, &iter, 0, &text, -1);
      items.emplace_back(text != nullptr ? text : "");
      g_free(text);
    }
    return items;
  }
  bool closing() const { return m_closing; }
  GtkWidget* window() const { return m_dialog; }

  // Waits (iterating the main loop) for the device list to show `rows` rows, then types the password,
  // selects row 0 and presses "写入文件" with a 600-byte page as file 0: the directory and blocks 32..34.
  // True when the transfer started.
  bool StartSmallFileWrite(int rows, const char* password, int timeout_ms) {
    if (!WaitFor([&] { return Rows() == rows; }, timeout_ms)) return false;
    SetText(password_entry, password);
    SelectRow(0);
    build_image = [](EngineDialog& d, std::uint32_t& cursor) {
      static const std::vector<std::uint8_t> page(600, 0x3C);
      return d.PlaceFile(0, cursor, page.data(), static_cast<std::uint32_t>(page.size()), true) < 0 ? -1 : 0;
    };
    OnWriteFile();
    // Started, not necessarily still running: a prompt device may have taken all four blocks already.
    return session().TransferStarted();
  }

  bool leave_open = false;  // the body ended the run itself (close button): no OnCancel after it
  std::vector<std::uint8_t> config_block;  // what FillConfigBlock writes when not empty
  std::function<int(EngineDialog&, std::uint32_t&)> build_image;

  std::vector<std::vector<std::uint8_t>> config_replies;
  std::vector<std::string> progress_texts;
  int build_calls = 0;
  int events_seen = 0;
  int ticks = 0;
  bool timer_searches = true;  // false: the timer ticks but sends nothing

 private:
  static gboolean StartBody(gpointer data) {
    auto* self = static_cast<EngineDialog*>(data);
    if (self->m_dialog == nullptr || !gtk_widget_get_mapped(self->m_dialog)) return TRUE;
    self->start_ = 0;
    auto body = std::move(self->body_);
    if (body) body(*self);
    if (self->m_dialog != nullptr && !self->m_closing && !self->leave_open) self->OnCancel();
    return FALSE;
  }
  static gboolean Watchdog(gpointer data) {
    auto* self = static_cast<EngineDialog*>(data);
    self->watchdog_ = 0;
    ADD_FAILURE() << "test body still running at the watchdog";
    if (self->m_dialog != nullptr) gtk_dialog_response(GTK_DIALOG(self->m_dialog), WATCHDOG_RESPONSE);
    return FALSE;
  }

  std::function<void(EngineDialog&)> body_;
  guint start_ = 0;
  guint watchdog_ = 0;
};

// Answers every message box that appears while it lives with `response` (GTK_RESPONSE_OK or
// GTK_RESPONSE_CANCEL) and records its text and title, so handlers that open one never block. Given
// several responses, the n-th box gets the n-th, and every later box the last.
class BoxAnswerer {
 public:
  explicit BoxAnswerer(int response = GTK_RESPONSE_OK) : BoxAnswerer(std::vector<int>{response}) {}
  explicit BoxAnswerer(std::vector<int> responses) : responses_(std::move(responses)) {
    source_ = g_timeout_add(10, &BoxAnswerer::Poll, this);
  }
  ~BoxAnswerer() { g_source_remove(source_); }
  BoxAnswerer(const BoxAnswerer&) = delete;
  BoxAnswerer& operator=(const BoxAnswerer&) = delete;

  std::vector<std::string> texts;
  std::vector<std::string> titles;

 private:
  static gboolean Poll(gpointer data) {
    auto* self = static_cast<BoxAnswerer*>(data);
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
      GtkWidget* widget = GTK_WIDGET(item->data);
      if (!GTK_IS_MESSAGE_DIALOG(widget) || !gtk_widget_get_mapped(widget)) continue;
      if (g_object_get_data(G_OBJECT(widget), "answered") != nullptr) continue;
      g_object_set_data(G_OBJECT(widget), "answered", GINT_TO_POINTER(1));
      gchar* text = nullptr;
      g_object_get(widget, "text", &text, nullptr);
      self->texts.push_back(text != nullptr ? text : "");
      g_free(text);
      const char* title = gtk_window_get_title(GTK_WINDOW(widget));
      self->titles.push_back(title != nullptr ? title : "");
      const std::size_t answered = self->texts.size() - 1;
      gtk_dialog_response(GTK_DIALOG(widget), self->responses_[std::min(answered, self->responses_.size() - 1)]);
    }
    g_list_free(toplevels);
    return TRUE;
  }

  std::vector<int> responses_;
  guint source_ = 0;
};

}  // namespace window_test
