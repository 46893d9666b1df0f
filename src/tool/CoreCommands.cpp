// Plumbing over the platform core.
#include "ToolCommand.h"

#include "platform/Sha256.h"

#include <cstdio>

LUMO_TOOL_COMMAND("sha256", "sha256 FILE", [](const std::vector<std::string>& args) {
    if (args.size() != 1) {
        std::fprintf(stderr, "usage: lumo-tool sha256 FILE\n");
        return 2;
    }
    auto digest = lumo::Sha256::hexOfFile(args[0]);
    if (!digest) {
        std::printf("cannot read %s\n", args[0].c_str());
        return 1;
    }
    std::printf("%s\n", digest->c_str());
    return 0;
});
