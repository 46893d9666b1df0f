// Plumbing over the Live Photo still and the frame encoder.
#include "ToolCommand.h"

#include "liveexport/LiveFrames.h"
#include "livephoto/StillPreparation.h"
#include "platform/Files.h"
#include "platform/MainQueue.h"

#include <glib.h>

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

bool parseSize(const std::string& text, int& width, int& height) {
    char x = 0;
    char rest = 0;
    return std::sscanf(text.c_str(), "%d%c%d%c", &width, &x, &height, &rest) == 3 &&
           (x == 'x' || x == 'X');
}

int encodeFrames(const std::vector<std::string>& args) {
    int width = 0, height = 0, fps = 0;
    bool haveSize = false, haveFps = false;
    std::string out;
    std::vector<std::string> inputs;
    bool bad = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        bool hasValue = i + 1 < args.size();
        if (a == "--size" && hasValue) {
            haveSize = parseSize(args[++i], width, height);
            bad |= !haveSize;
        } else if (a == "--fps" && hasValue) {
            char rest = 0;
            haveFps = std::sscanf(args[++i].c_str(), "%d%c", &fps, &rest) == 1;
            bad |= !haveFps;
        } else if (a == "--out" && hasValue) {
            out = args[++i];
        } else if (a.rfind("--", 0) == 0) {
            bad = true;
        } else {
            inputs.push_back(a);
        }
    }
    if (bad || !haveSize || !haveFps || out.empty() || inputs.empty()) {
        std::fprintf(stderr,
                     "usage: lumo-tool encode-frames --size WxH --fps N --out MOVIE FRAME...\n");
        return 2;
    }
    std::vector<std::vector<uint8_t>> frames;
    for (const auto& path : inputs) {
        auto bytes = lumo::Files::read(path);
        if (!bytes) {
            std::printf("cannot read %s\n", path.c_str());
            return 1;
        }
        frames.emplace_back(bytes->begin(), bytes->end());
    }
    lumo::MainQueue::markMainThread();
    std::optional<bool> result;
    lumo::LiveFrames::encode(std::move(frames), width, height, fps, out,
                             [&](bool ok) { result = ok; });
    while (!result)
        g_main_context_iteration(nullptr, TRUE);
    if (!*result) {
        std::printf("no usable movie from %zu frames at %dx%d, %d fps\n", inputs.size(), width,
                    height, fps);
        return 1;
    }
    std::printf("%s\n", out.c_str());
    return 0;
}

} // namespace

LUMO_TOOL_COMMAND("encode-frames", "encode-frames --size WxH --fps N --out MOVIE FRAME...",
                  encodeFrames);
LUMO_TOOL_COMMAND("still-prepare", "still-prepare STILL [--id ID] [--name NAME]", stillPrepare);
