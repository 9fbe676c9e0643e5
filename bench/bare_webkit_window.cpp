// The yardstick of the window benchmarks: a bare GTK window of the program's
// size holding a web view made with the program's own settings
// (nativeui::NewWebView), loading the URL it is given. Nothing else: no menu
// bar, no status item, no shell, no managers.
// Usage: bare-webkit-window URL WIDTH HEIGHT DATA_DIR R,G,B,A

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

#include "desktop-app/internal/platform/nativeui/web_view.h"

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: bare-webkit-window URL WIDTH HEIGHT DATA_DIR R,G,B,A\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  larkspindle::shell::Colour background;
  if (std::sscanf(argv[5], "%d,%d,%d,%d", &background.r, &background.g, &background.b, &background.a) != 4) return 2;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "LarkSpindle");
  gtk_window_set_default_size(GTK_WINDOW(window), std::atoi(argv[2]), std::atoi(argv[3]));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // Closing hides, as the program's window does.
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     gtk_widget_hide(w);
                     return TRUE;
                   }),
                   nullptr);
  WebKitWebView* view = larkspindle::nativeui::NewWebView(argv[4], "", background);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
