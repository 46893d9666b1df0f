// Live Photo movies: wrapping, container conversion; inspection of movies and stills.
#include "ToolCommand.h"
#include "ToolSupport.h"

#include "livephoto/LivePhotoMovie.h"
#include "livephoto/MovieExport.h"
#include "media/image/ImageDecoder.h"
#include "media/image/StillMetadata.h"
#include "media/movie/MovieAsset.h"
#include "media/movie/MovieMetadata.h"
#include "platform/Json.h"
#include "platform/MainQueue.h"

#include <glib.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

// Runs the main context until done() holds. Completions may come on other threads (an early
// failure after a background export), so they hop to the main queue, which also wakes the loop.
void waitFor(const std::function<bool()>& done) {
    // done() is tested before the first wait, so a completion that ran during the call itself does
    // not leave the loop blocked. TRUE lets the thread sleep until there is an event.
    while (!done()) {
        g_main_context_iteration(g_main_context_default(), TRUE);
    }
}

// Reads "1440x1080", with either case of x. "1440x" yields two conversions instead of three and is
// refused, as is a zero or negative side.
std::optional<lumo::SizeF> parseSize(const std::string& text) {
    int w = 0, h = 0;
    char x = 0;
    if (std::sscanf(text.c_str(), "%d%c%d", &w, &x, &h) != 3 || (x != 'x' && x != 'X') || w <= 0 ||
        h <= 0) {
        return std::nullopt;
    }
    return lumo::SizeF{double(w), double(h)};
}

const char* kindName(lumo::MediaKind kind) {
    switch (kind) {
    case lumo::MediaKind::video:
        return "video";
    case lumo::MediaKind::audio:
        return "audio";
    case lumo::MediaKind::subtitle:
        return "subtitle";
    case lumo::MediaKind::data:
        return "data";
    case lumo::MediaKind::other:
        return "other";
    }
    // Reached only by a value outside the enumerators. With no default label above, a compiler can
    // warn when a new kind is not handled.
    return "other";
}

// Image files share the 'ftyp' opening with movies; their brands tell them apart.
bool looksLikeMovie(const fs::path& file) {
    // Bytes 0 to 3 are the first box's size, 4 to 7 its type and 8 to 11 the major brand of an
    // ftyp box. "ftyp" with "qt  " is a movie, with "heic" an image; a file shorter than 12 bytes
    // is neither.
    std::ifstream in(file, std::ios::binary);
    char head[12] = {};
    if (!in.read(head, sizeof head)) {
        return false;
    }
    std::string type(head + 4, 4), brand(head + 8, 4);
    if (type == "ftyp") {
        return brand != "heic" && brand != "heix" && brand != "mif1" && brand != "msf1" &&
               brand != "avif" && brand != "heim" && brand != "heis";
    }
    // QuickTime files may lack an ftyp box and open directly with one of these.
    return type == "moov" || type == "mdat" || type == "wide" || type == "free";
}

const char* liveWrapUsage =
    "live-wrap MOVIE --id ID --target WxH [--location keep|remove]\n\n"
    "Makes the movie half of a Live Photo from MOVIE: re-framed to the proportions of a WxH still\n"
    "when they differ, with the content identifier ID and the still-image time, and when and "
    "where\n"
    "MOVIE was taken (the place left out with --location remove). Prints the new movie's path (a\n"
    "fresh file in the temporary folder); MOVIE stays as it was.";

const char* ensureMovUsage =
    "ensure-mov MOVIE --name NAME [--out FILE] [--location keep|remove]\n\n"
    "Makes a QuickTime movie of MOVIE the way the shell does for an imported clip (a container\n"
    "change, else a transcode) and prints its path and the name NAME (a plain file name) takes\n"
    "(\"<stem>.mov\"). A .mov MOVIE is passed on as it is. The new movie goes to FILE (replaced\n"
    "only once the movie is complete) or, without --out, beside MOVIE under \"<stem>.mov\" or,\n"
    "when that exists, a fresh \"<stem>-2.mov\", \"<stem>-3.mov\", ... Existing files are never\n"
    "changed otherwise. When and where MOVIE was taken goes with it; --location remove leaves the\n"
    "place out.";

// live-wrap and ensure-mov read movies; anything else gets a message before any work starts.
std::optional<std::string> movieProblem(const fs::path& file) {
    if (auto problem = lumo::tool::inputProblem(file)) {
        return problem;
    }
    if (lumo::tool::imageFormat(file) != lumo::ImageFormat::Unknown) {
        return file.string() + ": is an image, not a movie";
    }
    // The cheap look at the header comes first. Only when it says no is the file really loaded,
    // which lets in movies in other containers.
    if (!looksLikeMovie(file) && !lumo::MovieAsset::load(file)) {
        return file.string() + ": not a movie";
    }
    return std::nullopt;
}

int liveWrap(const std::vector<std::string>& args) {
    using namespace lumo::tool;
    auto parsed = parseArguments(args, {"--id", "--target", "--location"});
    // A missing --target and a malformed one both end up as an empty size, so the single test
    // below covers them.
    auto size = parsed && parsed->option("--target") ? parseSize(*parsed->option("--target"))
                                                     : std::nullopt;
    // The order counts: !parsed has to come first because the later tests dereference parsed.
    // locationOption is empty only for a value other than keep or remove; a missing option counts
    // as keep.
    if (!parsed || parsed->operands.size() != 1 || !parsed->option("--id") ||
        parsed->option("--id")->empty() || !size || !locationOption(*parsed)) {
        return usageError(liveWrapUsage);
    }
    fs::path movie = parsed->operands[0];
    if (auto problem = movieProblem(movie)) {
        return fail(*problem);
    }
    // Has to precede wrap, because waitFor runs the main queue on this thread.
    lumo::MainQueue::markMainThread();
    // Kept apart from result, since a failed wrap leaves result empty and the loop would otherwise
    // never end.
    bool done = false;
    std::optional<fs::path> result;
    lumo::LivePhotoMovie::LiveMovieOptions options;
    options.location = *locationOption(*parsed);
    // The callback captures locals by reference, so this function must stay in waitFor until it
    // has been called.
    lumo::LivePhotoMovie::wrap(
        movie, *parsed->option("--id"), *size,
        [&](lumo::Result<fs::path> out) {
            result = out.optional();
            done = true;
        },
        options);
    waitFor([&] { return done; });
    if (!result) {
        return fail("动态片段重新封装失败（缺视频轨道或写入器出错）");
    }
    std::printf("%s\n", result->c_str());
    return 0;
}

// The conversion writes next to its input, so it runs on a link to MOVIE inside a private folder
// beside the destination; only its result leaves that folder.
int ensureMov(const std::vector<std::string>& args) {
    using namespace lumo::tool;
    auto parsed = parseArguments(args, {"--name", "--out", "--location"});
    if (!parsed || parsed->operands.size() != 1 || !parsed->option("--name") ||
        !plainFileName(*parsed->option("--name")) || !locationOption(*parsed)) {
        return usageError(ensureMovUsage);
    }
    fs::path movie = parsed->operands[0];
    auto out = parsed->option("--out");
    if (auto problem = movieProblem(movie)) {
        return fail(*problem);
    }
    // Without --out, clips/a.mp4 aims at clips/a.mov. This is only the first choice, as an
    // existing file there is not replaced.
    fs::path target = out ? fs::path(*out) : movie.parent_path() / (movie.stem().string() + ".mov");
    // A bare file name has an empty parent path, which stands for the current folder.
    fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    // Placed in the destination's folder, so the finished movie can be renamed into place without
    // crossing file systems.
    auto scratch = scratchFolderIn(folder);
    if (!scratch) {
        return fail(scratch.error());
    }
    // The link has a fixed stem but keeps MOVIE's extension: a.mp4 is seen as movie.mp4.
    fs::path link = scratch->path() / ("movie" + movie.extension().string());
    std::error_code ec;
    // The link target must be absolute. A relative one would be resolved from the scratch folder
    // instead of the current folder.
    fs::create_symlink(fs::absolute(movie, ec), link, ec);
    if (ec) {
        return fail("cannot link " + movie.string() + ": " + ec.message());
    }
    lumo::MainQueue::markMainThread();
    bool done = false;
    std::optional<fs::path> result;
    std::string resultName;
    std::optional<std::string> failure;
    lumo::LivePhotoExport::ensureMov(
        link, *parsed->option("--name"),
        [&](lumo::Result<fs::path> made, std::string name) {
            // Everything needed later is taken out here, because the callback's arguments do not
            // outlive the call. done is set last, once the other values are in place.
            result = made.optional();
            resultName = std::move(name);
            if (!made) {
                failure = made.error();
            }
            done = true;
        },
        *locationOption(*parsed));
    waitFor([&] { return done; });
    if (!result) {
        return fail(failure.value_or("ensure-mov failed"));
    }
    // Holds when a .mov was passed on and no --out was given: nothing is written, and MOVIE's own
    // path is printed.
    fs::path placed = movie;
    // Getting the link back means that no conversion was made. There is then work to do only if
    // --out asks for the movie under another path.
    if (*result != link || out) {
        // The made movie, or a copy of a .mov passed on, becomes the output.
        auto pending = PendingFile::beside(target);
        if (!pending) {
            return fail(pending.error());
        }
        if (*result == link) {
            // Copies from MOVIE itself. Renaming the result here would move the symbolic link and
            // not the movie.
            fs::copy_file(movie, pending->path(), fs::copy_options::overwrite_existing, ec);
        } else {
            fs::rename(*result, pending->path(), ec); // the same file system, so nothing is copied
        }
        if (ec) {
            return fail("cannot write " + target.string() + ": " + ec.message());
        }
        // The two ways differ on an existing file: --out replaces it, while the default name moves
        // on to a free one, so a.mov stays and the new movie becomes a-2.mov.
        if (out) {
            if (auto replaced = pending->replaceTarget(); !replaced) {
                return fail(replaced.error());
            }
            placed = target;
        } else {
            auto fresh = pending->placeUnderFreshName();
            if (!fresh) {
                return fail(fresh.error());
            }
            // The name really used may carry a number, so the path printed has to come from here
            // and not from target.
            placed = *fresh;
        }
    }
    // Two lines, path then name. The name derives from --name and need not match the file's name
    // on disk.
    std::printf("%s\n%s\n", placed.c_str(), resultName.c_str());
    return 0;
}

} // namespace

LUMO_TOOL_COMMAND("live-wrap", liveWrapUsage, liveWrap);
LUMO_TOOL_COMMAND("ensure-mov", ensureMovUsage, ensureMov);

namespace {

const char* liveInspectUsage =
    "live-inspect FILE\n\n"
    "Prints, as one JSON object, what makes FILE (a still or a movie) half of a Live Photo: its\n"
    "content identifier, and for a movie the still-image time, duration and tracks.";

int liveInspect(const std::vector<std::string>& args) {
    using namespace lumo::tool;
    auto parsed = parseArguments(args, {});
    if (!parsed || parsed->operands.size() != 1) {
        return usageError(liveInspectUsage);
    }
    fs::path file = parsed->operands[0];
    if (auto problem = inputProblem(file)) {
        return fail(*problem);
    }
    lumo::JsonValue out = {{"file", file.string()}};
    // The header alone decides between the two branches, so a movie that does not start with one
    // of the known boxes is not treated as one here.
    if (looksLikeMovie(file)) {
        out["kind"] = "movie";
        auto id = lumo::MovieMetadata::contentIdentifier(file);
        // Both sides are wrapped because the conditional needs one common type. A missing
        // identifier is printed as null, so the key is present either way.
        out["contentIdentifier"] = id ? lumo::JsonValue(*id) : lumo::JsonValue(nullptr);
        if (auto still = lumo::MovieMetadata::stillImageTime(file)) {
            // Seconds are given for reading, and the raw ticks with their time scale for exact
            // comparison.
            out["stillImageTime"] = {{"value", still->value},
                                     {"seconds", still->seconds()},
                                     {"durationSeconds", still->durationSeconds()},
                                     {"time", still->time},
                                     {"duration", still->duration},
                                     {"timeScale", still->timeScale},
                                     {"track", still->trackId}};
        } else {
            out["stillImageTime"] = nullptr;
        }
        // A movie that cannot be loaded is not an error here: the object is still printed, without
        // duration and tracks.
        if (auto asset = lumo::MovieAsset::load(file)) {
            out["duration"] = asset->duration.seconds();
            lumo::JsonValue tracks = lumo::JsonValue::array();
            for (auto& t : asset->tracks) {
                lumo::JsonValue track = {{"kind", kindName(t.kind)}, {"codec", t.codec}};
                // The tag key is left out when empty, unlike the identifier, which is printed as
                // null.
                if (!t.codecTag.empty()) {
                    track["tag"] = t.codecTag;
                }
                // Size and transform exist for video tracks only, so readers of the output must
                // check kind first.
                if (t.kind == lumo::MediaKind::video) {
                    track["width"] = t.naturalSize.width;
                    track["height"] = t.naturalSize.height;
                    // Written as a flat array in the order a, b, c, d, tx, ty; whoever reads the
                    // output depends on that order.
                    auto& m = t.preferredTransform;
                    track["transform"] = {m.a, m.b, m.c, m.d, m.tx, m.ty};
                }
                tracks.push_back(std::move(track));
            }
            out["tracks"] = std::move(tracks);
        }
    } else {
        // Only images our decoders know can carry a still's identifier; anything else is no answer.
        if (lumo::tool::imageFormat(file) == lumo::ImageFormat::Unknown) {
            // fail returns before anything is printed, so stdout carries either a whole JSON
            // object or nothing.
            return fail("not a still or a movie: " + file.string());
        }
        out["kind"] = "still";
        auto id = lumo::StillMetadata::contentIdentifier(file);
        out["contentIdentifier"] = id ? lumo::JsonValue(*id) : lumo::JsonValue(nullptr);
    }
    // A file name that is not UTF-8 is printed with replacement characters rather than refused.
    std::printf("%s\n",
                out.dump(-1, ' ', false, lumo::JsonValue::error_handler_t::replace).c_str());
    return 0;
}

// Whatever a damaged file makes a reader throw is reported as such, never an abort.
int liveInspectReporting(const std::vector<std::string>& args) {
    // The object is printed only at the end of liveInspect, so an exception while reading leaves
    // no partial JSON on stdout.
    try {
        return liveInspect(args);
    } catch (const std::exception& e) {
        // back() on an empty vector is undefined, hence the test. Otherwise the last argument
        // names the file.
        return lumo::tool::fail("cannot read " + (args.empty() ? std::string() : args.back()) +
                                ": " + e.what());
    }
}

} // namespace

// Registers the wrapper and not liveInspect itself; otherwise an exception from a reader would
// leave the command.
LUMO_TOOL_COMMAND("live-inspect", liveInspectUsage, liveInspectReporting);
