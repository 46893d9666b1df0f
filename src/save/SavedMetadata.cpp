#include "SavedMetadata.h"

#include "platform/Text.h"

// The library's headers still use std::auto_ptr.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>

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

void initialize() {
    static std::once_flag once;
    std::call_once(once, [] {
        Exiv2::XmpParser::initialize();
        Exiv2::enableBMFF(true);
        // Its warnings would go to stderr; a failure reaches the caller as the result.
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    });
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

        Exiv2::ExifData exif = to->exifData();
        keepExif(from->exifData(), exif, options);
        to->setExifData(exif);

        const Exiv2::XmpData& xmpIn = from->xmpData();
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

        if (from->iccProfileDefined()) {
            to->setIccProfile(*from->iccProfile(), false);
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
        Exiv2::ExifData exif;
        keepExif(from->exifData(), exif, options);
        Exiv2::Blob tiff;
        Exiv2::ExifParser::encode(tiff, Exiv2::littleEndian, exif);
        Embedded out;
        out.exifTiff.assign(tiff.begin(), tiff.end());
        if (from->iccProfileDefined()) {
            const Exiv2::DataBuf* icc = from->iccProfile();
            out.icc.assign(icc->pData_, icc->pData_ + icc->size_);
        }
        return out;
    } catch (const Exiv2::AnyError& e) {
        return Error{tr("照片信息没有保留：%@", e.what())};
    } catch (const std::exception& e) {
        return Error{tr("照片信息没有保留：%@", e.what())};
    }
}

} // namespace lumo::SavedMetadata

#pragma GCC diagnostic pop
