// libFuzzer target: the EXIF readers of a still (the TIFF block in every container, orientation,
// capture time, the Apple maker note and its content identifier) on arbitrary bytes.
#include "media/image/Exif.h"
#include "media/image/StillExif.h"
#include "media/image/StillMetadata.h"

#include <glib.h>

#include <cstddef>
#include <cstdint>

namespace {

void readTiff(std::span<const std::uint8_t> tiff) {
    if (auto o = lumo::Exif::orientation(tiff); o && (*o < 1 || *o > 8)) {
        __builtin_trap();
    }
    (void)lumo::Exif::captureTime(tiff);
    if (auto note = lumo::Exif::makerNote(tiff)) {
        (void)lumo::StillExif::contentIdentifierOfMakerNote(*note);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    // The bytes as a TIFF block, as a maker note, and as a whole image file.
    readTiff(bytes);
    (void)lumo::StillExif::contentIdentifierOfMakerNote(bytes);
    if (auto tiff = lumo::Exif::fromImage(bytes)) {
        readTiff(*tiff);
    }
    if (auto id = lumo::StillMetadata::contentIdentifier(bytes)) {
        if (id->empty() || !g_utf8_validate(id->data(), gssize(id->size()), nullptr)) {
            __builtin_trap();
        }
    }
    return 0;
}
