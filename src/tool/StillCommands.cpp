// Plumbing over the Live Photo still and the frame encoder.
#include "ToolCommand.h"

#include "livephoto/StillPreparation.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace {

int stillPrepare(const std::vector<std::string>& args) {
    std::optional<std::string> still, id, name;
    for (size_t i = 0; i < args.size(); ++i) {
        if ((args[i] == "--id" || args[i] == "--name") && i + 1 < args.size()) {
            (args[i] == "--id" ? id : name) = args[i + 1];
            ++i;
        } else if (!still && args[i].rfind("--", 0) != 0) {
            still = args[i];
        } else {
            still.reset();
            break;
        }
    }
    if (!still) {
        std::fprintf(stderr, "usage: lumo-tool still-prepare STILL [--id ID] [--name NAME]\n");
        return 2;
    }
    std::string originalName = name ? *name : std::filesystem::path(*still).filename().string();
    auto prepared = lumo::LivePhotoExport::prepare(*still, originalName, id);
    if (prepared.url == std::filesystem::path(*still)) {
        std::printf("could not re-encode %s as HEIC; the source still stands unchanged\n",
                    still->c_str());
        return 1;
    }
    std::printf("%s\n%s\n", prepared.url.c_str(), prepared.name.c_str());
    return 0;
}

} // namespace

LUMO_TOOL_COMMAND("still-prepare", "still-prepare STILL [--id ID] [--name NAME]", stillPrepare);
