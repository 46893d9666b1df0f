/*
 * Carries selected EXIF and XMP fields from a source photo to a picture made from it, and reads a
 * photo's capture time and place. One path rewrites the metadata of a saved file, another builds a
 * bare EXIF block for a caller to embed, and the third only reads. They share the key lists, which
 * work as an allow-list, and the location policy that governs the GPS fields taken from a source.
 * Exiv2 does the parsing and writing, while the project's own readers and libheif supply blocks
 * from containers where it finds none. Each public function first runs the one-time library setup.
 */
#include "media/image/PhotoMetadata.h"

#include "media/image/Exif.h"
#include "media/image/HeifSupport.h"
#include "media/image/StillExif.h"
#include "platform/Files.h"
#include "platform/Text.h"

// The library's headers still use std::auto_ptr.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#include <libheif/heif.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace lumo::PhotoMetadata {
namespace fs = std::filesystem;

namespace {

// What a photo keeps of its source: when, with what, by whom.
constexpr std::array exifKeys = {
    "Exif.Photo.DateTimeOriginal",
    "Exif.Photo.OffsetTimeOriginal",
    "Exif.Photo.SubSecTimeOriginal",
    "Exif.Photo.DateTimeDigitized",
    "Exif.Photo.OffsetTimeDigitized",
    "Exif.Photo.SubSecTimeDigitized",
    "Exif.Image.Make",
    "Exif.Image.Model",
    "Exif.Photo.BodySerialNumber",
    "Exif.Photo.LensMake",
    "Exif.Photo.LensModel",
    "Exif.Photo.LensSpecification",
    "Exif.Photo.LensSerialNumber",
    "Exif.Photo.ExposureTime",
    "Exif.Photo.FNumber",
    "Exif.Photo.ExposureProgram",
    "Exif.Photo.ISOSpeedRatings",
    "Exif.Photo.ExposureBiasValue",
    "Exif.Photo.MeteringMode",
    "Exif.Photo.Flash",
    "Exif.Photo.FocalLength",
    "Exif.Photo.FocalLengthIn35mmFilm",
    "Exif.Photo.WhiteBalance",
    "Exif.Image.Artist",
    "Exif.Image.Copyright",
};

// Compared with whole keys, so a property missing here and from the place list is not copied.
constexpr std::array xmpKeys = {
    "Xmp.dc.creator",
    "Xmp.dc.rights",
    "Xmp.xmpRights.Marked",
    "Xmp.xmpRights.WebStatement",
    "Xmp.photoshop.DateCreated",
    "Xmp.xmp.CreateDate",
    "Xmp.exif.DateTimeOriginal",
    "Xmp.tiff.Make",
    "Xmp.tiff.Model",
    "Xmp.aux.Lens",
    "Xmp.exifEX.LensModel",
};

// The named place, beside the coordinates of GPSInfo.
constexpr std::array xmpPlaceKeys = {
    "Xmp.photoshop.City", "Xmp.photoshop.State",  "Xmp.photoshop.Country",
    "Xmp.iptc.Location",  "Xmp.iptc.CountryCode",
};

// A prefix test, because the position is spread over several properties (latitude, longitude,
// altitude and more) that are kept or left out together.
bool isXmpLocation(std::string_view key) {
    return key.starts_with("Xmp.exif.GPS");
}

// The XMP packet of a HEIF/HEIC's primary picture, which the library does not read there; empty
// when there is none or the file is no HEIF.
std::string heifXmp(const fs::path& file) {
    std::string packet;
    heif::FileSource source(file); // outlives the context, which reads from it
    heif_context* context = heif_context_alloc();
    heif_image_handle* handle = nullptr;
    if (context && source.read(context).code == heif_error_Ok &&
        heif_context_get_primary_image_handle(context, &handle).code == heif_error_Ok) {
        heif_item_id ids[8];
        int n = heif_image_handle_get_list_of_metadata_block_IDs(handle, "mime", ids, 8);
        // Stops at the first packet read with content; an item that fails to read leaves packet
        // empty and the search goes on.
        for (int i = 0; i < n && packet.empty(); ++i) {
            // "mime" items can hold any content type, so the type has to be checked before the
            // bytes are taken for XMP.
            const char* type = heif_image_handle_get_metadata_content_type(handle, ids[i]);
            if (!type || std::string_view(type) != "application/rdf+xml") {
                continue;
            }
            std::string data(heif_image_handle_get_metadata_size(handle, ids[i]), '\0');
            if (heif_image_handle_get_metadata(handle, ids[i], data.data()).code == heif_error_Ok) {
                packet = std::move(data);
            }
        }
        heif_image_handle_release(handle);
    }
    // Freed by hand before the function returns, and so before source, which is destroyed on
    // leaving the scope.
    heif_context_free(context);
    return packet;
}

// Every public function calls this before it touches Exiv2. The XMP parser's setup is not safe to
// run from several threads at once, hence call_once. enableBMFF lets the library open HEIF-like
// containers, which it otherwise rejects.
void initialize() {
    static std::once_flag once;
    std::call_once(once, [] {
        Exiv2::XmpParser::initialize();
        Exiv2::enableBMFF(true);
        // Its warnings would go to stderr; a failure reaches the caller as the result.
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    });
}

// The EXIF of an encoded image (any container our EXIF reader knows), empty when it has none.
Exiv2::ExifData exifOf(std::span<const std::uint8_t> encoded) {
    Exiv2::ExifData exif;
    if (auto tiff = Exif::fromImage(encoded)) {
        try {
            Exiv2::ExifParser::decode(exif, tiff->data(), std::uint32_t(tiff->size()));
        } catch (const Exiv2::AnyError&) {
            // A block that breaks off halfway may have filled some fields already; they are
            // dropped, so damaged EXIF counts as no EXIF.
            exif.clear();
        }
    }
    return exif;
}

// An unreadable file gives empty data, the same as a photo without EXIF.
Exiv2::ExifData exifOf(const fs::path& file) {
    auto bytes = Files::read(file);
    if (!bytes) {
        return {};
    }
    return exifOf(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
}

// The kept fields of from that into lacks, and its place unless location removes it.
void keep(const Exiv2::ExifData& from, Exiv2::ExifData& into, LocationPolicy location) {
    // Fields already in into win, so the order of calls sets the priority: stillExif passes the
    // source first and the fallback second, which then only fills gaps.
    for (const char* key : exifKeys) {
        auto it = from.findKey(Exiv2::ExifKey(key));
        if (it != from.end() && into.findKey(Exiv2::ExifKey(key)) == into.end()) {
            into[key] = it->value();
        }
    }
    // Position is taken as a whole or not at all. If into has even one GPS field, nothing is
    // added, as a latitude from one photo beside a longitude from another would name a place where
    // neither was taken.
    const bool placed = std::any_of(into.begin(), into.end(), [](const Exiv2::Exifdatum& d) {
        return d.groupName() == "GPSInfo";
    });
    if (location == LocationPolicy::keep && !placed) {
        for (const auto& datum : from) {
            if (datum.groupName() == "GPSInfo") {
                into[datum.key()] = datum.value();
            }
        }
    }
}

// Degrees of a GPS coordinate (three rationals) with its reference ("N", "S", "E", "W").
std::optional<double> degrees(const Exiv2::ExifData& exif, const char* key, const char* refKey) {
    auto it = exif.findKey(Exiv2::ExifKey(key));
    auto ref = exif.findKey(Exiv2::ExifKey(refKey));
    // Without the reference the hemisphere is unknown, so a coordinate lacking it counts as
    // absent.
    if (it == exif.end() || it->count() < 3 || ref == exif.end()) {
        return std::nullopt;
    }
    double value = 0;
    // Runs from seconds to degrees, dividing by 60 at each step: for 52, 30 and 36, 36 becomes 36
    // / 60 + 30 = 30.6, then 30.6 / 60 + 52 = 52.51. A zero denominator in any of the three voids
    // the coordinate.
    for (long i = 2; i >= 0; --i) {
        Exiv2::Rational r = it->toRational(i);
        if (r.second == 0) {
            return std::nullopt;
        }
        value = value / 60 + double(r.first) / r.second;
    }
    std::string side = ref->toString();
    return side == "S" || side == "W" ? -value : value;
}

std::optional<std::string> text(const Exiv2::ExifData& exif, const char* key) {
    auto it = exif.findKey(Exiv2::ExifKey(key));
    if (it == exif.end()) {
        return std::nullopt;
    }
    std::string value = it->toString();
    // EXIF text may be padded with NULs; cutting at the first one keeps them out of comparisons
    // and parsing. A field with nothing before it is reported as missing.
    value.erase(std::find(value.begin(), value.end(), '\0'), value.end());
    return value.empty() ? std::nullopt : std::optional(value);
}

} // namespace

// Merges the source's fields into what the saved file already holds, EXIF first and XMP second.
// Both sets are prepared in memory and written by the single writeMetadata at the end, so an
// exception before that leaves the saved file as it was. Exceptions become an Error with the
// library's text.
Result<> carryOver(const fs::path& source, const fs::path& saved, LocationPolicy location) {
    initialize();
    const bool removeLocation = location == LocationPolicy::remove;
    try {
        auto from = Exiv2::ImageFactory::open(source.string(), false);
        from->readMetadata();
        auto to = Exiv2::ImageFactory::open(saved.string(), false);
        to->readMetadata();

        // The library reads no HEIF/HEIC of this kind: its EXIF block comes from the media
        // engine's readers, and the library parses the block.
        Exiv2::ExifData exifIn = from->exifData();
        if (exifIn.empty()) {
            if (auto bytes = Files::read(source)) {
                std::span<const uint8_t> encoded(reinterpret_cast<const uint8_t*>(bytes->data()),
                                                 bytes->size());
                auto tiff = Exif::fromImage(encoded);
                if (tiff && !tiff->empty()) {
                    Exiv2::ExifParser::decode(exifIn, tiff->data(), uint32_t(tiff->size()));
                }
            }
        }
        // Starts from the saved file's own EXIF: listed fields present in the source overwrite it,
        // and the others stay as they are.
        Exiv2::ExifData exif = to->exifData();
        for (const char* key : exifKeys) {
            auto it = exifIn.findKey(Exiv2::ExifKey(key));
            if (it != exifIn.end()) {
                exif[key] = it->value();
            }
        }
        if (!removeLocation) {
            for (const auto& datum : exifIn) {
                if (datum.groupName() == "GPSInfo") {
                    exif[datum.key()] = datum.value();
                }
            }
        } else {
            // Not copying is not enough for EXIF, since the saved file may have GPS fields of its
            // own. erase returns the next element, so the iterator stays valid.
            for (auto it = exif.begin(); it != exif.end();) {
                it = it->groupName() == "GPSInfo" ? exif.erase(it) : std::next(it);
            }
        }
        // The page draws the picture upright: its pixels have the source's rotation applied.
        exif["Exif.Image.Orientation"] = uint16_t(1);
        to->setExifData(exif);

        Exiv2::XmpData xmpIn = from->xmpData();
        // Falls back to libheif only when Exiv2 found no XMP; for a file that is no HEIF the
        // packet is empty and xmpIn stays so.
        if (xmpIn.empty()) {
            if (std::string packet = heifXmp(source); !packet.empty()) {
                Exiv2::XmpParser::decode(xmpIn, packet);
            }
        }
        Exiv2::XmpData xmp = to->xmpData();
        for (const auto& datum : xmpIn) {
            const std::string key = datum.key();
            bool wanted = std::find(xmpKeys.begin(), xmpKeys.end(), key) != xmpKeys.end();
            bool place = isXmpLocation(key) || std::find(xmpPlaceKeys.begin(), xmpPlaceKeys.end(),
                                                         key) != xmpPlaceKeys.end();
            // Listed keys are copied under either policy; the policy decides only about the
            // location keys.
            if (wanted || (place && !removeLocation)) {
                xmp[key] = datum.value();
            }
        }
        // Changed only where it exists, to agree with the EXIF orientation set above; a reader
        // that prefers XMP would otherwise turn the upright pixels again.
        if (xmp.findKey(Exiv2::XmpKey("Xmp.tiff.Orientation")) != xmp.end()) {
            xmp["Xmp.tiff.Orientation"] = "1";
        }
        to->setXmpData(xmp);
        // The saved file's own profile (or none) stays: its pixels are not the source's but what
        // the page drew of them, in the canvas's sRGB, and the source's wide-gamut profile would
        // misdescribe them.
        to->writeMetadata();
        return {};
    } catch (const Exiv2::AnyError& e) {
        return Error{tr("照片信息没有保留：%@", e.what())};
    } catch (const std::exception& e) {
        return Error{tr("照片信息没有保留：%@", e.what())};
    }
}

// Builds the EXIF block from nothing instead of editing the source's, so fields outside the list,
// such as orientation, do not come along. The fallback supplies what the source lacks. A library
// exception gives an empty block, the same result as when there is nothing to keep.
std::vector<std::uint8_t> stillExif(std::span<const std::uint8_t> source,
                                    std::optional<std::string_view> contentIdentifier,
                                    LocationPolicy location,
                                    const std::optional<fs::path>& fallback) {
    initialize();
    try {
        Exiv2::ExifData kept;
        keep(exifOf(source), kept, location);
        if (fallback) {
            keep(exifOf(*fallback), kept, location);
        }
        if (contentIdentifier) {
            auto note = StillExif::appleMakerNote(*contentIdentifier);
            // Stored as undefined-type bytes, so the note goes in exactly as built. It is added
            // after both keep calls and does not depend on their finding anything.
            kept["Exif.Photo.MakerNote"] = Exiv2::DataValue(
                note.data(), long(note.size()), Exiv2::invalidByteOrder, Exiv2::undefined);
        }
        // Tested before the version is added, since otherwise a photo with nothing to keep would
        // still get a block holding only a version number.
        if (kept.empty()) {
            return {};
        }
        // The standard defines this as four characters without a terminating NUL, hence the
        // explicit length and undefined type in place of a string.
        kept["Exif.Photo.ExifVersion"] =
            Exiv2::DataValue(reinterpret_cast<const Exiv2::byte*>("0232"), 4,
                             Exiv2::invalidByteOrder, Exiv2::undefined);
        Exiv2::Blob blob;
        // With no earlier block to update (null, 0), the encoder writes a complete TIFF structure;
        // big-endian makes it begin with "MM".
        Exiv2::ExifParser::encode(blob, nullptr, 0, Exiv2::bigEndian, kept);
        return {blob.begin(), blob.end()};
    } catch (const Exiv2::AnyError&) {
        return {};
    }
}

// Time and place are found independently, so either may be left unset. An unreadable photo or one
// without EXIF gives a Capture as constructed.
Capture captureOf(const fs::path& photo) {
    initialize();
    Capture c;
    try {
        Exiv2::ExifData exif = exifOf(photo);
        auto when = text(exif, "Exif.Photo.DateTimeOriginal");
        auto offset = text(exif, "Exif.Photo.OffsetTimeOriginal");
        int y, mo, d, h, mi, s, oh, om;
        char sign = 0;
        // A time without its UTC offset is not used, because it would not fix a moment. Both
        // strings must parse in full, and the sign is checked separately since %c accepts any
        // character.
        if (when && offset &&
            std::sscanf(when->c_str(), "%4d:%2d:%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) == 6 &&
            std::sscanf(offset->c_str(), "%c%2d:%2d", &sign, &oh, &om) == 3 &&
            (sign == '+' || sign == '-')) {
            char date[32];
            // Rewrites EXIF's colon-separated date with hyphens and a T, and drops the colon of
            // the offset: +02:00 comes out as +0200.
            std::snprintf(date, sizeof date, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d%02d", y, mo, d, h,
                          mi, s, sign, oh, om);
            c.creationDate = date;
        }
        auto latitude = degrees(exif, "Exif.GPSInfo.GPSLatitude", "Exif.GPSInfo.GPSLatitudeRef");
        auto longitude = degrees(exif, "Exif.GPSInfo.GPSLongitude", "Exif.GPSInfo.GPSLongitudeRef");
        // Half a position is of no use, so both coordinates must have been read.
        if (latitude && longitude) {
            char place[40];
            // ISO 6709 form: sign, zero-padded degrees with four decimals, closing slash. The
            // widths count sign and point, giving two whole digits for latitude and three for
            // longitude: 52.51 and 13.405 become +52.5100+013.4050/.
            std::snprintf(place, sizeof place, "%+08.4f%+09.4f/", *latitude, *longitude);
            c.location = place;
        }
    } catch (const Exiv2::AnyError&) {
    }
    return c;
}

} // namespace lumo::PhotoMetadata

#pragma GCC diagnostic pop
