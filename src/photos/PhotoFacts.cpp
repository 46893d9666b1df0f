/*
 * Works out what kind of still or movie a file is from its first bytes, then collects capture
 * time, length and Live Photo identifier from its metadata. read() asks the registered readers
 * first. Failing those, a still goes to the EXIF walker for its container, and the TIFF block
 * found there is parsed for date and maker note; a movie goes through libavformat. Missing or
 * malformed metadata leaves fields at their defaults rather than failing the file. The reader list
 * is the state shared between threads here, guarded by one mutex; each call opens its files anew.
 */
#include "PhotoFacts.h"

#include "MediaKind.h"
#include "media/image/Exif.h"
#include "media/image/HeifSupport.h"
#include "media/image/MotionPhoto.h"
#include "media/image/StillExif.h"
#include "media/movie/MovieMetadata.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <span>
#include <vector>

namespace lumo::PhotoFacts {
namespace {
namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

// Bounds on what one header may make us read.
constexpr std::size_t maxExifBlock = 1 << 20;
// Caps the steps of each walk below, so a damaged or endless chain of segments ends without EXIF
// instead of holding up the index.
constexpr int maxSegments = 256;

// Owns a read-only descriptor for its lifetime and is not copyable, because two owners would close
// the same descriptor twice. Reads carry their own offset, so the walkers can jump about without a
// file position to keep.
class File {
public:
    explicit File(const fs::path& p) : fd_(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~File() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    bool ok() const { return fd_ >= 0; }
    // Exactly n bytes at offset, else none.
    std::optional<Bytes> at(off_t offset, std::size_t n) const {
        // The buffer is allocated before anything is read, so callers bound n first: PNG and WebP
        // by maxExifBlock, JPEG by its 16-bit segment length.
        Bytes b(n);
        std::size_t got = 0;
        while (got < n) {
            // pread may deliver less than asked, hence the loop; end of file or an error before n
            // bytes gives none, so a caller never sees a partly filled block.
            ssize_t r = ::pread(fd_, b.data() + got, n - got, offset + off_t(got));
            if (r <= 0) {
                return std::nullopt;
            }
            got += std::size_t(r);
        }
        return b;
    }

private:
    int fd_;
};

bool startsWith(const Bytes& b, std::size_t at, const char* text, std::size_t n) {
    return b.size() >= at + n && std::memcmp(b.data() + at, text, n) == 0;
}

// A TIFF block, with the "Exif\0\0" that some containers put in front of it taken off.
Bytes tiffOf(Bytes b, std::size_t from = 0) {
    // The literal's own terminator is not counted: six bytes are compared, "Exif" and two zeros.
    if (startsWith(b, from, "Exif\0\0", 6)) {
        from += 6;
    }
    // Clamping to the size turns a start beyond the end into an empty block.
    b.erase(b.begin(), b.begin() + std::ptrdiff_t(std::min(from, b.size())));
    return b;
}

// The caller guarantees four bytes from at; there is no bounds check here.
std::uint32_t be32(const Bytes& b, std::size_t at) {
    return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 |
           std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// The EXIF APP1 segment of a JPEG, walking the segments before the image data.
std::optional<Bytes> jpegExif(const File& f) {
    // Skips the two-byte start-of-image marker.
    off_t pos = 2;
    for (int n = 0; n < maxSegments; ++n) {
        auto h = f.at(pos, 4);
        if (!h || (*h)[0] != 0xFF) {
            return std::nullopt;
        }
        std::uint8_t marker = (*h)[1];
        // Extra 0xFF bytes may pad the space before a marker, so the walk moves on by one byte;
        // each such byte uses up one of the maxSegments steps.
        if (marker == 0xFF) {
            ++pos;
            continue;
        }
        // These markers stand alone, without a length field, so only their two bytes are skipped.
        if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            pos += 2;
            continue;
        }
        // Start of scan or end of image: coded data follows, and no more segments are looked for.
        if (marker == 0xDA || marker == 0xD9) {
            return std::nullopt;
        }
        // The length counts its own two bytes but not the marker. With length 100 the payload is
        // 98 bytes at pos + 4 and the next marker lies at pos + 102. Below 2 it is invalid.
        std::size_t length = std::size_t((*h)[2]) << 8 | (*h)[3];
        if (length < 2) {
            return std::nullopt;
        }
        // APP1 also carries XMP, so a segment without the Exif prefix is passed over and the walk
        // goes on. More than 8 means at least one byte after the length field and the six-byte
        // prefix.
        if (marker == 0xE1 && length > 8) {
            auto payload = f.at(pos + 4, length - 2);
            if (payload && startsWith(*payload, 0, "Exif\0\0", 6)) {
                return tiffOf(std::move(*payload));
            }
        }
        pos += off_t(2 + length);
    }
    return std::nullopt;
}

// The eXIf chunk of a PNG, walking the chunks before the image data.
std::optional<Bytes> pngExif(const File& f) {
    // Skips the eight-byte PNG signature.
    off_t pos = 8;
    for (int n = 0; n < maxSegments; ++n) {
        auto h = f.at(pos, 8);
        if (!h) {
            return std::nullopt;
        }
        std::uint32_t length = be32(*h, 0);
        if (startsWith(*h, 4, "IDAT", 4) || startsWith(*h, 4, "IEND", 4)) {
            return std::nullopt;
        }
        if (startsWith(*h, 4, "eXIf", 4)) {
            if (length > maxExifBlock) {
                return std::nullopt;
            }
            auto payload = f.at(pos + 8, length);
            return payload ? std::optional(tiffOf(std::move(*payload))) : std::nullopt;
        }
        // A chunk is length, type, data and checksum, 12 bytes besides the data. The sum is made
        // in off_t so that a large 32-bit length does not wrap.
        pos += off_t(12) + off_t(length);
    }
    return std::nullopt;
}

// The EXIF chunk of a WebP file.
std::optional<Bytes> webpExif(const File& f) {
    // Skips the RIFF header: "RIFF", the size and "WEBP". Unlike PNG, a chunk's name comes before
    // its length, and the length is little-endian.
    off_t pos = 12;
    for (int n = 0; n < maxSegments; ++n) {
        auto h = f.at(pos, 8);
        if (!h) {
            return std::nullopt;
        }
        std::uint32_t length = std::uint32_t((*h)[4]) | std::uint32_t((*h)[5]) << 8 |
                               std::uint32_t((*h)[6]) << 16 | std::uint32_t((*h)[7]) << 24;
        if (startsWith(*h, 0, "EXIF", 4)) {
            if (length > maxExifBlock) {
                return std::nullopt;
            }
            auto payload = f.at(pos + 8, length);
            return payload ? std::optional(tiffOf(std::move(*payload))) : std::nullopt;
        }
        // Chunks are padded to an even size that the length does not include: length 5 advances by
        // 8 + 5 + 1 = 14.
        pos += off_t(8) + off_t(length) + off_t(length & 1);
    }
    return std::nullopt;
}

// The Exif item of a HEIF file's primary image. libheif reads the boxes it needs from the file,
// not the coded image, and never those of a movie appended to it.
std::optional<Bytes> heifExif(const fs::path& file) {
    // Declared before the context, so it is destroyed after the context that was read through it.
    heif::FileSource source(file);
    heif::Context ctx(heif_context_alloc(), heif_context_free);
    if (!ctx || source.read(ctx.get()).code != heif_error_Ok) {
        return std::nullopt;
    }
    heif_image_handle* raw = nullptr;
    if (heif_context_get_primary_image_handle(ctx.get(), &raw).code != heif_error_Ok) {
        return std::nullopt;
    }
    heif::Handle handle(raw, heif_image_handle_release);
    heif_item_id id = 0;
    // Asks for at most one Exif block; any further ones are not looked at.
    if (heif_image_handle_get_list_of_metadata_block_IDs(handle.get(), "Exif", &id, 1) != 1) {
        return std::nullopt;
    }
    std::size_t size = heif_image_handle_get_metadata_size(handle.get(), id);
    if (size < 4 || size > maxExifBlock) {
        return std::nullopt;
    }
    Bytes item(size);
    if (heif_image_handle_get_metadata(handle.get(), id, item.data()).code != heif_error_Ok) {
        return std::nullopt;
    }
    // The item starts with the offset of the TIFF header from the end of that field.
    std::uint32_t offset = be32(item, 0);
    // size is at least 4 here, so the subtraction cannot wrap, and 4 + offset stays within the
    // item.
    if (offset > size - 4) {
        return std::nullopt;
    }
    return tiffOf(std::move(item), 4 + offset);
}

// The type is image from the start, so a still without readable EXIF is indexed all the same, with
// no capture time or identifier. HEIF is opened again by its path; the other formats use the
// descriptor already open.
Facts stillFacts(const fs::path& file, const File& f, const std::string& format) {
    Facts facts;
    facts.type = PhotoMediaType::image;
    std::optional<Bytes> tiff;
    if (format == "jpg") {
        tiff = jpegExif(f);
    } else if (format == "png") {
        tiff = pngExif(f);
    } else if (format == "webp") {
        tiff = webpExif(f);
    } else if (format == "heic") {
        tiff = heifExif(file);
    }
    if (!tiff) {
        return facts;
    }
    // The span only views the bytes in tiff, which has to stay alive and unchanged while block is
    // used.
    std::span<const std::uint8_t> block(*tiff);
    if (auto captured = Exif::captureTime(block)) {
        facts.captureTime = exifTime(captured->dateTime, captured->offset, captured->subSeconds);
    }
    if (auto note = Exif::makerNote(block)) {
        facts.contentIdentifier = StillExif::contentIdentifierOfMakerNote(*note).value_or("");
    }
    return facts;
}

// A text without a zone is taken as UTC. Times up to 366 days after the start of 1970 count as
// unknown, which also covers a 1904 epoch, negative here.
std::optional<std::int64_t> isoTime(const char* text) {
    GTimeZone* utc = g_time_zone_new_utc();
    GDateTime* t = g_date_time_new_from_iso8601(text, utc);
    g_time_zone_unref(utc);
    if (!t) {
        return std::nullopt;
    }
    std::int64_t ms = g_date_time_to_unix(t) * 1000 + g_date_time_get_microsecond(t) / 1000;
    g_date_time_unref(t);
    // Writers that know no time put the epoch of their clock there (1904 or 1970).
    return ms > 86400000LL * 366 ? std::optional(ms) : std::nullopt;
}

// The type stays unknown until libavformat has opened the file, so one that it rejects is not
// taken for a movie. The log level set here applies to the whole process.
Facts movieFacts(const fs::path& file) {
    Facts facts;
    av_log_set_level(AV_LOG_QUIET);
    AVFormatContext* input = nullptr;
    // The header alone: no stream probing, no packets.
    if (avformat_open_input(&input, file.c_str(), nullptr, nullptr) < 0) {
        return facts;
    }
    facts.type = PhotoMediaType::video;
    if (input->duration != AV_NOPTS_VALUE && input->duration > 0) {
        // libavformat counts in microseconds, so this divides by 1000: 2500400 becomes 2500 ms.
        facts.durationMs = input->duration / (AV_TIME_BASE / 1000);
    }
    for (const char* key : {"com.apple.quicktime.creationdate", "creation_time"}) {
        if (AVDictionaryEntry* e = av_dict_get(input->metadata, key, nullptr, 0)) {
            // The assignment is meant: a value that does not parse, or is only an epoch, leaves
            // none, and the next key is tried.
            if ((facts.captureTime = isoTime(e->value))) {
                break;
            }
        }
    }
    avformat_close_input(&input);
    // The same reader as the Live Photo check, so that the index pairs what the check accepts.
    facts.contentIdentifier = MovieMetadata::contentIdentifier(file).value_or("");
    return facts;
}

// Guards the list that readers() returns; callers hold it for as long as they use the reference.
std::mutex readersMutex;
std::vector<Reader>& readers() {
    static std::vector<Reader> list;
    return list;
}

} // namespace

// Goes by the name alone, so that a folder walk need not open files. The case of the extension
// does not matter ("IMG_1.JPG" passes), and a name that starts with its only dot has no extension.
bool indexable(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return false;
    }
    std::string ext(name.substr(dot + 1));
    if (ext.size() > 4) {
        return false;
    }
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    static const char* const known[] = {"jpg", "jpeg", "jpe", "heic", "heif", "hif",
                                        "png", "webp", "mov", "mp4",  "m4v",  "qt"};
    return std::any_of(std::begin(known), std::end(known), [&](const char* k) { return ext == k; });
}

Facts read(const fs::path& file) {
    {
        // The lock is held while the readers run, so a reader must not call read() or addReader()
        // itself: the mutex is not recursive.
        std::lock_guard lock(readersMutex);
        for (const auto& reader : readers()) {
            if (auto facts = reader(file)) {
                return *facts;
            }
        }
    }
    File f(file);
    if (!f.ok()) {
        return {};
    }
    auto head = f.at(0, 32);
    if (!head) {
        // Shorter than any header we know.
        return {};
    }
    // The bytes decide, not the extension: a PNG named .jpg is walked as a PNG.
    MediaKind::Kind kind = MediaKind::ofBytes(head->data(), head->size());
    if (kind.type == PhotoMediaType::image) {
        Facts facts = stillFacts(file, f, kind.extension);
        // A motion photo holds its movie too: one Live asset.
        if (facts.type == PhotoMediaType::image && MotionPhoto::readFile(file)) {
            facts.holdsMotion = true;
        }
        return facts;
    }
    if (kind.type == PhotoMediaType::video) {
        return movieFacts(file);
    }
    return {};
}

void addReader(Reader reader) {
    std::lock_guard lock(readersMutex);
    readers().push_back(std::move(reader));
}

// Needs all six date and time numbers; g_date_time_new then refuses values out of range, such as
// month 13 or the all-zero date of an unset clock.
std::optional<std::int64_t> exifTime(std::string_view dateTime, std::string_view offset,
                                     std::string_view subSeconds) {
    int y, mo, d, h, mi, s;
    std::string text(dateTime);
    if (std::sscanf(text.c_str(), "%4d:%2d:%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) != 6) {
        return std::nullopt;
    }
    GTimeZone* tz = nullptr;
    if (!offset.empty()) {
        tz = g_time_zone_new_identifier(std::string(offset).c_str());
    }
    // Reached without an offset and also when GLib does not accept the one given; both mean local
    // time.
    if (!tz) {
        tz = g_time_zone_new_local();
    }
    GDateTime* t = g_date_time_new(tz, y, mo, d, h, mi, s);
    g_time_zone_unref(tz);
    if (!t) {
        return std::nullopt;
    }
    std::int64_t ms = g_date_time_to_unix(t) * 1000;
    g_date_time_unref(t);
    // Sub-seconds are a decimal fraction: "5" is 500 ms, "123456" 123 ms.
    int fraction = 0, digits = 0;
    for (char c : subSeconds) {
        if (c < '0' || c > '9' || digits == 3) {
            break;
        }
        fraction = fraction * 10 + (c - '0');
        ++digits;
    }
    // Scales up to three digits: "5" goes from 5 to 50 to 500. With no digits nothing is added.
    for (; digits > 0 && digits < 3; ++digits) {
        fraction *= 10;
    }
    return ms + fraction;
}

} // namespace lumo::PhotoFacts
