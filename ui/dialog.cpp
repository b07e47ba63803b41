// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/dialog.h"

namespace ui {

// Runs a modal GTK window and turns the way it ends into one integer code. DoModal builds the
// window and its surface, lets OnInitDialog fill it, then blocks in gtk_dialog_run until OnOK,
// OnCancel or the window manager sends a response. Both Escape callbacks lead to the virtual
// OnCancel. The object can outlive its window and be run again, so the widget pointers are valid
// only during a run. m_closing marks the end of a run for posted messages and timers, which must
// be gone before the object is.
CDialog::CDialog(const char* title, int width, int height)
    : m_result(IDCANCEL), m_width(width), m_height(height), m_title(title ? title : "") {}

void CDialog::SetIcon(GdkPixbuf* icon) {
  // The new reference is taken before the old one is dropped, so passing the icon already held
  // cannot free it in between.
  if (icon != nullptr) g_object_ref(icon);
  if (m_icon != nullptr) g_object_unref(m_icon);
  m_icon = icon;
}

CDialog::~CDialog() {
  if (m_icon != nullptr) g_object_unref(m_icon);
  // A derived class has stopped its posting threads by now.
  KillAllTimers();
  // The idle sources carry this object's address; one left behind would call into a deleted
  // dialog.
  DropPendingMessages();
  if (m_dialog) {
    gtk_widget_destroy(m_dialog);
    m_dialog = nullptr;
    m_surface = nullptr;
  }
}

void CDialog::OnOK() {
  // Counts by itself only when OnInitDialog calls OnOK and then returns 0: DoModal returns this
  // value then. In a normal run the response overwrites it.
  m_result = IDOK;
  if (m_dialog) gtk_dialog_response(GTK_DIALOG(m_dialog), IDOK);
}

void CDialog::OnCancel() {
  // Set before the response, so posts are refused and timer ticks skipped while the loop is still
  // unwinding.
  m_closing = true;
  m_result = IDCANCEL;
  if (m_dialog) gtk_dialog_response(GTK_DIALOG(m_dialog), IDCANCEL);
}

void CDialog::OnTimer(uint64_t) {}

// DispatchPostedMessage ignores the returned value.
int64_t CDialog::WindowProc(int32_t, uint64_t, uint64_t) { return 0; }

gboolean CDialog::OnEscapeKey(GtkWidget*, GdkEventKey* event, gpointer dialog) {
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  static_cast<CDialog*>(dialog)->OnCancel();
  // TRUE ends the key event here, before GtkDialog's own Escape handling and the accelerator see
  // it, so one key press cancels once.
  return TRUE;
}

gboolean CDialog::OnEscapeAccel(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer dialog) {
  static_cast<CDialog*>(dialog)->OnCancel();
  return TRUE;
}

namespace {

// GTK's predefined responses are negative and do not clash with IDOK and IDCANCEL. Closing the
// window counts as cancelling; other codes pass through, so a response of 100 makes DoModal return
// 100.
int MapResponse(int response) {
  switch (response) {
    case IDOK:
    case GTK_RESPONSE_OK:
      return IDOK;
    case IDCANCEL:
    case GTK_RESPONSE_CANCEL:
    case GTK_RESPONSE_DELETE_EVENT:
      return IDCANCEL;
    default:
      return response;
  }
}

}  // namespace

int CDialog::DoModal(GtkWindow* parent) {
  m_parent = parent;
  m_result = IDCANCEL;
  m_closing = false;

  m_dialog = gtk_dialog_new();
  GtkWindow* window = GTK_WINDOW(m_dialog);
  gtk_window_set_title(window, m_title.c_str());
  gtk_window_set_modal(window, TRUE);
  gtk_window_set_resizable(window, m_resizable ? TRUE : FALSE);
  // A window manager offers to maximise a normal window; a dialog's hint often keeps it from that.
  if (m_resizable) gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NORMAL);
  gtk_window_set_destroy_with_parent(window, TRUE);
  if (parent) {
    gtk_window_set_transient_for(window, parent);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER_ON_PARENT);
  } else {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  }
  if (m_icon != nullptr) gtk_window_set_icon(window, m_icon);
  // Ours until the end of the run, even if something destroys the window meanwhile.
  g_object_ref(m_dialog);

  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(m_dialog));
  gtk_container_set_border_width(GTK_CONTAINER(content), 0);
  gtk_box_set_spacing(GTK_BOX(content), 0);

  m_surface = gtk_fixed_new();
  gtk_widget_set_hexpand(m_surface, TRUE);
  gtk_widget_set_vexpand(m_surface, TRUE);
  gtk_style_context_add_class(gtk_widget_get_style_context(m_surface), "dialog-surface");
  gtk_widget_set_size_request(m_surface, m_width, m_height);
  gtk_box_pack_start(GTK_BOX(content), m_surface, TRUE, TRUE, 0);

  if (OnInitDialog() != 0) {
    // Its size before it is shown: mapped at its natural size and then grown, a window lays its
    // controls out twice, and for a moment after it appears they are not where they end up.
    gtk_widget_set_size_request(m_dialog, m_width, m_height);
    gtk_widget_show_all(m_dialog);

    g_signal_connect(m_dialog, "key-press-event", G_CALLBACK(OnEscapeKey), this);
    GtkAccelGroup* accel = gtk_accel_group_new();
    gtk_accel_group_connect(accel, GDK_KEY_Escape, static_cast<GdkModifierType>(0),
                            static_cast<GtkAccelFlags>(0),
                            g_cclosure_new(G_CALLBACK(OnEscapeAccel), this, nullptr));
    gtk_window_add_accel_group(window, accel);
    g_object_unref(accel);

    m_result = MapResponse(gtk_dialog_run(GTK_DIALOG(m_dialog)));

    m_closing = true;
    KillAllTimers();
    DropPendingMessages();
  }

  gtk_widget_destroy(m_dialog);
  g_object_unref(m_dialog);
  m_surface = nullptr;
  m_dialog = nullptr;
  return m_result;
}

int CDialog::MessageBox(const char* text, const char* caption, int style) {
  GtkWindow* parent = m_dialog ? GTK_WINDOW(m_dialog) : nullptr;
  // Through "%s": a text holding '%' is shown as it is.
  GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                          text ? text : "");
  // The window's own words on the buttons, in the order and with the answers the toolkit's would have.
  if (style == MB_OKCANCEL) gtk_dialog_add_button(GTK_DIALOG(box), "取消", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(box), "确定", GTK_RESPONSE_OK);
  gtk_window_set_title(GTK_WINDOW(box), caption ? caption : m_title.c_str());
  int response = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  return (response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES) ? IDOK : IDCANCEL;
}

}  // namespace ui
