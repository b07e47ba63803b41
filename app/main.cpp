// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

#include "app/startup.h"
#include "store/store_path.h"
#include "ui/toolkit_language.h"
#include "window/config_dlg.h"

int main(int argc, char* argv[]) {
  // Before the toolkit reads its options or starts, and with it its threads: the locale, its words (and
  // GLib's, in --help) in Chinese.
  UseChineseToolkitWords();
  // The options are read before any display is opened, so that --version and --help answer where
  // there is none. Words that are no option of GTK's or ours are left alone, as ever.
  gboolean version = FALSE;
  gchar* store = nullptr;
  gboolean no_store = FALSE;
  const GOptionEntry entries[] = {
      {"version", 0, 0, G_OPTION_ARG_NONE, &version, "显示程序的版本", nullptr},
      {"store", 0, 0, G_OPTION_ARG_FILENAME, &store,
       "设备、配置与变更记录的存储文件（默认：TORVEXA_STORE，否则 $XDG_STATE_HOME/torvexa/fleet.db，否则 "
       "~/.local/state/torvexa/fleet.db）",
       "FILE"},
      {"no-store", 0, 0, G_OPTION_ARG_NONE, &no_store, "不记录任何内容，不读取存储文件", nullptr},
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
  if (no_store && store != nullptr) {
    std::fprintf(stderr, "torvexa-id_reader: --store 与 --no-store 不能同时使用\n");
    return 2;
  }
  // Where the command line keeps its store, the window keeps its own.
  std::string store_path;
  if (!no_store && !ResolveStorePath(store != nullptr ? store : "", ProcessStoreEnvironment(), &store_path)) {
    std::fprintf(stderr, "torvexa-id_reader: 没有主目录存放设备历史，不记录（--store FILE 可指定文件）\n");
  }
  g_free(store);

  gtk_init(&argc, &argv);
  InitApplication();
  {
    // About 450 KiB of buffers live inside the dialog object, on this stack.
    ConfigDlg dialog;
    dialog.UseStore(store_path);
    dialog.DoModal(nullptr);
  }
  return 0;
}
