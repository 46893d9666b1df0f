#pragma once

// Pictures for the person-mask tests: photos that Debian packages ship, and encoders that turn
// raw RGB into each input format.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lumo::test {

struct Rgb {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels; // packed RGB
};

// A person: the astronaut portrait of scikit-image (512 x 512) and a portrait in matplotlib's
// sample data (512 x 600).
std::filesystem::path astronautPng();
std::filesystem::path portraitJpeg();
// No person: a rocket on its launch pad, a cup of coffee.
std::filesystem::path rocketJpeg();
std::filesystem::path coffeePng();

std::string readFile(const std::filesystem::path& file);
Rgb decodeRgb(const std::string& encoded);
Rgb resizeRgb(const Rgb& image, int width, int height);

std::string encodeJpeg(const Rgb& image, int quality = 90);
std::string encodePng(const Rgb& image);
std::string encodeWebp(const Rgb& image);
std::string encodeHeic(const Rgb& image);

// A JPEG with an EXIF orientation tag (APP1) put in front of its other segments.
std::string withExifOrientation(const std::string& jpeg, int orientation);

// A mask PNG read back: grey bytes, and whether the file was 8-bit grey without alpha.
struct GreyPng {
    int width = 0;
    int height = 0;
    bool greyEightBit = false;
    std::vector<uint8_t> pixels;
};
std::optional<GreyPng> decodeGreyPng(const std::string& png);

} // namespace lumo::test
