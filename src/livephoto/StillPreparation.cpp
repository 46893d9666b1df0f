#include "livephoto/StillPreparation.h"

#include "media/image/ColourConversion.h"
#include "media/image/ColourProfile.h"
#include "media/image/ImageDecoder.h"
#include "media/image/ImageEncoder.h"
#include "media/image/PhotoMetadata.h"
#include "platform/FileNames.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/WorkFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace lumo::LivePhotoExport {
namespace {

constexpr int heicQuality = 90; // 0.9 on the 0...1 scale

// What a re-encoded still keeps of its source besides the picture: the picture turned the way it
// is shown, its colour space, and the EXIF of what a photo keeps (PhotoMetadata::stillExif). A
// JPEG that is shown as stored and in RGB colour keeps its YCbCr samples as decoded (planes):
// HEVC codes the same samples (chroma at 4:2:0), so the round trip through RGB is left out.
struct CarriedStill {
    DecodedImage image;
    std::optional<JpegPlanes> planes;
    ColourProfile colour;
    std::vector<uint8_t> exif;

    int width() const { return planes ? planes->width : image.width; }
    int height() const { return planes ? planes->height : image.height; }
};

std::optional<JpegPlanes> samplesAsCoded(std::span<const uint8_t> source,
                                         const ColourProfile& colour) {
    auto info = ImageDecoder::info(source);
    if (!info || info->format != ImageFormat::Jpeg || info->orientation != 1 ||
        (!colour.icc.empty() &&
         ColourConversion::spaceOf(colour.icc) != ColourConversion::Space::rgb))
        return std::nullopt;
    auto planes = ImageDecoder::decodeJpegPlanes(source);
    using S = JpegPlanes::Subsampling;
    if (!planes || planes->subsampling == S::grey || planes->subsampling == S::s411)
        return std::nullopt;
    return planes;
}

std::optional<CarriedStill> carried(std::span<const uint8_t> source,
                                    std::optional<std::string_view> identifier,
                                    const StillOptions& options, bool planesWanted) {
    CarriedStill still{{}, std::nullopt, ImageColour::of(source), {}};
    if (planesWanted)
        still.planes = samplesAsCoded(source, still.colour);
    if (!still.planes) {
        DecodeOptions decode;
        decode.upright = true;
        decode.fitRgbProfile = true;
        auto image = ImageDecoder::decode(source, decode);
        if (!image)
            return std::nullopt;
        still.image = std::move(*image);
        // The result is RGB-coded: a grey or CMYK profile was used to reach sRGB, or, when it
        // could not be, would misdescribe the pixels.
        if (still.image.convertedToSrgb)
            still.colour.icc = ColourConversion::srgbProfile();
        else if (!still.colour.icc.empty() &&
                 ColourConversion::spaceOf(still.colour.icc) != ColourConversion::Space::rgb)
            still.colour.icc.clear();
    }
    still.exif =
        PhotoMetadata::stillExif(source, identifier, options.location, options.metadataFrom);
    return still;
}

std::span<const uint8_t> asBytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

} // namespace

std::optional<std::vector<uint8_t>> asJpeg(std::span<const uint8_t> still, int quality) {
    auto source = carried(still, std::nullopt, {}, false);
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
        source->exif, source->colour);
}

namespace {

std::filesystem::path scratchDirectory() {
    std::filesystem::path dir = Paths::temporary() / "lumo-live-export";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir;
}

// A new file holding bytes, at a path where nothing is.
Result<> writeNew(const std::filesystem::path& file, std::span<const uint8_t> bytes) {
    auto failed = [&file](int error) {
        return Error::fromErrno(error,
                                "cannot write " + file.string() + ": " + std::strerror(error));
    };
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return failed(errno);
    auto written = Files::writeAll(fd, bytes.data(), bytes.size());
    if (::close(fd) != 0 && written)
        return failed(errno);
    if (!written)
        return Error{"cannot write " + file.string() + ": " + written.error(), written.kind()};
    return {};
}

} // namespace

std::filesystem::path tempURL(const std::string& name) {
    return scratchDirectory() / FileNames::safeName(name, "unnamed");
}

Result<std::filesystem::path> newScratchFolder() {
    auto folder = WorkFolder::create(scratchDirectory(), "save-");
    if (!folder)
        return folder.failure();
    folder->keep();
    return folder->path();
}

std::filesystem::path fileIn(const std::filesystem::path& folder, const std::string& name) {
    return folder / FileNames::safeName(name, "unnamed");
}

namespace detail {

std::string heicName(const std::string& originalName) {
    std::string_view last = FileNames::lastComponent(originalName);
    std::string_view folders =
        std::string_view(originalName).substr(0, originalName.size() - last.size());
    return std::string(folders) +
           FileNames::fitted(std::string(FileNames::withoutExtension(last)) + ".heic");
}

Result<> readsBackAs(const std::filesystem::path& file, int width, int height) {
    auto bytes = Files::read(file);
    if (!bytes)
        return Error{"cannot read back " + file.string()};
    auto info = ImageDecoder::info(asBytes(*bytes));
    if (!info || info->format != ImageFormat::Heif)
        return Error{"the HEIC written to " + file.string() + " cannot be read back"};
    if (info->width != width || info->height != height)
        return Error{"the HEIC written to " + file.string() + " reads back as " +
                     std::to_string(info->width) + "x" + std::to_string(info->height) + ", not " +
                     std::to_string(width) + "x" + std::to_string(height)};
    return {};
}

} // namespace detail

Result<PreparedStill> prepareStill(const std::filesystem::path& photo,
                                   const std::string& originalName,
                                   const std::optional<std::string>& identifier,
                                   const StillOptions& options) {
    auto bytes = Files::read(photo);
    if (!bytes)
        return Error{"cannot read " + photo.string()};
    std::optional<std::string_view> id;
    if (identifier && !identifier->empty())
        id = *identifier;
    auto source = carried(asBytes(*bytes), id, options, true);
    std::string().swap(*bytes);
    if (!source)
        return Error{photo.string() + ": not an image that can be decoded"};

    // Every preparation has a folder of its own: stills of the same name never share a file, and
    // one cut short leaves nothing that a later one could take for its result.
    auto folder = WorkFolder::create(scratchDirectory(), "still-");
    if (!folder)
        return folder.failure();
    std::string newName = detail::heicName(originalName);
    std::filesystem::path target = fileIn(folder->path(), newName);

    const int width = source->width(), height = source->height();
    {
        const DecodedImage& image = source->image;
        auto heic =
            source->planes
                ? HeifEncoder::encode(*source->planes, heicQuality, source->exif, source->colour)
                : HeifEncoder::encode({image.pixels, image.width, image.height, image.channels},
                                      heicQuality, source->exif, source->colour);
        source.reset();
        if (!heic)
            return heic.failure();
        if (auto written = writeNew(target, *heic); !written)
            return written.failure();
    } // the encoded bytes go before the file is read back
    if (auto read = detail::readsBackAs(target, width, height); !read)
        return read.failure();
    folder->keep();
    return PreparedStill{target, newName};
}

PreparedStill prepare(const std::filesystem::path& photo, const std::string& originalName,
                      const std::optional<std::string>& identifier, const StillOptions& options) {
    auto prepared = prepareStill(photo, originalName, identifier, options);
    return prepared ? *prepared : PreparedStill{photo, originalName};
}

} // namespace lumo::LivePhotoExport
