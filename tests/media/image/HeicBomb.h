#pragma once

#include "media/image/ImageEncoder.h"

#include <libheif/heif.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace lumo::test {

// A flat picture coded as AV1 in a HEIF (an AVIF), through libheif; empty without an AV1 encoder.
inline std::vector<uint8_t> flatAvif(int width, int height) {
    std::vector<uint8_t> out;
    heif_context* ctx = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    heif_image* image = nullptr;
    if (heif_context_get_encoder_for_format(ctx, heif_compression_AV1, &encoder).code ==
            heif_error_Ok &&
        heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image)
                .code == heif_error_Ok &&
        heif_image_add_plane(image, heif_channel_interleaved, width, height, 8).code ==
            heif_error_Ok) {
        int stride = 0;
        uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
        for (int y = 0; y < height; ++y)
            std::memset(plane + size_t(y) * stride, 90, size_t(width) * 3);
        heif_encoder_set_lossy_quality(encoder, 30);
        heif_writer writer{1, [](heif_context*, const void* data, size_t size, void* to) {
                               auto* v = static_cast<std::vector<uint8_t>*>(to);
                               v->insert(v->end(), static_cast<const uint8_t*>(data),
                                         static_cast<const uint8_t*>(data) + size);
                               return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
                           }};
        if (heif_context_encode_image(ctx, image, encoder, nullptr, nullptr).code == heif_error_Ok)
            heif_context_write(ctx, &writer, &out);
    }
    if (image)
        heif_image_release(image);
    if (encoder)
        heif_encoder_release(encoder);
    heif_context_free(ctx);
    return out;
}

// The first 'ispe' of a HEIF that declares width x height, made to declare another size.
inline bool claimSize(std::vector<uint8_t>& heif, uint32_t width, uint32_t height,
                      uint32_t claimedWidth, uint32_t claimedHeight) {
    auto be32 = [](uint32_t v) {
        return std::vector<uint8_t>{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8),
                                    uint8_t(v)};
    };
    std::vector<uint8_t> claim = {'i', 's', 'p', 'e', 0, 0, 0, 0};
    for (uint32_t v : {width, height}) {
        auto b = be32(v);
        claim.insert(claim.end(), b.begin(), b.end());
    }
    auto at = std::search(heif.begin(), heif.end(), claim.begin(), claim.end());
    if (at == heif.end())
        return false;
    auto w = be32(claimedWidth), h = be32(claimedHeight);
    std::copy(w.begin(), w.end(), at + 8);
    std::copy(h.begin(), h.end(), at + 12);
    return true;
}

// A decompression bomb: a HEIC whose item declares (in its 'ispe') a small picture over a coded
// stream of a much larger one, as a crafted file does. A flat picture codes to a few kilobytes
// however large it is.
inline std::vector<uint8_t> heicBomb(int declaredWidth, int declaredHeight, int codedWidth,
                                     int codedHeight, int channels = 3) {
    std::vector<uint8_t> flat(size_t(codedWidth) * codedHeight * channels, 200);
    auto heic = HeifEncoder::encode({flat, codedWidth, codedHeight, channels}, 50);
    EXPECT_TRUE(heic);
    if (!heic)
        return {};
    auto be32 = [](uint32_t v) {
        return std::vector<uint8_t>{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8),
                                    uint8_t(v)};
    };
    std::vector<uint8_t> claim = {'i', 's', 'p', 'e', 0, 0, 0, 0};
    auto w = be32(uint32_t(codedWidth)), h = be32(uint32_t(codedHeight));
    claim.insert(claim.end(), w.begin(), w.end());
    claim.insert(claim.end(), h.begin(), h.end());
    auto lie = be32(uint32_t(declaredWidth)), lieH = be32(uint32_t(declaredHeight));
    int patched = 0;
    for (auto at = heic->begin();
         (at = std::search(at, heic->end(), claim.begin(), claim.end())) != heic->end();
         ++patched) {
        std::copy(lie.begin(), lie.end(), at + 8);
        std::copy(lieH.begin(), lieH.end(), at + 12);
    }
    EXPECT_GE(patched, 1);
    return *heic;
}

// A HEIF grid of rows x columns copies of one HEVC-coded tile (as cameras store large pictures),
// made by hand from a tile libheif encodes, since libheif writes no grids; canvas is the size the
// grid declares in its data and declared the size in its 'ispe'.
inline std::vector<uint8_t> heicGrid(int tileSide, int rows, int columns, int canvasWidth,
                                     int canvasHeight, int declaredWidth, int declaredHeight) {
    std::vector<uint8_t> flat(size_t(tileSide) * tileSide * 3, 120);
    auto tile = HeifEncoder::encode({flat, tileSide, tileSide, 3}, 50);
    EXPECT_TRUE(tile);
    if (!tile)
        return {};
    // The tile's hvcC box and its coded data (the whole mdat of a one-picture file).
    auto find = [&](const char* type) -> std::vector<uint8_t> {
        auto at = std::search(tile->begin(), tile->end(), type, type + 4);
        if (at == tile->end() || at - tile->begin() < 4)
            return {};
        size_t start = size_t(at - tile->begin()) - 4;
        size_t size = size_t((*tile)[start]) << 24 | size_t((*tile)[start + 1]) << 16 |
                      size_t((*tile)[start + 2]) << 8 | (*tile)[start + 3];
        return {tile->begin() + long(start), tile->begin() + long(start + size)};
    };
    std::vector<uint8_t> hvcC = find("hvcC"), mdat = find("mdat");
    EXPECT_FALSE(hvcC.empty());
    EXPECT_GT(mdat.size(), 8u);
    std::vector<uint8_t> data(mdat.begin() + 8, mdat.end());

    std::vector<uint8_t> out;
    auto u8 = [&](uint32_t v) { out.push_back(uint8_t(v)); };
    auto u16 = [&](uint32_t v) { u8(v >> 8), u8(v); };
    auto u32 = [&](uint32_t v) { u16(v >> 16), u16(v); };
    auto text = [&](const char* t) { out.insert(out.end(), t, t + std::strlen(t)); };
    auto begin = [&](const char* type) {
        size_t at = out.size();
        u32(0);
        text(type);
        return at;
    };
    auto end = [&](size_t at) {
        uint32_t size = uint32_t(out.size() - at);
        for (int i = 0; i < 4; ++i)
            out[at + i] = uint8_t(size >> (24 - 8 * i));
    };
    const int tiles = rows * columns;
    auto box = begin("ftyp");
    text("heic");
    u32(0);
    text("mif1heic");
    end(box);
    auto meta = begin("meta");
    u32(0);
    box = begin("hdlr");
    u32(0), u32(0);
    text("pict");
    u32(0), u32(0), u32(0), u8(0);
    end(box);
    box = begin("pitm");
    u32(0), u16(1);
    end(box);
    auto iinf = begin("iinf");
    u32(0), u16(uint32_t(1 + tiles));
    for (int id = 1; id <= 1 + tiles; ++id) {
        box = begin("infe");
        u8(2), u8(0), u8(0), u8(id == 1 ? 0 : 1); // tiles are hidden
        u16(uint32_t(id)), u16(0);
        text(id == 1 ? "grid" : "hvc1");
        u8(0);
        end(box);
    }
    end(iinf);
    auto iref = begin("iref");
    u32(0);
    box = begin("dimg");
    u16(1), u16(uint32_t(tiles));
    for (int id = 2; id <= 1 + tiles; ++id)
        u16(uint32_t(id));
    end(box);
    end(iref);
    auto iprp = begin("iprp");
    auto ipco = begin("ipco");
    out.insert(out.end(), hvcC.begin(), hvcC.end()); // property 1
    for (auto [w, h] : {std::pair{tileSide, tileSide}, std::pair{declaredWidth, declaredHeight}}) {
        box = begin("ispe"); // properties 2 (tile) and 3 (grid)
        u32(0), u32(uint32_t(w)), u32(uint32_t(h));
        end(box);
    }
    end(ipco);
    box = begin("ipma");
    u32(0), u32(uint32_t(1 + tiles));
    u16(1), u8(1), u8(3);
    for (int id = 2; id <= 1 + tiles; ++id)
        u16(uint32_t(id)), u8(2), u8(0x81), u8(2);
    end(box);
    end(iprp);
    // The grid's own data in idat; every tile points at the same coded data in mdat.
    auto iloc = begin("iloc");
    u8(1), u8(0), u8(0), u8(0);
    u8(0x44), u8(0x00), u16(uint32_t(1 + tiles));
    size_t tileOffsetAt = 0;
    std::vector<size_t> offsets;
    for (int id = 1; id <= 1 + tiles; ++id) {
        u16(uint32_t(id)), u16(id == 1 ? 1 : 0), u16(0), u16(1);
        offsets.push_back(out.size());
        u32(0), u32(id == 1 ? 8 : uint32_t(data.size()));
    }
    end(iloc);
    box = begin("idat");
    u8(0), u8(0), u8(uint32_t(rows - 1)), u8(uint32_t(columns - 1));
    u16(uint32_t(canvasWidth)), u16(uint32_t(canvasHeight));
    end(box);
    end(meta);
    box = begin("mdat");
    tileOffsetAt = out.size();
    out.insert(out.end(), data.begin(), data.end());
    end(box);
    for (size_t i = 1; i < offsets.size(); ++i)
        for (int b = 0; b < 4; ++b)
            out[offsets[i] + b] = uint8_t(tileOffsetAt >> (24 - 8 * b));
    return out;
}

} // namespace lumo::test
