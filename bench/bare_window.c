// The reference for the launcher's first look: the least a WebKitGTK program
// does to show a page, a 1024 x 640 window with one web view loading a
// trivial page of one colour (#3a6ea5), shown at once.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 640);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  GtkWidget* view = webkit_web_view_new();
  gtk_widget_set_size_request(view, 1024, 640);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<!DOCTYPE html><html><body style=\"margin:0;background:#3a6ea5\">"
                            "</body></html>",
                            NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
