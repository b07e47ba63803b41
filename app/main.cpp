// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtk/gtk.h>

#include "app/startup.h"
#include "ui/toolkit_language.h"
#include "window/config_dlg.h"

int main(int argc, char* argv[]) {
  // Before the toolkit starts, and with it its threads: the locale, its words in Chinese.
  UseChineseToolkitWords();
  gtk_init(&argc, &argv);
  InitApplication();
  {
    // About 450 KiB of buffers live inside the dialog object, on this stack.
    ConfigDlg dialog;
    dialog.DoModal(nullptr);
  }
  return 0;
}
