// The person mask from the command line: the same request the page makes, run in place.
#include "ToolCommand.h"

#include "personmask/MaskRequest.h"

#include "platform/Base64.h"
#include "platform/Files.h"

#include <cstdio>

LUMO_TOOL_COMMAND("mask", "mask IMAGE OUT.png", [](const std::vector<std::string>& args) {
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: lumo-tool mask IMAGE OUT.png\n");
        return 2;
    }
    auto image = lumo::Files::read(args[0]);
    if (!image) {
        std::printf("cannot read %s\n", args[0].c_str());
        return 1;
    }
    auto outcome = lumo::personmask::computeMask(lumo::Base64::encode(*image));
    if (!outcome.pngBase64) {
        std::printf("%s\n", outcome.info.c_str());
        return 1;
    }
    auto png = lumo::Base64::decodeStrict(*outcome.pngBase64);
    if (!png ||
        !lumo::Files::writeAtomically(
            args[1], std::string_view(reinterpret_cast<const char*>(png->data()), png->size()))) {
        std::printf("cannot write %s\n", args[1].c_str());
        return 1;
    }
    std::printf("%s: %d x %d, %s\n", args[1].c_str(), outcome.width, outcome.height,
                outcome.info.c_str());
    return 0;
});
