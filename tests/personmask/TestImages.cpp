/*
 * Supplies the pictures of the person-mask tests and reads the resulting masks back. A photo
 * usually goes from a path through readFile and decodeRgb into an Rgb, perhaps through resizeRgb,
 * and then into one of the encoders. Rgb rows are packed without padding, so pixel (x, y) starts
 * at byte (y * width + x) * 3, and the helpers rely on that. withExifOrientation works on finished
 * JPEG bytes, and decodeGreyPng reports a file's own format before converting it. The helpers
 * share no state and can be called in any order.
 */
#include "TestImages.h"

#include "personmask/InputImage.h"

#include <libheif/heif.h>
#include <png.h>
#include <turbojpeg.h>
#include <webp/encode.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace lumo::test {

std::filesystem::path astronautPng() {
    return "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
}
std::filesystem::path portraitJpeg() {
    return "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";
}
std::filesystem::path rocketJpeg() {
    return "/usr/lib/python3/dist-packages/skimage/data/rocket.jpg";
}
std::filesystem::path coffeePng() {
    return "/usr/lib/python3/dist-packages/skimage/data/coffee.png";
}

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // Throws instead of returning an empty string, so a picture that is not installed cannot pass
    // for an empty file.
    if (!in) {
        throw std::runtime_error("missing test picture " + file.string() +
                                 " (installed by scripts/setup.sh)");
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

Rgb decodeRgb(const std::string& encoded) {
    auto image = personmask::decodeInputImage(
        std::span(reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size()), 0);
    if (!image) {
        throw std::runtime_error("cannot decode a test picture");
    }
    return {image->pixelsWidth, image->pixelsHeight, std::move(image->rgb)};
}

Rgb resizeRgb(const Rgb& in, int width, int height) {
    Rgb out{width, height, std::vector<uint8_t>(size_t(width) * height * 3)};
    for (int y = 0; y < height; ++y) {
        // Picks the nearest source row by pixel centre. Going from 4 rows to 2, y = 0 gives
        // int(0.5 * 4 / 2) = 1 and y = 1 gives 3. Since y + 0.5 stays below height, the result
        // stays below in.height.
        int sy = int((y + 0.5) * in.height / height);
        for (int x = 0; x < width; ++x) {
            int sx = int((x + 0.5) * in.width / width);
            std::memcpy(&out.pixels[(size_t(y) * width + x) * 3],
                        &in.pixels[(size_t(sy) * in.width + sx) * 3], 3);
        }
    }
    return out;
}

std::string encodeJpeg(const Rgb& image, int quality) {
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // The null output buffer makes TurboJPEG allocate one itself, which is why tjFree is needed
    // below. A pitch of 0 means packed rows.
    int rc = tjCompress2(tj, image.pixels.data(), image.width, 0, image.height, TJPF_RGB, &out,
                         &size, TJSAMP_420, quality, 0);
    // The bytes are copied out before the buffer is freed, and a failed compression gives an empty
    // string.
    std::string result = rc == 0 ? std::string(reinterpret_cast<char*>(out), size) : "";
    tjFree(out);
    tjDestroy(tj);
    return result;
}

std::string encodePng(const Rgb& image) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = png_uint_32(image.width);
    png.height = png_uint_32(image.height);
    png.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    // With no memory to write to, this call only works out the size; the second call writes into a
    // buffer of that size.
    png_image_write_to_memory(&png, nullptr, &size, 0, image.pixels.data(), 0, nullptr);
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.pixels.data(), 0, nullptr)) {
        return "";
    }
    out.resize(size);
    return out;
}

std::string encodeWebp(const Rgb& image) {
    uint8_t* out = nullptr;
    size_t size =
        WebPEncodeRGB(image.pixels.data(), image.width, image.height, image.width * 3, 90, &out);
    // The encoder allocated this buffer, so it is copied first and then released with the
    // library's own function.
    std::string result(reinterpret_cast<char*>(out), size);
    WebPFree(out);
    return result;
}

namespace {
// The library may deliver the file in several pieces, so each is appended to the string passed as
// userdata. The message is a literal and stays valid after the return.
heif_error appendHeif(heif_context*, const void* data, size_t size, void* userdata) {
    static_cast<std::string*>(userdata)->append(static_cast<const char*>(data), size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}
} // namespace

std::string encodeHeic(const Rgb& image) {
    heif_context* ctx = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder);
    heif_image* img = nullptr;
    heif_image_create(image.width, image.height, heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                      &img);
    heif_image_add_plane(img, heif_channel_interleaved, image.width, image.height, 8);
    int stride = 0;
    // The plane's rows may be longer than width * 3 because of alignment, so the copy goes row by
    // row and advances the target by the stride.
    uint8_t* plane = heif_image_get_plane(img, heif_channel_interleaved, &stride);
    for (int y = 0; y < image.height; ++y) {
        std::memcpy(plane + size_t(y) * stride, &image.pixels[size_t(y) * image.width * 3],
                    size_t(image.width) * 3);
    }
    heif_encoder_set_lossy_quality(encoder, 80);
    heif_context_encode_image(ctx, img, encoder, nullptr, nullptr);
    std::string out;
    heif_writer writer{1, appendHeif};
    // Hands over the string as userdata for appendHeif; the context has to live until this is
    // done.
    heif_context_write(ctx, &writer, &out);
    heif_image_release(img);
    heif_encoder_release(encoder);
    heif_context_free(ctx);
    return out;
}

std::string withExifOrientation(const std::string& jpeg, int orientation) {
    // APP1 "Exif\0\0", a little-endian TIFF header and IFD0 with the one Orientation entry.
    const uint8_t tiff[] = {'I',  'I',  42, 0, 8, 0, 0, 0, // header
                            1,    0,                       // one entry
                            0x12, 0x01, 3,  0, 1, 0, 0, 0, uint8_t(orientation), 0, 0, 0, // 0x0112
                            0,    0,    0,  0}; // no next IFD
    std::string app1 = "Exif";
    // The two zeros are appended separately, because building a string from a literal stops at the
    // first zero.
    app1.append(2, '\0');
    app1.append(reinterpret_cast<const char*>(tiff), sizeof tiff);
    // The segment length counts its own two bytes but not the marker: 6 for the Exif prefix, 26
    // for the TIFF part and 2 make 34. JPEG stores it high byte first, so 0 and then 34, although
    // the TIFF inside is little-endian.
    size_t length = app1.size() + 2;
    std::string segment = "\xFF\xE1";
    segment.push_back(char(length >> 8));
    segment.push_back(char(length & 0xFF));
    segment += app1;
    // The first two bytes are the start-of-image marker, which must stay in front.
    return jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

std::optional<GreyPng> decodeGreyPng(const std::string& data) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, data.data(), data.size())) {
        return std::nullopt;
    }
    GreyPng out;
    out.width = int(png.width);
    out.height = int(png.height);
    // The file's own colour type, before any conversion.
    out.greyEightBit = png.format == PNG_FORMAT_GRAY;
    png.format = PNG_FORMAT_GRAY;
    // One byte per pixel is enough, as the format requested above is 8-bit grey whatever the file
    // holds.
    out.pixels.resize(size_t(out.width) * out.height);
    if (!png_image_finish_read(&png, nullptr, out.pixels.data(), 0, nullptr)) {
        return std::nullopt;
    }
    return out;
}

} // namespace lumo::test
