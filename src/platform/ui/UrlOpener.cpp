/*
 * Provides two ways to open an address behind one interface: through GIO to the desktop's default
 * handler, or to a callback that records it. The two factories at the end pick between them. open
 * returns nothing, so a caller does not learn whether a launch failed.
 */
#include "UrlOpener.h"

#include <gio/gio.h>

namespace lumo {
namespace {

class SystemUrlOpener : public UrlOpener {
public:
    void open(const std::string& uri) override {
        GError* error = nullptr;
        // GIO allocates error on failure; its message has to be logged before g_clear_error frees
        // it.
        if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
            g_log_structured("lumo", G_LOG_LEVEL_WARNING, "MESSAGE", "cannot open %s: %s",
                             uri.c_str(), error ? error->message : "");
            g_clear_error(&error);
        }
    }
};

class RecordingUrlOpener : public UrlOpener {
public:
    explicit RecordingUrlOpener(std::function<void(const std::string&)> record)
        : record_(std::move(record)) {}
    void open(const std::string& uri) override {
        // Without a callback the address is dropped; calling an empty std::function would throw.
        if (record_) {
            record_(uri);
        }
    }

private:
    std::function<void(const std::string&)> record_;
};

} // namespace

std::shared_ptr<UrlOpener> UrlOpener::system() {
    return std::make_shared<SystemUrlOpener>();
}

std::shared_ptr<UrlOpener> UrlOpener::recording(std::function<void(const std::string&)> record) {
    return std::make_shared<RecordingUrlOpener>(std::move(record));
}

} // namespace lumo
