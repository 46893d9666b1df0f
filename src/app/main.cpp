/*
 * Parses the command line and either ends at once, with status 2 for a parse error or 0 after help
 * or version output, or runs the delegate and returns its result.
 */
#include "AppDelegate.h"
#include "hotupdate/HotUpdate.h"
#include "platform/Text.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    lumo::Text::setUp();
    auto options = lumo::LaunchOptions::parse(std::vector<std::string>(argv + 1, argv + argc));
    if (!options) {
        std::fprintf(stderr, "lumo: %s\n%s", options.error().c_str(),
                     lumo::LaunchOptions::usage().c_str());
        return 2;
    }
    // Help is tested first, so it wins when both flags are set.
    if (options->help) {
        std::fputs(lumo::LaunchOptions::usage().c_str(), stdout);
        return 0;
    }
    if (options->version) {
        std::printf("lumo %s (build %s)\n", LUMO_VERSION, lumo::HotUpdate::runningBuild().c_str());
        return 0;
    }
    lumo::AppDelegate delegate(std::move(*options));
    return delegate.run(argv[0]);
}
