// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtk/gtk.h>

#include <cstdio>

#include "app/startup.h"
#include "ui/toolkit_language.h"
#include "window/config_dlg.h"

int main(int argc, char* argv[]) {
  // Before the toolkit reads its options or starts, and with it its threads: the locale, its words (and
  // GLib's, in --help) in Chinese.
  UseChineseToolkitWords();
  // The options are read before any display is opened, so that --version and --help answer where
  // there is none. Words that are no option of GTK's or ours are left alone, as ever.
  gboolean version = FALSE;
  const GOptionEntry entries[] = {
      {"version", 0, 0, G_OPTION_ARG_NONE, &version, "显示程序的版本", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  GOptionContext* context = g_option_context_new(nullptr);
  g_option_context_set_summary(context, "身份证读卡器网络桥接器的配置窗口。");
  g_option_context_add_main_entries(context, entries, nullptr);
  g_option_context_add_group(context, gtk_get_option_group(FALSE));
  g_option_context_set_ignore_unknown_options(context, TRUE);
  GError* error = nullptr;
  const gboolean parsed = g_option_context_parse(context, &argc, &argv, &error);
  g_option_context_free(context);
  if (!parsed) {
    std::fprintf(stderr, "torvexa-id_reader: %s\n", error->message);
    g_error_free(error);
    return 2;
  }
  if (version) {
    std::puts("torvexa-id_reader " TORVEXA_VERSION);
    return 0;
  }

  gtk_init(&argc, &argv);
  InitApplication();
  {
    // About 450 KiB of buffers live inside the dialog object, on this stack.
    ConfigDlg dialog;
    dialog.DoModal(nullptr);
  }
  return 0;
}
