// The peer of the save benchmark: a bare WebKitGTK program whose "lumo" handler only counts the
// messages (no conversion, no decoding, no file). It loads the stream page, prepares the chunks,
// streams, and prints the seconds from the start of the stream to the last message, its peak
// resident size and its resident size when the stream started.
#include "StreamPage.h"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int chunks = 1600;
// --read: the handler also takes each message's "b64" text out of the script engine (what any
// handler that uses the data must do at least), still without decoding it.
bool readText = false;
// --reply: the handler is registered with replies, so that each postMessage gives the page a
// promise (released at once, as the shell does for every op but "chunk", which it answers once
// written).
bool withReply = false;
// --paced: the page awaits each message's promise before posting the next (implies --reply).
bool paced = false;
long received = 0;
std::chrono::steady_clock::time_point started;
long startKiB = -1; // resident size when the stream starts

// The resident size of this process now, in KiB.
long residentKiB() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) {
            resident = -1;
        }
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}
GApplication* application = nullptr;

void handle(JSCValue* value) {
    if (readText && jsc_value_object_has_property(value, "b64")) {
        JSCValue* text = jsc_value_object_get_property(value, "b64");
        GBytes* bytes = jsc_value_to_string_as_bytes(text);
        g_bytes_unref(bytes);
        g_object_unref(text);
    }
    if (++received == chunks + 2) {
        double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        rusage use{};
        getrusage(RUSAGE_SELF, &use);
        std::printf("{\"seconds\":%.6f,\"maxrssKiB\":%ld,\"startKiB\":%ld}\n", s, use.ru_maxrss,
                    startKiB);
        std::fflush(stdout);
        g_application_quit(application);
    }
}

void streamNow(WebKitWebView* view) {
    startKiB = residentKiB();
    started = std::chrono::steady_clock::now();
    std::string script = std::string(paced ? "window.__streamPaced" : "window.__streamPrepared") +
                         "('bench.bin'," + std::to_string(chunks) + ")";
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

void activate(GtkApplication* app, gpointer data) {
    const char* pageFile = static_cast<const char*>(data);
    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_default_size(GTK_WINDOW(window), 430, 860);
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    if (withReply) {
        webkit_user_content_manager_register_script_message_handler_with_reply(manager, "lumo",
                                                                               nullptr);
        g_signal_connect(manager, "script-message-with-reply-received::lumo",
                         G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                        WebKitScriptMessageReply*, gpointer) -> gboolean {
                             handle(value);
                             return TRUE;
                         }),
                         nullptr);
    } else {
        webkit_user_content_manager_register_script_message_handler(manager, "lumo", nullptr);
        g_signal_connect(manager, "script-message-received::lumo",
                         G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, gpointer) {
                             handle(value);
                         }),
                         nullptr);
    }
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager, nullptr));
    g_object_unref(manager);
    g_signal_connect(
        view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
            if (event != WEBKIT_LOAD_FINISHED) {
                return;
            }
            webkit_web_view_evaluate_javascript(
                v, "window.__prepare()", -1, nullptr, nullptr, nullptr,
                +[](GObject* o, GAsyncResult* r, gpointer) {
                    JSCValue* value =
                        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(o), r, nullptr);
                    if (value) {
                        g_object_unref(value);
                    }
                    streamNow(WEBKIT_WEB_VIEW(o));
                },
                nullptr);
        }),
        nullptr);
    gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(view));
    gchar* uri = g_filename_to_uri(pageFile, nullptr, nullptr);
    webkit_web_view_load_uri(view, uri);
    g_free(uri);
    gtk_window_present(GTK_WINDOW(window));
}

} // namespace

int main(int argc, char** argv) {
    const char* page = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--page=", 7) == 0) {
            page = argv[i] + 7;
        } else if (std::strcmp(argv[i], "--read") == 0) {
            readText = true;
        } else if (std::strcmp(argv[i], "--reply") == 0) {
            withReply = true;
        } else if (std::strcmp(argv[i], "--paced") == 0) {
            withReply = paced = true;
        } else if (std::strncmp(argv[i], "--chunks=", 9) == 0) {
            chunks = std::atoi(argv[i] + 9);
        }
    }
    if (!page) {
        std::fprintf(
            stderr,
            "usage: bare-bridge-peer --page=FILE [--chunks=N] [--read] [--reply] [--paced]\n");
        return 2;
    }
    GtkApplication* app = gtk_application_new("org.lumo.BareBridge", G_APPLICATION_NON_UNIQUE);
    application = G_APPLICATION(app);
    g_signal_connect(app, "activate", G_CALLBACK(activate), const_cast<char*>(page));
    char* args[] = {argv[0], nullptr};
    int status = g_application_run(G_APPLICATION(app), 1, args);
    g_object_unref(app);
    return status;
}
