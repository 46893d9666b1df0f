#pragma once

#include "media/image/ImageEncoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace lumo::test {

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

} // namespace lumo::test
