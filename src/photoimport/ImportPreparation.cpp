#include "ImportPreparation.h"

#include "ImportNaming.h"
#include "StillRendition.h"
#include "media/image/ImageDecoder.h"
#include "media/image/MotionPhoto.h"
#include "photos/MediaKind.h"
#include "photos/PhotoFacts.h"
#include "platform/FileNames.h"
#include "platform/Files.h"
#include "platform/Sequence.h"

#include <map>
#include <optional>

namespace lumo::ImportPreparation {
namespace fs = std::filesystem;

namespace {

// A still's header must read; a whole file is read for the page anyway.
constexpr std::uintmax_t maxStillBytes = 512ull << 20;

struct Checked {
    PickedItem item;
    PhotoMediaType type = PhotoMediaType::unknown;
    std::string identifier;
    // The movie of a motion photo whose still became a rendition: handed over beside it.
    std::optional<PickedItem> movie;
};

// "PXL_1.MP.heic" gives "PXL_1": the base name a motion photo's halves share, as the page names
// those of a JPEG one that it splits itself.
std::string motionBase(const std::string& name) {
    std::string base(FileNames::stem(name));
    if (base.size() > 3 && base[base.size() - 3] == '.' &&
        (base.ends_with("MP") || base.ends_with("mp"))) {
        base.resize(base.size() - 3);
    }
    return base;
}

// The web view reads no HEIC, so the page cannot split a HEIC motion photo as it does a JPEG one:
// its movie is cut out here, written beside the file, and the rendition and the movie are named
// as a Live pair. None when the file holds no movie or it cannot be written.
std::optional<PickedItem> cutMovie(const PickedItem& still, std::string_view bytes,
                                   PickedItem& rendition) {
    auto layout = MotionPhoto::read(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!layout) {
        return std::nullopt;
    }
    const std::string ext = layout->videoMime == "video/quicktime" ? "mov" : "mp4";
    fs::path out = still.file;
    out += "." + ext;
    if (!Files::writeAtomically(out, bytes.substr(layout->videoOffset, layout->videoLength))) {
        return std::nullopt;
    }
    const std::string base = motionBase(still.name);
    rendition.name = base + ".jpg";
    PickedItem movie;
    movie.name = base + "." + ext;
    movie.mime = ImportNaming::mime(movie.name);
    movie.file = out;
    return movie;
}

Checked check(PickedItem item) {
    Checked c{std::move(item), PhotoMediaType::unknown, {}, std::nullopt};
    PhotoFacts::Facts facts = PhotoFacts::read(c.item.file);
    c.identifier = facts.contentIdentifier;
    if (facts.type == PhotoMediaType::video) {
        c.type = PhotoMediaType::video;
        return c;
    }
    if (facts.type != PhotoMediaType::image) {
        return c;
    }
    auto bytes = Files::read(c.item.file, maxStillBytes);
    if (!bytes || !ImageDecoder::info(std::span(
                      reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()))) {
        return c;
    }
    // The file's bytes decide whether it needs a rendition, not its name.
    if (MediaKind::ofFile(c.item.file).extension == "heic" || StillRendition::needed(c.item)) {
        auto rendition = StillRendition::render(c.item);
        if (!rendition) {
            return c;
        }
        c.movie = cutMovie(c.item, *bytes, *rendition);
        c.item = std::move(*rendition);
    }
    c.type = PhotoMediaType::image;
    return c;
}

} // namespace

Prepared prepareNow(std::vector<PickedItem> items) {
    std::vector<Checked> checked;
    for (auto& item : items) {
        checked.push_back(check(std::move(item)));
    }
    // A Live Photo's movie takes its still's base name.
    std::map<std::string, std::string> stillStems;
    for (const auto& c : checked) {
        if (c.type == PhotoMediaType::image && !c.identifier.empty()) {
            stillStems.emplace(c.identifier, std::string(FileNames::stem(c.item.name)));
        }
    }
    Prepared prepared;
    for (auto& c : checked) {
        if (c.type == PhotoMediaType::unknown) {
            prepared.refused.push_back(std::string(FileNames::lastComponent(c.item.name)));
            continue;
        }
        if (c.type == PhotoMediaType::video && !c.identifier.empty()) {
            if (auto it = stillStems.find(c.identifier); it != stillStems.end()) {
                std::string ext(FileNames::extension(c.item.name));
                c.item.name = ext.empty() ? it->second : it->second + "." + ext;
                c.item.mime = ImportNaming::mime(c.item.name);
            }
        }
        prepared.ready.push_back(std::move(c.item));
        if (c.movie) {
            prepared.ready.push_back(std::move(*c.movie));
        }
    }
    return prepared;
}

void prepare(std::vector<PickedItem> items, std::function<void(Prepared)> done) {
    WorkerPool::postTaskAndReply(
        [items = std::move(items)]() mutable { return prepareNow(std::move(items)); },
        std::move(done));
}

} // namespace lumo::ImportPreparation
