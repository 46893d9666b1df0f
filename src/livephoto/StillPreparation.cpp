#include "livephoto/StillPreparation.h"

#include "livephoto/StillExif.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/image/ColourProfile.h"
#include "platform/image/Exif.h"
#include "platform/image/ImageDecoder.h"
#include "platform/image/ImageEncoder.h"

#include <cstring>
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

// What a re-encoded still keeps of its source besides the picture: the picture turned the way it
// is shown, its colour space, and when it was taken. Place, camera and every other field stay out.
struct CarriedStill {
    DecodedImage image;
    ColourProfile colour;
    std::optional<Exif::CaptureTime> captured;
};

std::optional<CarriedStill> carried(std::span<const uint8_t> source) {
    DecodeOptions options;
    options.upright = true;
    auto image = ImageDecoder::decode(source, options);
    if (!image)
        return std::nullopt;
    CarriedStill still{std::move(*image), ImageColour::of(source), std::nullopt};
    if (auto tiff = Exif::fromImage(source))
        still.captured = Exif::captureTime(*tiff);
    return still;
}

std::span<const uint8_t> asBytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

} // namespace

std::optional<std::vector<uint8_t>> asJpeg(std::span<const uint8_t> still, int quality) {
    auto source = carried(still);
    if (!source)
        return std::nullopt;
    const DecodedImage& img = source->image;
    // A JPEG has no alpha: the colours are kept, the transparency dropped.
    std::vector<uint8_t> rgb;
    std::span<const uint8_t> pixels = img.pixels;
    if (img.channels == 4) {
        rgb.resize(size_t(img.width) * img.height * 3);
        for (size_t i = 0, n = size_t(img.width) * img.height; i < n; ++i)
            std::memcpy(&rgb[i * 3], &img.pixels[i * 4], 3);
        pixels = rgb;
    }
    return JpegEncoder::encode(
        {pixels, img.width, img.height, img.channels == 4 ? 3 : img.channels}, quality,
        StillExif::forStill(std::nullopt, source->captured), source->colour);
}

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
    auto bytes = Files::read(photo);
    if (!bytes)
        return unchanged;
    auto source = carried(asBytes(*bytes));
    bytes.reset();
    if (!source)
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

    std::optional<std::string_view> id;
    if (identifier && !identifier->empty())
        id = *identifier;
    const DecodedImage& image = source->image;
    auto heic =
        HeifEncoder::encode({image.pixels, image.width, image.height, image.channels}, heicQuality,
                            StillExif::forStill(id, source->captured), source->colour);
    source.reset();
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
