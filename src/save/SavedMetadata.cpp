#include "SavedMetadata.h"

#include "media/image/ColourProfile.h"
#include "media/image/Exif.h"
#include "platform/Files.h"
#include "platform/Text.h"

// The library's headers still use std::auto_ptr.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#include <libheif/heif.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace lumo::SavedMetadata {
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

bool isXmpLocation(std::string_view key) {
    return key.starts_with("Xmp.exif.GPS");
}

// The XMP packet of a HEIF/HEIC's primary picture, which the library does not read there; empty
// when there is none or the file is no HEIF.
std::string heifXmp(const fs::path& file) {
    std::string packet;
    heif_context* context = heif_context_alloc();
    heif_image_handle* handle = nullptr;
    if (heif_context_read_from_file(context, file.c_str(), nullptr).code == heif_error_Ok &&
        heif_context_get_primary_image_handle(context, &handle).code == heif_error_Ok) {
        heif_item_id ids[8];
        int n = heif_image_handle_get_list_of_metadata_block_IDs(handle, "mime", ids, 8);
        for (int i = 0; i < n && packet.empty(); ++i) {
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
    heif_context_free(context);
    return packet;
}

void initialize() {
    static std::once_flag once;
    std::call_once(once, [] {
        Exiv2::XmpParser::initialize();
        Exiv2::enableBMFF(true);
        // Its warnings would go to stderr; a failure reaches the caller as the result.
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    });
}

// What a source says of itself: its EXIF data and its colour profile. The library reads no
// HEIF/HEIC of this kind: its EXIF block and profile come from the media engine's readers, and
// the library parses the block.
struct Source {
    Exiv2::ExifData exif;
    std::vector<uint8_t> icc;
};

Source readSource(Exiv2::Image& from, const fs::path& source) {
    Source in{from.exifData(), {}};
    if (from.iccProfileDefined()) {
        const Exiv2::DataBuf* icc = from.iccProfile();
        in.icc.assign(icc->pData_, icc->pData_ + icc->size_);
    }
    if (in.exif.empty() || in.icc.empty()) {
        if (auto bytes = Files::read(source)) {
            std::span<const uint8_t> encoded(reinterpret_cast<const uint8_t*>(bytes->data()),
                                             bytes->size());
            auto tiff = in.exif.empty() ? Exif::fromImage(encoded) : std::nullopt;
            if (tiff && !tiff->empty()) {
                Exiv2::ExifParser::decode(in.exif, tiff->data(), uint32_t(tiff->size()));
            }
            if (in.icc.empty()) {
                in.icc = ImageColour::of(encoded).icc;
            }
        }
    }
    return in;
}

// Puts into exif what a saved photo keeps of the source's EXIF data.
void keepExif(const Exiv2::ExifData& exifIn, Exiv2::ExifData& exif, const Options& options) {
    for (const char* key : exifKeys) {
        auto it = exifIn.findKey(Exiv2::ExifKey(key));
        if (it != exifIn.end()) {
            exif[key] = it->value();
        }
    }
    if (!options.removeLocation) {
        for (const auto& datum : exifIn) {
            if (datum.groupName() == "GPSInfo") {
                exif[datum.key()] = datum.value();
            }
        }
    } else {
        for (auto it = exif.begin(); it != exif.end();) {
            it = it->groupName() == "GPSInfo" ? exif.erase(it) : std::next(it);
        }
    }
    // The page draws the picture upright: its pixels have the source's rotation applied.
    exif["Exif.Image.Orientation"] = uint16_t(1);
}

} // namespace

Result<> carryOver(const fs::path& source, const fs::path& saved, const Options& options) {
    initialize();
    try {
        auto from = Exiv2::ImageFactory::open(source.string(), false);
        from->readMetadata();
        auto to = Exiv2::ImageFactory::open(saved.string(), false);
        to->readMetadata();

        Source in = readSource(*from, source);
        Exiv2::ExifData exif = to->exifData();
        keepExif(in.exif, exif, options);
        to->setExifData(exif);

        Exiv2::XmpData xmpIn = from->xmpData();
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
            if (wanted || (place && !options.removeLocation)) {
                xmp[key] = datum.value();
            }
        }
        if (xmp.findKey(Exiv2::XmpKey("Xmp.tiff.Orientation")) != xmp.end()) {
            xmp["Xmp.tiff.Orientation"] = "1";
        }
        to->setXmpData(xmp);

        if (!in.icc.empty()) {
            Exiv2::DataBuf profile(in.icc.data(), long(in.icc.size()));
            to->setIccProfile(profile, false);
        }
        to->writeMetadata();
        return {};
    } catch (const Exiv2::AnyError& e) {
        return Error{tr("照片信息没有保留：%@", e.what())};
    } catch (const std::exception& e) {
        return Error{tr("照片信息没有保留：%@", e.what())};
    }
}

Result<Embedded> forEncoding(const fs::path& source, const Options& options) {
    initialize();
    try {
        auto from = Exiv2::ImageFactory::open(source.string(), false);
        from->readMetadata();
        Source in = readSource(*from, source);
        Exiv2::ExifData exif;
        keepExif(in.exif, exif, options);
        Exiv2::Blob tiff;
        Exiv2::ExifParser::encode(tiff, Exiv2::littleEndian, exif);
        return Embedded{{tiff.begin(), tiff.end()}, std::move(in.icc)};
    } catch (const Exiv2::AnyError& e) {
        return Error{tr("照片信息没有保留：%@", e.what())};
    } catch (const std::exception& e) {
        return Error{tr("照片信息没有保留：%@", e.what())};
    }
}

} // namespace lumo::SavedMetadata

#pragma GCC diagnostic pop
