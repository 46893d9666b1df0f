/*
 * Finds the colour description of an encoded image by walking its container, without decoding
 * pixels. The format found by sniffing selects one reader: JPEG, PNG and WebP are parsed here byte
 * by byte, while HEIF is left to libheif. The parsed formats keep ICC bytes only when plausibleIcc
 * accepts them. A damaged length ends the walk, and whatever was found up to there still counts.
 */
#include "media/image/ColourProfile.h"

#include "media/image/HeifSupport.h"
#include "media/image/ImageDecoder.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <new>

namespace lumo::ImageColour {
namespace {

uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

// Profiles larger than this are not real ICC profiles; refusing them bounds the inflation.
constexpr size_t maxIccSize = size_t(16) << 20;

// An ICC profile names its own size in its first four bytes and carries "acsp" at offset 36.
bool plausibleIcc(const std::vector<uint8_t>& icc) {
    // 132 bytes are the 128-byte ICC header plus the four-byte tag count. The exact size match
    // rejects a profile that was cut short or padded.
    return icc.size() >= 132 && be32(icc.data()) == icc.size() &&
           std::memcmp(&icc[36], "acsp", 4) == 0;
}

// APP2 segments "ICC_PROFILE\0", sequence number (from 1), count, then a piece of the profile.
ColourProfile fromJpeg(std::span<const uint8_t> d) {
    static constexpr char tag[] = "ICC_PROFILE"; // with its NUL: 12 bytes
    // Keyed by sequence number, so pieces join in the right order however the segments are
    // arranged; a repeated number replaces the earlier piece.
    std::map<int, std::span<const uint8_t>> pieces;
    int count = 0;
    size_t pos = 2;
    while (pos + 4 <= d.size()) {
        if (d[pos] != 0xFF)
            break;
        uint8_t marker = d[pos + 1];
        // 0xFF may be repeated as fill before a marker, so advance one byte and let the next 0xFF
        // start the marker.
        if (marker == 0xFF) {
            ++pos;
            continue;
        }
        // These markers stand alone, with no length field to skip by.
        if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
            pos += 2;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9)
            break;
        // The length counts its own two bytes but not the marker. With length 16 at pos 2, the
        // payload is the 14 bytes from 6 and the next marker is at 20.
        size_t length = size_t(d[pos + 2]) << 8 | d[pos + 3];
        if (length < 2 || pos + 2 + length > d.size())
            break;
        auto payload = d.subspan(pos + 4, length - 2);
        if (marker == 0xE2 && payload.size() > 14 && std::memcmp(payload.data(), tag, 12) == 0) {
            count = payload[13];
            pieces[payload[12]] = payload.subspan(14);
        }
        pos += 2 + length;
    }
    ColourProfile out;
    // Map keys are distinct, so the right number of them, starting at 1 and ending at count,
    // proves that none is missing. Keys 1, 2 and 4 with a count of 3 fail on the last one.
    if (count == 0 || int(pieces.size()) != count || pieces.begin()->first != 1 ||
        pieces.rbegin()->first != count)
        return out;
    for (auto& [seq, piece] : pieces)
        out.icc.insert(out.icc.end(), piece.begin(), piece.end());
    if (!plausibleIcc(out.icc))
        out.icc.clear();
    return out;
}

std::vector<uint8_t> inflate(std::span<const uint8_t> compressed) {
    std::vector<uint8_t> out;
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return out;
    z.next_in = const_cast<Bytef*>(compressed.data());
    z.avail_in = uInt(compressed.size());
    uint8_t buffer[16384];
    int rc = Z_OK;
    // Input that ends early makes zlib return an error instead of Z_STREAM_END, and the partial
    // output is then discarded.
    while (rc == Z_OK) {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        rc = ::inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END)
            break;
        out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
        // Checked after each buffer, so the output exceeds the limit by at most 16384 bytes before
        // inflation stops.
        if (out.size() > maxIccSize) {
            rc = Z_DATA_ERROR;
            break;
        }
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END)
        out.clear();
    return out;
}

// iCCP: profile name, NUL, compression method 0, zlib data. cICP: four bytes of code points.
ColourProfile fromPng(std::span<const uint8_t> d) {
    ColourProfile out;
    size_t pos = 8;
    while (pos + 12 <= d.size()) {
        uint32_t length = be32(&d[pos]);
        // A chunk has 12 bytes around its data: length, type and CRC. Subtracting from the
        // remaining size, which the loop condition keeps at 12 or more, avoids the overflow that
        // adding to length could cause.
        if (length > d.size() - pos - 12)
            break;
        const uint8_t* type = &d[pos + 4];
        auto data = d.subspan(pos + 8, length);
        if (std::memcmp(type, "iCCP", 4) == 0) {
            auto nul = std::find(data.begin(), data.end(), uint8_t(0));
            size_t at = size_t(nul - data.begin());
            // Without a NUL, at equals data.size() and this test fails. Otherwise it requires the
            // method byte and at least one compressed byte after the name.
            if (at + 2 < data.size() && data[at + 1] == 0) {
                out.icc = inflate(data.subspan(at + 2));
                if (!plausibleIcc(out.icc))
                    out.icc.clear();
            }
        } else if (std::memcmp(type, "cICP", 4) == 0 && length == 4) {
            out.nclx = NclxColour{data[0], data[1], data[2], data[3] != 0};
        } else if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0) {
            break; // colour chunks come before the image data
        }
        pos += 12 + size_t(length);
    }
    return out;
}

ColourProfile fromWebp(std::span<const uint8_t> d) {
    ColourProfile out;
    size_t pos = 12;
    while (pos + 8 <= d.size()) {
        uint32_t length = le32(&d[pos + 4]);
        if (length > d.size() - pos - 8)
            break;
        if (std::memcmp(&d[pos], "ICCP", 4) == 0) {
            auto data = d.subspan(pos + 8, length);
            out.icc.assign(data.begin(), data.end());
            if (!plausibleIcc(out.icc))
                out.icc.clear();
            break;
        }
        // RIFF pads odd chunks to an even size without counting the pad byte: a length of 5
        // advances 8 + 5 + 1 = 14 bytes.
        pos += 8 + size_t(length) + (length & 1);
    }
    return out;
}

ColourProfile fromHeif(std::span<const uint8_t> d) {
    ColourProfile out;
    auto primary = heif::primary(d);
    if (!primary)
        return out;
    heif_image_handle* handle = primary->second.get();
    size_t size = heif_image_handle_get_raw_color_profile_size(handle);
    // The size comes from the file, so it is bounded before memory is allocated for it.
    if (size > 0 && size <= maxIccSize) {
        out.icc.resize(size);
        if (heif_image_handle_get_raw_color_profile(handle, out.icc.data()).code != heif_error_Ok)
            out.icc.clear();
    }
    heif_color_profile_nclx* nclx = nullptr;
    // Read independently of the ICC profile, since a picture can carry both. libheif allocates the
    // structure and the caller must free it.
    if (heif_image_handle_get_nclx_color_profile(handle, &nclx).code == heif_error_Ok && nclx) {
        out.nclx =
            NclxColour{uint16_t(nclx->color_primaries), uint16_t(nclx->transfer_characteristics),
                       uint16_t(nclx->matrix_coefficients), nclx->full_range_flag != 0};
        heif_nclx_color_profile_free(nclx);
    }
    return out;
}

} // namespace

ColourProfile of(std::span<const uint8_t> encoded) {
    // Running out of memory is treated like an image that declares no colour.
    try {
        switch (ImageDecoder::sniff(encoded)) {
        case ImageFormat::Jpeg:
            return fromJpeg(encoded);
        case ImageFormat::Png:
            return fromPng(encoded);
        case ImageFormat::WebP:
            return fromWebp(encoded);
        case ImageFormat::Heif:
            return fromHeif(encoded);
        case ImageFormat::Unknown:
            break;
        }
    } catch (const std::bad_alloc&) {
    }
    return {};
}

} // namespace lumo::ImageColour
