// Plumbing over the Live Photo still and the frame encoder.
#include "ToolCommand.h"
#include "ToolSupport.h"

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

using namespace lumo::tool;

const char* stillPrepareUsage =
    "still-prepare STILL [--id ID] [--name NAME] [--location keep|remove]\n\n"
    "Re-encodes STILL as the HEIC still of a Live Photo (with the content identifier ID when "
    "given)\n"
    "the way the shell does, and prints the new file's path (in a new folder inside the shell's\n"
    "scratch folder) and its name, NAME (a plain file name; default: STILL's file name) with the\n"
    "extension \".heic\", shortened to fit a file name. The still keeps when, where (unless\n"
    "--location remove) and with what STILL was taken. STILL stays as it was.";

const char* encodeFramesUsage = "encode-frames --size WxH --fps N --out MOVIE FRAME...\n\n"
                                "Encodes the JPEG frames, in order, into an H.264 QuickTime movie "
                                "of WxH at N (1 to 120) frames\n"
                                "per second, the way the shell encodes a Live Photo's frames. "
                                "MOVIE is replaced only once the new\n"
                                "movie is complete; after a failure it stays as it was.";

// Arguments are all checked before the file is looked at, so a mistyped option gives exit status 2
// even when STILL does not exist.
int stillPrepare(const std::vector<std::string>& args) {
    auto parsed = parseArguments(args, {"--id", "--name", "--location"});
    if (!parsed || parsed->operands.size() != 1) {
        return usageError(stillPrepareUsage);
    }
    auto location = locationOption(*parsed);
    std::string still = parsed->operands[0];
    auto id = parsed->option("--id");
    auto name = parsed->option("--name");
    // An empty --id is refused, while a missing one is fine and passes on as an empty optional.
    if ((name && !plainFileName(*name)) || (id && id->empty()) || !location) {
        return usageError(stillPrepareUsage);
    }
    if (auto problem = inputProblem(still)) {
        return fail(*problem);
    }
    if (imageFormat(still) == lumo::ImageFormat::Unknown) {
        return fail(still + ": not an image (JPEG, PNG, WebP or HEIC)");
    }
    std::string originalName = name ? *name : std::filesystem::path(still).filename().string();
    // The default name needs the same check as a given one: a file on disk may have control
    // characters in its name, and the name is printed as a line of its own.
    if (!plainFileName(originalName)) {
        return usageError(stillPrepareUsage);
    }
    auto prepared = lumo::LivePhotoExport::prepareStill(
        still, originalName, id, {.location = *location, .metadataFrom = {}});
    if (!prepared) {
        return fail("could not re-encode " + still + " as HEIC: " + prepared.error());
    }
    std::printf("%s\n%s\n", prepared->file.c_str(), prepared->name.c_str());
    return 0;
}

// Frame rates a Live Photo movie is made at.
constexpr int minFps = 1, maxFps = 120;

// The fourth conversion is there to fail. "1080x1440" stops at three and is accepted; "1080x1440p"
// reaches four and is refused.
bool parseSize(const std::string& text, int& width, int& height) {
    char x = 0;
    char rest = 0;
    return std::sscanf(text.c_str(), "%d%c%d%c", &width, &x, &height, &rest) == 3 &&
           (x == 'x' || x == 'X');
}

// Walks the arguments itself instead of using parseArguments. A repeated option is therefore
// allowed and its last value is used, but one bad value is remembered in bad and refuses the whole
// command.
int encodeFrames(const std::vector<std::string>& args) {
    int width = 0, height = 0, fps = 0;
    bool haveSize = false, haveFps = false;
    std::string out;
    std::vector<std::string> inputs;
    bool bad = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An option standing last has no value; it then falls through to the "--" branch below and
        // is a usage error.
        bool hasValue = i + 1 < args.size();
        if (a == "--size" && hasValue) {
            haveSize = parseSize(args[++i], width, height);
            bad |= !haveSize;
        } else if (a == "--fps" && hasValue) {
            char rest = 0;
            // The extra %c catches trailing text: "30" gives one conversion, "30.5" gives two and
            // is refused. 0 and 121 fail the range test.
            haveFps = std::sscanf(args[++i].c_str(), "%d%c", &fps, &rest) == 1 && fps >= minFps &&
                      fps <= maxFps;
            bad |= !haveFps;
        } else if (a == "--out" && hasValue) {
            out = args[++i];
        } else if (a.rfind("--", 0) == 0) {
            bad = true;
        } else {
            // Frames keep the order of the command line, which becomes their order in the movie.
            // Names with a single dash count as frames too.
            inputs.push_back(a);
        }
    }
    if (bad || !haveSize || !haveFps || out.empty() || inputs.empty()) {
        return usageError(encodeFramesUsage);
    }
    // Every frame is read and checked before the pending file is made, so one bad frame ends the
    // command with nothing created beside MOVIE. All frames are in memory at once.
    std::vector<std::vector<uint8_t>> frames;
    for (const auto& path : inputs) {
        auto bytes = readInput(path);
        if (!bytes) {
            return fail(bytes.error());
        }
        if (imageFormat(path) != lumo::ImageFormat::Jpeg) {
            return fail(path + ": not a JPEG image");
        }
        frames.emplace_back(bytes->begin(), bytes->end());
    }
    // The encoder clears its destination first, so it writes a file of our own beside MOVIE.
    auto pending = PendingFile::beside(out);
    if (!pending) {
        return fail(pending.error());
    }
    lumo::MainQueue::markMainThread();
    // Empty means still running; the inner Result is the outcome. The callback writes to it by
    // reference, so the loop below must finish before the function returns.
    std::optional<lumo::Result<>> result;
    lumo::LiveFrames::encode(std::move(frames), width, height, fps, pending->path(),
                             [&](const lumo::Result<>& outcome) { result = outcome; });
    while (!result)
        g_main_context_iteration(nullptr, TRUE);
    if (!*result) {
        // inputs supplies the count because frames was moved into the encoder.
        return fail("no usable movie from " + std::to_string(inputs.size()) + " frames at " +
                    std::to_string(width) + "x" + std::to_string(height) + ", " +
                    std::to_string(fps) + " fps: " + result->error());
    }
    // Reached only after a successful encode. The returns above leave MOVIE untouched, as the
    // encoder wrote to the pending path.
    if (auto placed = pending->replaceTarget(); !placed) {
        return fail(placed.error());
    }
    std::printf("%s\n", out.c_str());
    return 0;
}

} // namespace

// The registrar variable takes its name from __LINE__, so two registrations cannot share one line.
LUMO_TOOL_COMMAND("encode-frames", encodeFramesUsage, encodeFrames);
LUMO_TOOL_COMMAND("still-prepare", stillPrepareUsage, stillPrepare);
