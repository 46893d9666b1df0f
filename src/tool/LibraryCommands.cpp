// The photo library from the command line: listing, and adding files the way the shell does.
// The person at the command line owns the library, so no access question is asked.
#include "ToolCommand.h"
#include "ToolSupport.h"

#include "photos/LivePhotoValidation.h"
#include "photos/MediaKind.h"
#include "photos/PhotoCatalog.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace lumo;
using tool::fail;

const char* libraryUsage =
    "library list | library import FILE...\n\n"
    "list prints one line per asset of the photo library: its identifier, a tab, its kind (image,\n"
    "video or live), and a tab before each of its files. import adds the files the way the shell\n"
    "does (a still and a movie with the same content identifier become one Live Photo) and prints\n"
    "the line of each asset it added; the files themselves stay where they are.";

// The Live Photo question comes first, so that such an asset is not listed under its plain media
// type. Whatever is neither live nor a video prints as image.
std::string kindName(const PhotoAsset& asset) {
    if (asset.isLivePhoto()) {
        return "live";
    }
    return asset.mediaType == PhotoMediaType::video ? "video" : "image";
}

// Looks the asset up by its identifier, so that list and import print the same line from what the
// catalog holds. An identifier without an asset prints nothing.
void printAsset(PhotoCatalog& catalog, const std::string& id) {
    auto asset = catalog.asset(id);
    if (!asset) {
        return;
    }
    std::string line = asset->localIdentifier + "\t" + kindName(*asset);
    for (const auto& r : catalog.resources(id)) {
        line += "\t" + r.file.filename().string();
    }
    std::printf("%s\n", line.c_str());
}

std::unique_ptr<PhotoCatalog> openCatalog() {
    auto opened = PhotoCatalog::open(PhotoCatalog::Location::standard());
    if (!opened) {
        // Called for its message alone; the null pointer tells the caller, which then returns 1.
        fail(opened.error());
        return nullptr;
    }
    return std::move(opened).value();
}

int list(const std::vector<std::string>& args) {
    if (!args.empty()) {
        return tool::usageError("library list");
    }
    auto catalog = openCatalog();
    if (!catalog) {
        return 1;
    }
    for (const auto& asset : catalog->assets()) {
        printAsset(*catalog, asset.localIdentifier);
    }
    return 0;
}

int import(const std::vector<std::string>& files) {
    if (files.empty()) {
        return tool::usageError("library import FILE...");
    }
    // Every file is checked before the library changes at all.
    int status = 0;
    // Goes on after a bad file, so that one run names each problem.
    for (const auto& f : files) {
        if (auto problem = tool::inputProblem(f)) {
            status = fail(*problem);
        }
    }
    if (status != 0) {
        return status;
    }
    auto catalog = openCatalog();
    if (!catalog) {
        return 1;
    }
    struct Item {
        std::filesystem::path file;
        MediaKind::Kind kind;
        std::optional<std::string> identifier;
        // Set once a file has gone into a pair, which keeps it out of later pairs and out of the
        // single files added at the end.
        bool used = false;
    };
    std::vector<Item> items;
    for (const auto& f : files) {
        Item item{f, MediaKind::ofFile(f), {}, false};
        if (item.kind.type != PhotoMediaType::unknown) {
            item.identifier = LivePhotoValidation::contentIdentifier(f);
        }
        items.push_back(std::move(item));
    }
    auto report = [&](const Result<std::string>& added, const std::string& what) {
        // status is touched only on a failure, so a later success does not hide an earlier error
        // from the exit status.
        if (added) {
            printAsset(*catalog, *added);
        } else {
            status = fail(what + ": " + added.error());
        }
    };
    // A still and a movie that carry the same content identifier become one Live Photo.
    for (auto& still : items) {
        // A still without an identifier has to be skipped: two empty optionals compare equal, so
        // it would otherwise pair with a movie that has none either.
        if (still.used || still.kind.type != PhotoMediaType::image || !still.identifier) {
            continue;
        }
        for (auto& movie : items) {
            if (!movie.used && movie.kind.type == PhotoMediaType::video &&
                movie.identifier == still.identifier) {
                // Marked before the outcome is known, so a pair that cannot be added is reported
                // once and not tried again as two single files.
                still.used = movie.used = true;
                report(catalog->addAsset({{PhotoResourceType::photo, still.file, {}},
                                          {PhotoResourceType::pairedVideo, movie.file, {}}}),
                       still.file.string() + " + " + movie.file.string());
                // One movie per still, the first in argument order. If a second movie carries the
                // same identifier and no other still takes it, it is added below as a plain video.
                break;
            }
        }
    }
    // Runs after the pairing is complete, so the lines printed can differ in order from the
    // arguments: pairs first, then the rest.
    for (auto& item : items) {
        if (item.used) {
            continue;
        }
        // An unrecognised file is reported and passed over; the files after it are still added.
        if (item.kind.type == PhotoMediaType::unknown) {
            status = fail(item.file.string() + ": 不是可识别的图像或视频");
            continue;
        }
        report(catalog->addFile(item.kind.type, item.file), item.file.string());
    }
    return status;
}

} // namespace

LUMO_TOOL_COMMAND("library", libraryUsage, [](const std::vector<std::string>& args) {
    if (!args.empty() && args[0] == "list") {
        return list({args.begin() + 1, args.end()});
    }
    if (!args.empty() && args[0] == "import") {
        return import({args.begin() + 1, args.end()});
    }
    return lumo::tool::usageError(libraryUsage);
});
