#pragma once

#include <functional>
#include <memory>
#include <string>

namespace lumo {

// Hands an address to the system, outside the application (the desktop's default handler).
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    virtual void open(const std::string& uri) = 0;

    // g_app_info_launch_default_for_uri; a failure to launch is logged, nothing else.
    static std::shared_ptr<UrlOpener> system();
    // Tests: each address goes to record instead of the system.
    static std::shared_ptr<UrlOpener> recording(std::function<void(const std::string&)> record);
};

} // namespace lumo
