// libFuzzer target: reading a hot-update manifest body. Whatever the body, the page is only ever
// fetched from an HTTPS address with a host.
#include "hotupdate/Store.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto manifest =
        lumo::HotUpdate::detail::readManifest(body, "https://pages.example/web/index.html");
    if (manifest && manifest->pageAddress) {
        std::string scheme = manifest->pageAddress->substr(0, 8);
        for (char& c : scheme) {
            c = char(std::tolower(static_cast<unsigned char>(c)));
        }
        const std::string& url = *manifest->pageAddress;
        if (scheme != "https://" || url.size() <= 8 || url[8] == '/' || url[8] == '?' ||
            url[8] == '#') {
            __builtin_trap();
        }
    }
    return 0;
}
