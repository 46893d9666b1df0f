#include "AppDelegate.h"
#include "platform/Text.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    lumo::Text::setUp();
    std::string error;
    auto options =
        lumo::LaunchOptions::parse(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        std::fprintf(stderr,
                     "lumo: %s\nusage: lumo [--resources=DIR] [--screenshot=FILE.png] "
                     "[--automation-fd=N]\n",
                     error.c_str());
        return 2;
    }
    lumo::AppDelegate delegate(std::move(*options));
    return delegate.run(argv[0]);
}
