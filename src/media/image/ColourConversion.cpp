/*
 * Brings grey and CMYK pixels into sRGB through an ICC profile, leaving the colour arithmetic to
 * LittleCMS. Both converters get their transform from toSrgb, which yields null unless the profile
 * opens and has the expected colour space, and they test that before changing or producing pixels.
 * spaceOf looks at the header bytes alone, so a caller can sort profiles without opening them.
 */
#include "media/image/ColourConversion.h"

#include <lcms2.h>

#include <cstring>
#include <memory>

namespace lumo::ColourConversion {
namespace {

// LittleCMS handles are plain void pointers, so unique_ptr needs this deleter to release them on
// each return path.
struct ProfileCloser {
    void operator()(void* p) const { cmsCloseProfile(p); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;
struct TransformDeleter {
    void operator()(void* t) const { cmsDeleteTransform(t); }
};
using Transform = std::unique_ptr<void, TransformDeleter>;

Profile open(std::span<const uint8_t> icc) {
    return Profile(icc.empty() ? nullptr
                               : cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size())));
}

// Perceptual, as colour-managed viewers render photos by default; a profile without perceptual
// tables falls back to its colorimetric ones inside LittleCMS.
Transform toSrgb(std::span<const uint8_t> icc, cmsColorSpaceSignature expected,
                 cmsUInt32Number inputFormat) {
    Profile source = open(icc);
    if (!source || cmsGetColorSpace(source.get()) != expected)
        return nullptr;
    Profile srgb(cmsCreate_sRGBProfile());
    if (!srgb)
        return nullptr;
    // Both profiles close on return; a LittleCMS transform stays usable without them once it is
    // created.
    return Transform(cmsCreateTransform(source.get(), inputFormat, srgb.get(), TYPE_RGB_8,
                                        INTENT_PERCEPTUAL, 0));
}

} // namespace

Space spaceOf(std::span<const uint8_t> icc) {
    // The signature occupies header bytes 16 to 19, hence the minimum of 20.
    if (icc.size() < 20)
        return Space::other;
    const char* space = reinterpret_cast<const char*>(&icc[16]);
    if (std::memcmp(space, "RGB ", 4) == 0)
        return Space::rgb;
    if (std::memcmp(space, "GRAY", 4) == 0)
        return Space::grey;
    if (std::memcmp(space, "CMYK", 4) == 0)
        return Space::cmyk;
    return Space::other;
}

const std::vector<uint8_t>& srgbProfile() {
    // Built on the first call and shared afterwards. A failure caches an empty vector, so later
    // calls return that too.
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> out;
        Profile srgb(cmsCreate_sRGBProfile());
        cmsUInt32Number size = 0;
        // With a null buffer LittleCMS reports just the size needed; the second call fills the
        // buffer.
        if (srgb && cmsSaveProfileToMem(srgb.get(), nullptr, &size) && size > 0) {
            out.resize(size);
            if (!cmsSaveProfileToMem(srgb.get(), out.data(), &size))
                out.clear();
        }
        return out;
    }();
    return bytes;
}

bool greyToSrgb(std::span<uint8_t> pixels, int channels, std::span<const uint8_t> icc) {
    if (channels != 3 && channels != 4)
        return false;
    Transform t = toSrgb(icc, cmsSigGrayData, TYPE_GRAY_8);
    if (!t)
        return false;
    // Eight-bit grey has 256 tones: convert those once and look every pixel up.
    uint8_t tones[256], rgb[256 * 3];
    for (int i = 0; i < 256; ++i)
        tones[i] = uint8_t(i);
    cmsDoTransform(t.get(), tones, rgb, 256);
    // R alone serves as the index because grey has equal R, G and B. A fourth byte is not written,
    // which keeps alpha.
    for (size_t i = 0; i + size_t(channels) <= pixels.size(); i += size_t(channels))
        std::memcpy(&pixels[i], &rgb[size_t(pixels[i]) * 3], 3);
    return true;
}

std::vector<uint8_t> invertedCmykToSrgb(std::span<const uint8_t> cmyk, std::size_t pixelCount,
                                        std::span<const uint8_t> icc) {
    std::vector<uint8_t> rgb;
    if (cmyk.size() < pixelCount * 4)
        return rgb;
    Transform t = toSrgb(icc, cmsSigCmykData, TYPE_CMYK_8_REV);
    if (!t)
        return rgb;
    rgb.resize(pixelCount * 3);
    // LittleCMS takes a 32-bit count: a very large picture goes in slices.
    constexpr std::size_t slice = std::size_t(1) << 24;
    // A slice is 16,777,216 pixels, so 40,000,000 pixels take two full slices and one of
    // 6,445,568.
    for (std::size_t done = 0; done < pixelCount; done += slice) {
        std::size_t n = std::min(slice, pixelCount - done);
        cmsDoTransform(t.get(), cmyk.data() + done * 4, rgb.data() + done * 3, cmsUInt32Number(n));
    }
    return rgb;
}

} // namespace lumo::ColourConversion
