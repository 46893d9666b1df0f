#include "Store.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace lumo::HotUpdate::detail {
namespace {

const std::vector<std::string>& faults() {
    static const std::vector<std::string> list = [] {
        std::vector<std::string> out;
        const char* env = std::getenv("LUMO_HOT_UPDATE_FAULT");
        std::string text = env ? env : "";
        size_t start = 0;
        while (start <= text.size()) {
            size_t end = text.find(',', start);
            if (end == std::string::npos) {
                end = text.size();
            }
            if (end > start) {
                out.push_back(text.substr(start, end - start));
            }
            start = end + 1;
        }
        return out;
    }();
    return list;
}

} // namespace

bool faultActive(std::string_view name) {
    for (const auto& f : faults()) {
        if (f == name) {
            return true;
        }
    }
    return false;
}

void crashPoint(std::string_view step) {
    if (faultActive(step)) {
        ::_exit(86);
    }
}

} // namespace lumo::HotUpdate::detail
