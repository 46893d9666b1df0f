// Motion photos read as the published format describes them, hand-made here independently of our
// writer, and our writer's output read back.
#include "media/image/MotionPhoto.h"
#include "ImageFixtures.h"
#include "media/image/ImageDecoder.h"

#include <gtest/gtest.h>

namespace lumo {
namespace {

std::string text(const std::vector<uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}
// The span only looks into the string, so the string has to outlive every use of it; the tests
// pass named strings, not temporaries.
std::span<const uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// An ISO media file's opening: an 'ftyp' box, then filler.
std::string fakeMp4(std::size_t size) {
    // The box is 24 bytes (0x18) long: 4 for its size, 8 for type and brand, 4 zero bytes and 8
    // for two more brands. The literal is split after \x18 because the f of ftyp would be read as
    // another hex digit, and the length is passed because a C string would end at the first zero
    // byte.
    std::string out("\0\0\0\x18"
                    "ftypmp42\0\0\0\0mp42isom",
                    24);
    out.resize(size, 'x');
    return out;
}

// A JPEG with one XMP segment holding packet, right after its start-of-image marker.
std::string jpegWithXmp(const std::string& packet) {
    std::string jpeg = text(test::quadrantsJpeg(64, 48));
    // 29 is the 28 characters of the namespace plus its closing zero byte, which the bare literal
    // would lose on becoming a string.
    std::string payload = std::string("http://ns.adobe.com/xap/1.0/\0", 29) + packet;
    std::string segment = "\xFF\xE1";
    // The length is big-endian and counts its own two bytes but not the marker: a 300-byte payload
    // is written as 302, 0x01 0x2E. Two bytes hold at most 65535, so the payload may not exceed
    // 65533.
    segment += char((payload.size() + 2) >> 8);
    segment += char((payload.size() + 2) & 0xFF);
    return jpeg.substr(0, 2) + segment + payload + jpeg.substr(2);
}

// The length is written as given and compared with nothing, so a case can claim a movie that is
// missing or too long. What extra holds lands among the attributes of rdf:Description.
std::string containerXmp(const std::string& motionPhoto, std::size_t length,
                         const std::string& extra = "") {
    return R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
<rdf:Description rdf:about="" xmlns:GCamera="http://ns.google.com/photos/1.0/camera/"
 xmlns:GContainer="http://ns.google.com/photos/1.0/container/"
 xmlns:GItem="http://ns.google.com/photos/1.0/container/item/"
 GCamera:MotionPhotoVersion="1" GCamera:MotionPhoto=")" +
           motionPhoto + R"(" GCamera:MotionPhotoPresentationTimestampUs="1234567" )" + extra +
           R"(>
<GContainer:Directory><rdf:Seq>
<rdf:li rdf:parseType="Resource"><GContainer:Item GItem:Mime="image/jpeg" GItem:Semantic="Primary" GItem:Length="0" GItem:Padding="0"/></rdf:li>
<rdf:li rdf:parseType="Resource"><GContainer:Item GItem:Mime="video/mp4" GItem:Semantic="MotionPhoto" GItem:Length=")" +
           std::to_string(length) + R"("/></rdf:li>
</rdf:Seq></GContainer:Directory></rdf:Description></rdf:RDF></x:xmpmeta>)";
}

// Here the properties are elements, not attributes, and the movie is found by its distance back
// from the end of the file, so with the movie last the offset equals its size. The time of -1
// means none is known, which the test expects as an empty optional.
std::string microVideoXmp(std::size_t offset) {
    return R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
<rdf:Description rdf:about="" xmlns:Camera="http://ns.google.com/photos/1.0/camera/">
<Camera:MicroVideo>1</Camera:MicroVideo><Camera:MicroVideoVersion>1</Camera:MicroVideoVersion>
<Camera:MicroVideoOffset>)" +
           std::to_string(offset) +
           R"(</Camera:MicroVideoOffset><Camera:MicroVideoPresentationTimestampUs>-1</Camera:MicroVideoPresentationTimestampUs>
</rdf:Description></rdf:RDF></x:xmpmeta>)";
}

TEST(MotionPhoto, ReadsThePublishedFormsAndRefusesTheRest) {
    const std::string mp4 = fakeMp4(5000);
    struct Case {
        const char* what;
        std::string file;
        bool motion;
        bool micro = false;
        std::optional<std::int64_t> pts = std::nullopt;
    };
    // The refused cases differ in what is wrong: the flag is 0, nothing follows the JPEG, 1 << 20
    // (1048576) bytes would reach back before the file begins, or the 3000 bytes at the right
    // place do not open with an ftyp box.
    std::vector<Case> cases = {
        {"container directory", jpegWithXmp(containerXmp("1", mp4.size())) + mp4, true, false,
         1234567},
        {"older MicroVideo form", jpegWithXmp(microVideoXmp(mp4.size())) + mp4, true, true},
        {"MotionPhoto 0 with a movie appended", jpegWithXmp(containerXmp("0", mp4.size())) + mp4,
         false},
        {"an editor dropped the movie", jpegWithXmp(containerXmp("1", mp4.size())), false},
        {"a length past the file's start", jpegWithXmp(containerXmp("1", 1 << 20)) + mp4, false},
        {"no media file at the place",
         jpegWithXmp(containerXmp("1", 3000)) + std::string(3000, 'z'), false},
        {"a plain photo", text(test::quadrantsJpeg(64, 48)), false},
    };
    // MotionPhotoVersion comes first in these packets: only the whole name counts.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto layout = MotionPhoto::read(bytesOf(c.file));
        // This check is fatal so that an empty layout is not dereferenced below.
        ASSERT_EQ(layout.has_value(), c.motion);
        if (!c.motion) {
            continue;
        }
        // In both forms the movie is the tail of the file, so it starts 5000 bytes before the end.
        EXPECT_EQ(layout->videoOffset, c.file.size() - mp4.size());
        EXPECT_EQ(layout->videoLength, mp4.size());
        EXPECT_EQ(layout->microVideo, c.micro);
        EXPECT_EQ(layout->presentationTimestampUs, c.pts);
    }
}

TEST(MotionPhoto, WhatWeComposeReadsBackAndItsStillStandsAlone) {
    const std::string mp4 = fakeMp4(7000);
    // A photo that already has XMP (another application's) keeps one packet only: ours.
    const std::string jpeg = jpegWithXmp("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>");
    auto composed = MotionPhoto::compose(jpeg, mp4, 500000);
    ASSERT_TRUE(composed) << composed.error();
    auto layout = MotionPhoto::read(bytesOf(*composed));
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->videoOffset, composed->size() - mp4.size());
    EXPECT_EQ(composed->substr(layout->videoOffset), mp4);
    EXPECT_EQ(layout->presentationTimestampUs, 500000);
    // The first and last occurrence are the same, so the old packet was replaced and not joined by
    // a second.
    EXPECT_EQ(composed->find("http://ns.adobe.com/xap/1.0/"),
              composed->rfind("http://ns.adobe.com/xap/1.0/"));

    // Cutting off the movie is not enough: if the still kept its motion properties, a reader would
    // look for a movie that is gone. Hence the search for the name through all its bytes.
    std::string still = MotionPhoto::primaryImage(bytesOf(*composed), *layout);
    EXPECT_FALSE(MotionPhoto::read(bytesOf(still)));
    EXPECT_EQ(still.find("MotionPhoto"), std::string::npos);
    auto decoded = ImageDecoder::decode(std::vector<uint8_t>(still.begin(), still.end()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 64);

    // Each call pairs one bad input with a good one, so the refusal can only come from the bad
    // one.
    EXPECT_FALSE(MotionPhoto::compose("not a jpeg", mp4, -1));
    EXPECT_FALSE(MotionPhoto::compose(jpeg, "not a movie", -1));
}

} // namespace
} // namespace lumo
