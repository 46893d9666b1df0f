#include "livephoto/StillPreparation.h"

#include "platform/FileNames.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/image/ImageDecoder.h"
#include "platform/image/ImageEncoder.h"
#include "platform/image/StillExif.h"

#include <system_error>

namespace lumo::LivePhotoExport {
namespace {

constexpr int heicQuality = 90; // 0.9 on the 0...1 scale
constexpr std::uintmax_t minimumPreparedSize = 1024;

} // namespace

std::filesystem::path tempURL(const std::string& name) {
    std::filesystem::path dir = Paths::temporary() / "lumo-live-export";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir / FileNames::safeName(name, "unnamed");
}

namespace detail {

std::string heicName(const std::string& originalName) {
    return std::string(FileNames::withoutExtension(originalName)) + ".heic";
}

bool usablePreparedFile(const std::filesystem::path& file) {
    auto bytes = Files::read(file);
    return bytes && bytes->size() > minimumPreparedSize;
}

} // namespace detail

PreparedStill prepare(const std::filesystem::path& photo, const std::string& originalName,
                      const std::optional<std::string>& identifier) {
    const PreparedStill unchanged{photo, originalName};
    auto source = Files::read(photo);
    if (!source)
        return unchanged;
    auto image = ImageDecoder::decode(
        std::span(reinterpret_cast<const uint8_t*>(source->data()), source->size()));
    source.reset();
    if (!image)
        return unchanged;

    std::string newName = detail::heicName(originalName);
    std::filesystem::path target = tempURL(newName);
    std::error_code ec;
    // A still that already lies in the scratch directory under the new name (a HEIC taken from a
    // zip pair) is its own target: it is only ever replaced by a result that will be used, so a
    // failure cannot lose it.
    const bool replacesSource = std::filesystem::equivalent(photo, target, ec);
    if (!replacesSource)
        std::filesystem::remove(target, ec);

    std::vector<uint8_t> exif;
    if (identifier && !identifier->empty())
        exif = StillExif::withContentIdentifier(*identifier);
    auto heic = HeifEncoder::encode({image->pixels, image->width, image->height, image->channels},
                                    heicQuality, exif);
    image.reset();
    if (!heic || (replacesSource && heic->size() <= minimumPreparedSize))
        return unchanged;
    if (!Files::writeAtomically(
            target, std::string_view(reinterpret_cast<const char*>(heic->data()), heic->size())))
        return unchanged;
    if (!detail::usablePreparedFile(target))
        return unchanged;
    return {target, newName};
}

} // namespace lumo::LivePhotoExport
