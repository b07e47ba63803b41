// SPDX-License-Identifier: GPL-3.0-or-later
// Signal closures: each connection owns one heap closure holding its handler, and GLib deletes it
// through DestroyClosure when the connection goes away with its widget.
#include "ui/controls.h"

#include <utility>

namespace ui {
namespace {

class ClosureBase {
 public:
  virtual ~ClosureBase() = default;
};

class ClickClosure : public ClosureBase {
 public:
  explicit ClickClosure(Handler h) : handler(std::move(h)) {}
  Handler handler;
};

class ChangedClosure : public ClosureBase {
 public:
  explicit ChangedClosure(Handler h) : handler(std::move(h)) {}
  Handler handler;
};

class RowActivatedClosure : public ClosureBase {
 public:
  explicit RowActivatedClosure(Handler h) : handler(std::move(h)) {}
  Handler handler;
};

// The user data of every connection is a ClosureBase pointer; the callbacks cast it back to the
// kind they were connected with.
template <typename Closure>
Closure* FromUserData(gpointer data) {
  return static_cast<Closure*>(static_cast<ClosureBase*>(data));
}

// Signal arguments are ignored.
void OnClicked(GtkButton*, gpointer closure) {
  ClickClosure* c = FromUserData<ClickClosure>(closure);
  if (c != nullptr && c->handler) c->handler();
}

void OnChanged(GtkComboBox*, gpointer closure) {
  ChangedClosure* c = FromUserData<ChangedClosure>(closure);
  if (c != nullptr && c->handler) c->handler();
}

void OnRowActivated(GtkTreeView*, GtkTreePath*, GtkTreeViewColumn*, gpointer closure) {
  RowActivatedClosure* c = FromUserData<RowActivatedClosure>(closure);
  if (c != nullptr && c->handler) c->handler();
}

// Destroy notification of every connection.
void DestroyClosure(gpointer data, GClosure*) {
  delete static_cast<ClosureBase*>(data);
}

template <typename Closure>
void Connect(GtkWidget* widget, const char* signal, GCallback callback, Handler handler) {
  if (!handler || !GTK_IS_WIDGET(widget)) return;
  // Connecting to a signal the widget lacks would leave the closure floating for ever.
  if (g_signal_lookup(signal, G_OBJECT_TYPE(widget)) == 0) return;
  ClosureBase* closure = new Closure(std::move(handler));
  GClosure* gclosure = g_cclosure_new(callback, closure, DestroyClosure);
  g_signal_connect_closure(widget, signal, gclosure, FALSE);
}

}  // namespace

void ConnectClicked(GtkWidget* widget, Handler handler) {
  Connect<ClickClosure>(widget, "clicked", G_CALLBACK(OnClicked), std::move(handler));
}

void ConnectChanged(GtkWidget* widget, Handler handler) {
  Connect<ChangedClosure>(widget, "changed", G_CALLBACK(OnChanged), std::move(handler));
}

void ConnectRowActivated(GtkWidget* widget, Handler handler) {
  Connect<RowActivatedClosure>(widget, "row-activated", G_CALLBACK(OnRowActivated),
                               std::move(handler));
}

}  // namespace ui
