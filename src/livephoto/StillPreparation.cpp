#include "livephoto/StillPreparation.h"

#include "media/image/ColourConversion.h"
#include "media/image/ColourProfile.h"
#include "media/image/Exif.h"
#include "media/image/ImageDecoder.h"
#include "media/image/ImageEncoder.h"
#include "media/image/StillExif.h"
#include "platform/FileNames.h"
#include "platform/Files.h"
#include "platform/Paths.h"

#include <cstring>
#include <system_error>

namespace lumo::LivePhotoExport {
namespace {

constexpr int heicQuality = 90; // 0.9 on the 0...1 scale
constexpr std::uintmax_t minimumPreparedSize = 1024;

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
    options.fitRgbProfile = true;
    auto image = ImageDecoder::decode(source, options);
    if (!image)
        return std::nullopt;
    CarriedStill still{std::move(*image), ImageColour::of(source), std::nullopt};
    // The result is RGB-coded: a grey or CMYK profile was used to reach sRGB, or, when it could
    // not be, would misdescribe the pixels.
    if (still.image.convertedToSrgb)
        still.colour.icc = ColourConversion::srgbProfile();
    else if (!still.colour.icc.empty() &&
             ColourConversion::spaceOf(still.colour.icc) != ColourConversion::Space::rgb)
        still.colour.icc.clear();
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
    auto bytes = Files::read(photo);
    if (!bytes)
        return unchanged;
    auto source = carried(asBytes(*bytes));
    std::string().swap(*bytes);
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
