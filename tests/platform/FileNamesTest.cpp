#include "platform/FileNames.h"

#include <gtest/gtest.h>

#include <string>

using namespace lumo;

namespace {
std::string repeat(const std::string& unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += unit;
    }
    return out;
}
} // namespace

// Each row: a name from outside and what each rule makes of it. safe is safeName with the
// fallback "none"; it is also the name fitted to 255 bytes.
TEST(FileNames, NamePartsAndSafeNames) {
    struct Case {
        std::string name, last, ext, without, stem, safe;
    };
    const std::string a250 = repeat("a", 250);
    const std::string han100 = repeat("照", 100); // 300 bytes, three per character
    const std::vector<Case> cases = {
        {"b.jpg", "b.jpg", "jpg", "b", "b", "b.jpg"},
        {"a/b.tar.GZ", "b.tar.GZ", "GZ", "a/b.tar", "b.tar", "b.tar.GZ"},
        {"/abs/olute/x.png", "x.png", "png", "/abs/olute/x", "x", "x.png"},
        {"dir.d/cover", "cover", "", "dir.d/cover", "cover", "cover"},
        {"README", "README", "", "README", "README", "README"},
        {".hidden", ".hidden", "", ".hidden", ".hidden", ".hidden"},
        {".hidden.png", ".hidden.png", "png", ".hidden", ".hidden", ".hidden.png"},
        {"end.", "end.", "", "end", "end", "end."},
        {"dir/", "", "", "dir/", "", "none"},
        {"", "", "", "", "", "none"},
        {".", ".", "", ".", ".", "none"},
        {"..", "..", "", ".", ".", "none"},
        {"../..", "..", "", "../.", ".", "none"},
        {"../../etc/passwd", "passwd", "", "../../etc/passwd", "passwd", "passwd"},
        {"a.b/c", "c", "", "a.b/c", "c", "c"},
        {std::string("a\0b.png", 7), std::string("a\0b.png", 7), "png", std::string("a\0b", 3),
         std::string("a\0b", 3), "a_b.png"},
        {std::string("\0", 1), std::string("\0", 1), "", std::string("\0", 1), std::string("\0", 1),
         "_"},
        {"line\nbreak\x7f.mov", "line\nbreak\x7f.mov", "mov", "line\nbreak\x7f", "line\nbreak\x7f",
         "line_break_.mov"},
        {"照片.HEIC", "照片.HEIC", "HEIC", "照片", "照片", "照片.HEIC"},
        // Too long for one file name: the stem is shortened, the extension kept.
        {a250 + ".jpeg", a250 + ".jpeg", "jpeg", a250, a250, repeat("a", 250) + ".jpeg"},
        {a250 + "bcdef.jpg", a250 + "bcdef.jpg", "jpg", a250 + "bcdef", a250 + "bcdef",
         a250 + "b.jpg"},
        // ... never inside a UTF-8 sequence: 84 characters (252 bytes) and ".mov" would be 256.
        {han100 + ".mov", han100 + ".mov", "mov", han100, han100, repeat("照", 83) + ".mov"},
        // An extension too long to keep is cut like the rest.
        {"x." + repeat("e", 300), "x." + repeat("e", 300), repeat("e", 300), "x", "x",
         "x." + repeat("e", 253)},
        {han100, han100, "", han100, han100, repeat("照", 85)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileNames::lastComponent(c.name), c.last) << c.name;
        EXPECT_EQ(FileNames::extension(c.name), c.ext) << c.name;
        EXPECT_EQ(FileNames::withoutExtension(c.name), c.without) << c.name;
        EXPECT_EQ(FileNames::stem(c.name), c.stem) << c.name;
        EXPECT_EQ(FileNames::safeName(c.name, "none"), c.safe) << c.name;
        EXPECT_LE(FileNames::safeName(c.name, "none").size(), FileNames::maxBytes) << c.name;
    }
    EXPECT_EQ(FileNames::lowerExtension("dir/a.b.MoV"), "mov");
    // A stamp put before the extension survives the shortening.
    const std::string stamped = a250 + "_1700000000.png";
    EXPECT_EQ(FileNames::shortened(stamped, 250), repeat("a", 240) + "_1700000000.png");
}
