#pragma once

// Pictures made on the fly for tests of the image and Live Photo code.

#include "media/image/ImageDecoder.h"
#include "media/image/ImageEncoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

namespace lumo::test {

struct Rgb {
    uint8_t r, g, b;
};

// Four flat quadrants (top-left red, top-right green, bottom-left blue, bottom-right white), so
// a rotation or mirroring and the picture's scale show in a few sampled pixels.
inline std::vector<uint8_t> quadrants(int w, int h, int channels = 3, uint8_t alpha = 255) {
    const Rgb colours[4] = {{220, 30, 30}, {30, 200, 40}, {30, 40, 210}, {240, 240, 240}};
    std::vector<uint8_t> px(size_t(w) * h * channels);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const Rgb& c = colours[(y >= h / 2) * 2 + (x >= w / 2)];
            uint8_t* p = &px[(size_t(y) * w + x) * channels];
            if (channels == 1) {
                p[0] = uint8_t((c.r + c.g + c.b) / 3);
                continue;
            }
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
            if (channels == 4)
                p[3] = alpha;
        }
    return px;
}

// The quadrant colour expected at the centre of quadrant q (0 top-left ... 3 bottom-right).
inline Rgb quadrantColour(int q) {
    const Rgb colours[4] = {{220, 30, 30}, {30, 200, 40}, {30, 40, 210}, {240, 240, 240}};
    return colours[q];
}

inline std::vector<uint8_t> quadrantsJpeg(int w, int h, int quality = 92) {
    auto px = quadrants(w, h);
    auto jpeg = JpegEncoder::encode({px, w, h, 3}, quality);
    return jpeg ? *jpeg : std::vector<uint8_t>{};
}

// Inserts an APP1 EXIF segment holding tiff right after the JPEG's start-of-image marker.
inline std::vector<uint8_t> withExifSegment(const std::vector<uint8_t>& jpeg,
                                            const std::vector<uint8_t>& tiff) {
    size_t length = 2 + 6 + tiff.size();
    std::vector<uint8_t> out = {
        0xFF, 0xD8, 0xFF, 0xE1, uint8_t(length >> 8), uint8_t(length), 'E', 'x', 'i', 'f', 0, 0};
    out.insert(out.end(), tiff.begin(), tiff.end());
    if (jpeg.size() > 2)
        out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

// A big-endian TIFF block whose first directory holds only the Orientation tag.
inline std::vector<uint8_t> orientationTiff(int orientation) {
    return {'M',  'M',  0, 42, 0, 0, 0, 8,                                // header
            0,    1,                                                      // one entry
            0x01, 0x12, 0, 3,  0, 0, 0, 1, 0, uint8_t(orientation), 0, 0, // SHORT, inline
            0,    0,    0, 0};                                            // no next directory
}

inline void writeFile(const std::filesystem::path& p, std::span<const uint8_t> bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline std::vector<uint8_t> readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A small but well-formed ICC v2 display profile (header, description, white point) whose
// description names it, so that a reader's ProfileDescription tells which profile travelled.
inline std::vector<uint8_t> iccProfile(const std::string& description) {
    std::vector<uint8_t> p(128, 0);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            p[at + i] = uint8_t(v >> (24 - 8 * i));
    };
    auto append32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            p.push_back(uint8_t(v >> (24 - 8 * i)));
    };
    auto appendText = [&](const char* t) { p.insert(p.end(), t, t + std::strlen(t)); };
    put32(8, 0x02100000);
    std::memcpy(&p[12], "mntrRGB XYZ ", 12);
    std::memcpy(&p[36], "acsp", 4);
    put32(68, 0x0000F6D6); // D50
    put32(72, 0x00010000);
    put32(76, 0x0000D32D);
    // Tag table: desc, wtpt.
    append32(2);
    const uint32_t descAt = 128 + 4 + 2 * 12;
    const uint32_t descSize = 12 + uint32_t(description.size()) + 1 + 4 + 4 + 2 + 1 + 67;
    const uint32_t wtptAt = (descAt + descSize + 3) & ~3u;
    appendText("desc");
    append32(descAt);
    append32(descSize);
    appendText("wtpt");
    append32(wtptAt);
    append32(20);
    appendText("desc");
    append32(0);
    append32(uint32_t(description.size() + 1));
    appendText(description.c_str());
    p.push_back(0);
    p.resize(p.size() + 4 + 4 + 2 + 1 + 67, 0); // no Unicode or ScriptCode text
    p.resize(wtptAt, 0);
    appendText("XYZ ");
    append32(0);
    append32(0x0000F6D6);
    append32(0x00010000);
    append32(0x0000D32D);
    put32(0, uint32_t(p.size()));
    return p;
}

// Mean absolute difference between the pixel at (x, y) and an expected colour.
inline int colourDistance(const uint8_t* p, Rgb c) {
    return (std::abs(p[0] - c.r) + std::abs(p[1] - c.g) + std::abs(p[2] - c.b)) / 3;
}

// Checks the centre of each quadrant of a decoded picture against the fixture's colours.
inline void expectQuadrants(const DecodedImage& img, int tolerance) {
    const int xs[2] = {img.width / 4, img.width * 3 / 4};
    const int ys[2] = {img.height / 4, img.height * 3 / 4};
    for (int q = 0; q < 4; ++q) {
        const uint8_t* p = &img.pixels[(size_t(ys[q / 2]) * img.width + xs[q % 2]) * img.channels];
        EXPECT_LE(colourDistance(p, quadrantColour(q)), tolerance) << "quadrant " << q;
    }
}

} // namespace lumo::test
