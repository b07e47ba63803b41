// SPDX-License-Identifier: GPL-3.0-or-later
// CIpAddressCtrl: four octet entries separated by dots.
#include <cstdlib>

#include "ui/controls.h"

namespace ui {

// Shows an IPv4 address as four short entries in one box and converts between their text and
// numbers. SetAddress builds the widgets on demand, while GetAddress only reads and gives zeros
// before that. The children are shown here but the box is not; whoever places it shows it.
void CIpAddressCtrl::Create() {
  if (m_box != nullptr) return;
  m_box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  for (int i = 0; i < 4; ++i) {
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_width_chars(GTK_ENTRY(entry), 3);
    gtk_entry_set_max_length(GTK_ENTRY(entry), 3);
    gtk_entry_set_alignment(GTK_ENTRY(entry), 0.5f);
    gtk_box_pack_start(GTK_BOX(m_box), entry, TRUE, TRUE, 0);
    gtk_widget_show(entry);
    m_octet[i] = entry;
    if (i < 3) {
      GtkWidget* dot = gtk_label_new(".");
      gtk_widget_set_margin_start(dot, 1);
      gtk_widget_set_margin_end(dot, 1);
      gtk_box_pack_start(GTK_BOX(m_box), dot, FALSE, FALSE, 0);
      gtk_widget_show(dot);
    }
  }
}

void CIpAddressCtrl::SetAddress(int a, int b, int c, int d) {
  Create();
  const int values[4] = {a, b, c, d};
  for (int i = 0; i < 4; ++i) {
    // 300 is shown as 255 and -4 as 0.
    const int value = values[i] < 0 ? 0 : (values[i] > 255 ? 255 : values[i]);
    char text[8];
    g_snprintf(text, sizeof text, "%d", value);
    if (GTK_IS_ENTRY(m_octet[i])) gtk_entry_set_text(GTK_ENTRY(m_octet[i]), text);
  }
}

void CIpAddressCtrl::GetAddress(unsigned char* a, unsigned char* b, unsigned char* c,
                                unsigned char* d) const {
  unsigned char* out[4] = {a, b, c, d};
  for (int i = 0; i < 4; ++i) {
    long value = 0;
    if (GTK_IS_ENTRY(m_octet[i])) {
      // Parsing stops at the first character that is no digit: "12a" gives 12, an empty entry 0.
      value = std::strtol(gtk_entry_get_text(GTK_ENTRY(m_octet[i])), nullptr, 10);
      if (value < 0) value = 0;
      // Clamped before narrowing, since 300 cast to unsigned char would become 44.
      if (value > 255) value = 255;
    }
    if (out[i] != nullptr) *out[i] = static_cast<unsigned char>(value);
  }
}

}  // namespace ui
