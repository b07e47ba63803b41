// SPDX-License-Identifier: GPL-3.0-or-later
/* The yardstick of the start-up benchmark: the least a GTK 3 program does to show Chinese text in the
 * tool's font. One top-level window with one label; it runs until it is killed. */
#include <gtk/gtk.h>

int main(int argc, char* argv[]) {
  gtk_init(&argc, &argv);
  GtkSettings* settings = gtk_settings_get_default();
  if (settings) g_object_set(settings, "gtk-font-name", "Noto Sans CJK SC 10", NULL);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "torvexa_label_window");
  gtk_container_add(GTK_CONTAINER(window), gtk_label_new("设备列表：读卡器网络配置"));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
