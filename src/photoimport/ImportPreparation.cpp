#include "ImportPreparation.h"

#include "ImportNaming.h"
#include "StillRendition.h"
#include "media/image/ImageDecoder.h"
#include "photos/MediaKind.h"
#include "photos/PhotoFacts.h"
#include "platform/FileNames.h"
#include "platform/Files.h"
#include "platform/Sequence.h"

#include <map>

namespace lumo::ImportPreparation {
namespace fs = std::filesystem;

namespace {

// A still's header must read; a whole file is read for the page anyway.
constexpr std::uintmax_t maxStillBytes = 512ull << 20;

struct Checked {
    PickedItem item;
    PhotoMediaType type = PhotoMediaType::unknown;
    std::string identifier;
};

Checked check(PickedItem item) {
    Checked c{std::move(item), PhotoMediaType::unknown, {}};
    PhotoFacts::Facts facts = PhotoFacts::read(c.item.file);
    c.identifier = facts.contentIdentifier;
    if (facts.type == PhotoMediaType::video) {
        c.type = PhotoMediaType::video;
        return c;
    }
    if (facts.type != PhotoMediaType::image) {
        return c;
    }
    {
        auto bytes = Files::read(c.item.file, maxStillBytes);
        if (!bytes || !ImageDecoder::info(std::span(
                          reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()))) {
            return c;
        }
    }
    // The file's bytes decide whether it needs a rendition, not its name.
    if (MediaKind::ofFile(c.item.file).extension == "heic" || StillRendition::needed(c.item)) {
        auto rendition = StillRendition::render(c.item);
        if (!rendition) {
            return c;
        }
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
    }
    return prepared;
}

void prepare(std::vector<PickedItem> items, std::function<void(Prepared)> done) {
    WorkerPool::postTaskAndReply(
        [items = std::move(items)]() mutable { return prepareNow(std::move(items)); },
        std::move(done));
}

} // namespace lumo::ImportPreparation
