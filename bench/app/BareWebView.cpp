// The peer of the start-up benchmark: the least a WebKitGTK program does to show a page (one
// window, one web view, load the file). It reports the load event on descriptor N as the shell's
// automation does, and quits when that descriptor closes. The window opens at 430x860 unless
// --size=WIDTHxHEIGHT says otherwise (the benchmark gives it the shell's size). With --header-bar
// the window takes GTK's own header bar as its title bar, so that GTK draws its decorations as it
// draws the shell's (on X11 a window without one leaves them to the window manager, which a
// virtual display lacks).
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
int fd = -1;
std::string page;
int width = 430, height = 860;
bool headerBar = false;

void activate(GtkApplication* app, gpointer) {
    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    if (headerBar) {
        gtk_window_set_titlebar(GTK_WINDOW(window), gtk_header_bar_new());
    }
    GtkWidget* view = webkit_web_view_new();
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         if (event == WEBKIT_LOAD_FINISHED) {
                             const char line[] = "{\"event\":\"loaded\"}\n";
                             (void)!write(fd, line, sizeof line - 1);
                         }
                     }),
                     nullptr);
    gtk_window_set_child(GTK_WINDOW(window), view);
    gchar* uri = g_filename_to_uri(page.c_str(), nullptr, nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
    g_free(uri);
    gtk_window_present(GTK_WINDOW(window));

    GIOChannel* channel = g_io_channel_unix_new(fd);
    g_io_add_watch(
        channel, GIOCondition(G_IO_HUP | G_IO_IN | G_IO_ERR),
        [](GIOChannel*, GIOCondition, gpointer a) -> gboolean {
            g_application_quit(G_APPLICATION(a));
            return G_SOURCE_REMOVE;
        },
        app);
    g_io_channel_unref(channel);
}
} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--automation-fd=", 16) == 0) {
            fd = std::atoi(argv[i] + 16);
        } else if (std::strncmp(argv[i], "--page=", 7) == 0) {
            page = argv[i] + 7;
        } else if (std::strcmp(argv[i], "--header-bar") == 0) {
            headerBar = true;
        } else if (std::strncmp(argv[i], "--size=", 7) == 0 &&
                   std::sscanf(argv[i] + 7, "%dx%d", &width, &height) != 2) {
            width = 0;
        }
    }
    if (fd < 0 || page.empty() || width <= 0 || height <= 0) {
        g_printerr("usage: bare-webview --automation-fd=N --page=FILE [--size=WIDTHxHEIGHT] "
                   "[--header-bar]\n");
        return 2;
    }
    GtkApplication* app = gtk_application_new("org.lumo.BareWebView", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(activate), nullptr);
    char* args[] = {argv[0], nullptr};
    int status = g_application_run(G_APPLICATION(app), 1, args);
    g_object_unref(app);
    return status;
}
