/*
 * Turns a picture already streamed to disk into a WebP or HEIC file beside it. reencode reads and
 * decodes the streamed file, encodes its pixels and hands the result to writeNew, which places it
 * under a free name. The two formats take the source photo's metadata at different moments: a HEIC
 * gets its EXIF block while it is encoded, a WebP is written first and amended on disk. The
 * streamed file is removed last, so an error return before that leaves it in place.
 */
#include "SavedEncoding.h"

#include "media/image/ColourProfile.h"
#include "media/image/ImageDecoder.h"
#include "media/image/ImageEncoder.h"
#include "platform/FileWriter.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Text.h"

#include <algorithm>
#include <cerrno>
#include <string>

namespace lumo::SavedEncoding {
namespace fs = std::filesystem;

namespace {

// A new file in dir named name, or name with a number before its extension when that is taken,
// holding bytes: never another file replaced, never a part under a real name.
Result<fs::path> writeNew(const fs::path& dir, const fs::path& name,
                          const std::vector<std::uint8_t>& bytes) {
    auto writer = FileWriter::create(dir / name);
    if (!writer) {
        return writer.failure();
    }
    if (auto written = writer->write(bytes); !written) {
        return written.failure();
    }
    // For shot.webp the names tried are shot.webp, shot_2.webp, shot_3.webp and so on; the empty
    // path at attempt 1000 offers no further name.
    return writer->commitUnderFreeName([&](int attempt) {
        if (attempt >= 1000) {
            return fs::path();
        }
        return dir / (attempt == 0 ? name.string()
                                   : name.stem().string() + "_" + std::to_string(attempt + 1) +
                                         name.extension().string());
    });
}

} // namespace

std::optional<Format> fromMime(std::string_view mime) {
    if (mime == "image/webp") {
        return Format::webp;
    }
    if (mime == "image/heic") {
        return Format::heic;
    }
    return std::nullopt;
}

Result<fs::path> reencode(const fs::path& streamed, const Request& request) {
    const bool heic = request.format == Format::heic;
    auto failed = [heic](const std::string& why) {
        return heic ? tr("无法存成 HEIC：%@", why) : tr("无法存成 WebP：%@", why);
    };
    auto bytes = Files::read(streamed);
    if (!bytes) {
        return bytes.failure();
    }
    // Only borrows the buffer in bytes, so the decoding and the profile reading both have to come
    // before that buffer is cleared.
    auto span = std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
    auto picture = ImageDecoder::decode(span);
    // The profile of the picture the page drew (none: sRGB), never the source's: the pixels are
    // the page's.
    const ColourProfile colour = ImageColour::of(span);
    // clear() alone would keep the capacity; shrink_to_fit asks for the memory back before the
    // encoder needs its own.
    bytes->clear();
    bytes->shrink_to_fit();
    if (!picture) {
        return Error{failed(tr("页面送来的图片无法读取")), ErrorKind::invalid};
    }
    const PixelView view{picture->pixels, picture->width, picture->height, picture->channels};
    const int quality = std::clamp(request.quality, 0, 100);

    Result<std::vector<std::uint8_t>> encoded = Error{""};
    if (heic) {
        SavedMetadata::Embedded kept;
        if (!request.source.empty()) {
            if (auto read = SavedMetadata::forEncoding(request.source, request.metadata)) {
                kept = std::move(*read);
            } else {
                // kept stays empty then, and the HEIC is encoded without EXIF data.
                Log::warning(read.error());
            }
        }
        encoded = HeifEncoder::encode(view, quality, kept.exifTiff, colour);
    } else {
        encoded = WebpEncoder::encode(view, quality);
    }
    picture.reset();
    if (!encoded) {
        return Error{failed(encoded.error())};
    }

    fs::path name = streamed.filename();
    name.replace_extension(heic ? ".heic" : ".webp");
    auto made = writeNew(streamed.parent_path(), name, *encoded);
    if (!made) {
        return made;
    }
    // A WebP takes the metadata afterwards, XMP included.
    if (!heic && !request.source.empty()) {
        if (auto kept = SavedMetadata::carryOver(request.source, *made, request.metadata); !kept) {
            Log::warning(kept.error());
        }
    }
    // The new file is whole by now, so an error in removing the old one is ignored and the call
    // still succeeds.
    std::error_code ec;
    fs::remove(streamed, ec);
    return made;
}

} // namespace lumo::SavedEncoding
