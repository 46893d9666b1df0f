#include "livephoto/StillPreparation.h"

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

std::string lastComponent(const std::string& name) {
    std::string s = name;
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    auto slash = s.rfind('/');
    if (slash != std::string::npos)
        s = s.substr(slash + 1);
    // Nothing that names the directory itself or its parent.
    if (s.empty() || s == "." || s == "..")
        return "unnamed";
    return s;
}

} // namespace

std::filesystem::path tempURL(const std::string& name) {
    std::filesystem::path dir = Paths::temporary() / "lumo-live-export";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir / lastComponent(name);
}

namespace detail {

std::string heicName(const std::string& originalName) {
    std::string base = originalName;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    size_t slash = base.rfind('/');
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = base.rfind('.');
    // A leading dot names a hidden file, not an extension.
    if (dot != std::string::npos && dot > start)
        base.erase(dot);
    return base + ".heic";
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
