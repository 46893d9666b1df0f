/*
 * Tells the media type and a usual file extension from the first bytes of a file, ignoring its
 * name. ofFile reads the head and passes it to ofBytes, which compares signatures and leaves ISO
 * media files to isoMedia for a look at the brand. Unknown content gives a default Kind.
 */
#include "MediaKind.h"

#include <cstring>
#include <fstream>

namespace lumo::MediaKind {
namespace {

// The length is tested first, so a short buffer gives false instead of being read past its end:
// "ftyp" at 4 needs 8 bytes.
bool at(const unsigned char* b, std::size_t size, std::size_t offset, const char* text) {
    std::size_t n = std::strlen(text);
    return size >= offset + n && std::memcmp(b + offset, text, n) == 0;
}

Kind isoMedia(const unsigned char* b, std::size_t size) {
    // ftyp: major brand at 8; still-image brands make an image, the rest a movie.
    std::string brand(reinterpret_cast<const char*>(b + 8), size >= 12 ? 4 : 0);
    static const char* const heif[] = {"heic", "heix", "heim", "heis", "hevc",
                                       "hevx", "mif1", "msf1", "mif2"};
    for (const char* h : heif) {
        if (brand == h) {
            return {PhotoMediaType::image, "heic"};
        }
    }
    if (brand == "avif" || brand == "avis") {
        return {PhotoMediaType::image, "avif"};
    }
    if (brand == "qt  ") {
        return {PhotoMediaType::video, "mov"};
    }
    if (brand == "M4V " || brand == "M4VH" || brand == "M4VP") {
        return {PhotoMediaType::video, "m4v"};
    }
    // A prefix is enough here: 3gp4 and 3g2a both come out as 3gp.
    if (brand.rfind("3g", 0) == 0) {
        return {PhotoMediaType::video, "3gp"};
    }
    return {PhotoMediaType::video, "mp4"};
}

} // namespace

Kind ofBytes(const unsigned char* b, std::size_t size) {
    static const unsigned char png[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (size >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) {
        return {PhotoMediaType::image, "jpg"};
    }
    if (size >= sizeof png && std::memcmp(b, png, sizeof png) == 0) {
        return {PhotoMediaType::image, "png"};
    }
    if (at(b, size, 0, "GIF87a") || at(b, size, 0, "GIF89a")) {
        return {PhotoMediaType::image, "gif"};
    }
    // RIFF is only a container, so the tag at 8 decides between WebP and AVI.
    if (at(b, size, 0, "RIFF") && at(b, size, 8, "WEBP")) {
        return {PhotoMediaType::image, "webp"};
    }
    if (at(b, size, 0, "RIFF") && at(b, size, 8, "AVI ")) {
        return {PhotoMediaType::video, "avi"};
    }
    if (size >= 4 && ((b[0] == 'I' && b[1] == 'I' && b[2] == 42 && b[3] == 0) ||
                      (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 42))) {
        return {PhotoMediaType::image, "tiff"};
    }
    // The brand takes up bytes 8 to 11, hence at least 12.
    if (at(b, size, 4, "ftyp") && size >= 12) {
        return isoMedia(b, size);
    }
    // QuickTime files written without a file-type box start with one of these atoms.
    for (const char* atom : {"moov", "mdat", "wide", "free", "skip", "pnot"}) {
        if (at(b, size, 4, atom)) {
            return {PhotoMediaType::video, "mov"};
        }
    }
    // WebM starts with the same four bytes, so it is reported as mkv too.
    if (size >= 4 && b[0] == 0x1A && b[1] == 0x45 && b[2] == 0xDF && b[3] == 0xA3) {
        return {PhotoMediaType::video, "mkv"};
    }
    return {};
}

Kind ofFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    unsigned char head[32] = {};
    if (!in) {
        return {};
    }
    in.read(reinterpret_cast<char*>(head), sizeof head);
    // A file shorter than 32 bytes ends the read early; gcount gives the bytes really read, 0 for
    // an empty file.
    return ofBytes(head, static_cast<std::size_t>(in.gcount()));
}

} // namespace lumo::MediaKind
