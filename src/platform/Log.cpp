#include "Log.h"

#include <glib.h>

#include "ObserverList.h"
#include <cstdio>

namespace lumo::Log {
namespace {

// Never destroyed: lines may be written during static destruction.
ObserverList<Observer>& observers() {
    static auto* list = new ObserverList<Observer>();
    return *list;
}

// GLib's default writer converts messages to the locale's character set, so in the C locale (a
// service, CI) every Chinese character of a diagnostic line would come out as "?". Lines go to
// journald when stderr is the journal, otherwise to stderr as the UTF-8 they are; debug lines only
// when G_MESSAGES_DEBUG asks for them, as GLib's own writer does.
GLogWriterOutput writeUtf8(GLogLevelFlags level, const GLogField* fields, gsize count,
                           gpointer data) {
    const char* domain = nullptr;
    const char* message = nullptr;
    for (gsize i = 0; i < count; ++i) {
        if (g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0) {
            domain = static_cast<const char*>(fields[i].value);
        } else if (g_strcmp0(fields[i].key, "MESSAGE") == 0) {
            message = static_cast<const char*>(fields[i].value);
        }
    }
    if (g_strcmp0(domain, "lumo") != 0 || !message) {
        return g_log_writer_default(level, fields, count, data);
    }
    if (g_log_writer_default_would_drop(level, domain)) {
        return G_LOG_WRITER_HANDLED;
    }
    if (g_log_writer_is_journald(fileno(stderr))) {
        return g_log_writer_journald(level, fields, count, data);
    }
    std::fprintf(stderr, "lumo: %s\n", message);
    std::fflush(stderr);
    return G_LOG_WRITER_HANDLED;
}

std::once_flag writerInstalled;

} // namespace

const char* name(Level level) {
    switch (level) {
    case Level::debug:
        return "debug";
    case Level::message:
        return "message";
    case Level::warning:
        return "warning";
    }
    return "message";
}

void write(Level level, const std::string& text) {
    std::call_once(writerInstalled, [] { g_log_set_writer_func(writeUtf8, nullptr, nullptr); });
    GLogLevelFlags flags = level == Level::debug     ? G_LOG_LEVEL_DEBUG
                           : level == Level::warning ? G_LOG_LEVEL_WARNING
                                                     : G_LOG_LEVEL_MESSAGE;
    g_log_structured("lumo", flags, "MESSAGE", "%s", text.c_str());
    observers().notify(level, text);
}

void write(Level level, const std::string& format, const std::string& argument) {
    std::string text = format;
    if (auto at = text.find("%@"); at != std::string::npos) {
        text.replace(at, 2, argument);
    }
    write(level, text);
}

int addObserver(Observer observer) {
    return observers().add(std::move(observer));
}

void removeObserver(int token) {
    observers().remove(token);
}

} // namespace lumo::Log
