#include "Log.h"

#include <glib.h>

#include <map>
#include <mutex>

namespace lumo::Log {
namespace {

std::mutex mutex;
std::map<int, Observer>& observers() {
    static auto* map = new std::map<int, Observer>();
    return *map;
}
int nextToken = 1;

} // namespace

void line(const std::string& text) {
    g_log_structured("lumo", G_LOG_LEVEL_MESSAGE, "MESSAGE", "%s", text.c_str());
    std::map<int, Observer> copy;
    {
        std::lock_guard lock(mutex);
        copy = observers();
    }
    for (auto& [token, observer] : copy) {
        observer(text);
    }
}

void line(const std::string& format, const std::string& argument) {
    std::string text = format;
    if (auto at = text.find("%@"); at != std::string::npos) {
        text.replace(at, 2, argument);
    }
    line(text);
}

int addObserver(Observer observer) {
    std::lock_guard lock(mutex);
    int token = nextToken++;
    observers()[token] = std::move(observer);
    return token;
}

void removeObserver(int token) {
    std::lock_guard lock(mutex);
    observers().erase(token);
}

} // namespace lumo::Log
