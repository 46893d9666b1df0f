/*
 * Checks how an import gets its MIME type, extension, base name and file path. The first three are
 * tables of names and expected strings that need no files. The path test works in a real temporary
 * folder, and its steps build on each other: files written in one step take the names that the
 * next step has to avoid, so their order must be kept.
 */
#include "photoimport/ImportNaming.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace lumo {
namespace {

namespace fs = std::filesystem;

TEST(ImportNaming, MimeFollowsTheLowercasedExtension) {
    // Only what follows the last dot of the last path component counts. A leading dot as in ".png"
    // starts a name and not an extension, and the dot in "dir.jpg/file" belongs to the folder.
    const std::pair<const char*, const char*> cases[] = {
        {"IMG_0042.HEIC", "image/heic"},
        {"a.heif", "image/heic"},
        {"a.JPG", "image/jpeg"},
        {"a.jpeg", "image/jpeg"},
        {"a.png", "image/png"},
        {"a.WebP", "image/webp"},
        {"IMG_0042.MOV", "video/quicktime"},
        {"a.mp4", "video/mp4"},
        {"a.m4v", "video/mp4"},
        {"a.gif", "application/octet-stream"},
        {"noextension", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},
        {".png", "application/octet-stream"},
        {"dir.jpg/file", "application/octet-stream"},
        {"archive.tar.MOV", "video/quicktime"},
        {"", "application/octet-stream"},
    };
    for (auto [name, type] : cases) {
        EXPECT_EQ(ImportNaming::mime(name), type) << name;
    }
}

TEST(ImportNaming, ExtIsUppercasedOrTheFallback) {
    EXPECT_EQ(ImportNaming::ext("IMG_0042.heic", "JPG"), "HEIC");
    EXPECT_EQ(ImportNaming::ext("clip.Mov", "MOV"), "MOV");
    EXPECT_EQ(ImportNaming::ext("photo", "JPG"), "JPG");
    // A dot with nothing after it counts as no extension, so the fallback is used.
    EXPECT_EQ(ImportNaming::ext("photo.", "HEIC"), "HEIC");
    EXPECT_EQ(ImportNaming::ext("a.b/photo", "JPG"), "JPG");
}

// Sets just the two fields the cases vary and leaves the rest at their defaults.
PhotoAssetResource resource(PhotoResourceType type, std::string name) {
    PhotoAssetResource r;
    r.type = type;
    r.originalFilename = std::move(name);
    return r;
}

TEST(ImportNaming, BaseNameComesFromThePhotoResourceOnly) {
    using T = PhotoResourceType;
    struct Case {
        std::vector<PhotoAssetResource> resources;
        std::string expected;
    };
    // Videos give no name here: CLIP.MOV is passed over although it comes first, and Holiday.MOV
    // alone leads to the fallback built from the number passed below. Names that are empty or end
    // up as no file name take the same fallback.
    const Case cases[] = {
        {{resource(T::photo, "IMG_0042.HEIC"), resource(T::pairedVideo, "IMG_0042.MOV")},
         "IMG_0042"},
        {{resource(T::pairedVideo, "CLIP.MOV"), resource(T::fullSizePhoto, "Edited.JPG")},
         "Edited"},
        {{resource(T::video, "Holiday.MOV")}, "IMG_1700000000"},
        {{resource(T::photo, "noext")}, "noext"},
        {{resource(T::photo, ".HEIC")}, ".HEIC"},
        {{resource(T::photo, "")}, "IMG_1700000000"},
        {{}, "IMG_1700000000"},
        // A stored name never leads outside the export folder.
        {{resource(T::photo, "../../etc/passwd.jpg")}, "passwd"},
        {{resource(T::photo, "..")}, "IMG_1700000000"},
        {{resource(T::photo, "a/")}, "IMG_1700000000"},
        // Nothing that would cut or garble a path, and room left for a stamp.
        {{resource(T::photo, std::string("a\0b\n.jpg", 8))}, "a_b_"},
        {{resource(T::photo, std::string(300, 's') + ".jpg")}, std::string(200, 's')},
    };
    // The case with the embedded zero passes its length of 8, because the string would otherwise
    // end after "a". The zero and the line break each become an underscore, giving "a_b_".
    for (const auto& c : cases) {
        EXPECT_EQ(ImportNaming::baseName(c.resources, 1700000000), c.expected);
    }
}

TEST(ImportNaming, TempUrlNeverReusesAName) {
    // makeTempDir creates only the outer folder, so "lumo-live" does not exist before the first
    // call.
    auto folder = test::makeTempDir("import") / "lumo-live";
    // The folder is made when missing.
    auto first = ImportNaming::tempURL(folder, "IMG_1.mov", 1700000000123);
    EXPECT_EQ(first, folder / "IMG_1.mov");
    EXPECT_TRUE(fs::is_directory(folder));
    // The unnamed stream closes at the end of the statement, so the file is on disk before the
    // next call looks for it.
    std::ofstream(first) << "x";
    EXPECT_EQ(ImportNaming::tempURL(folder, "IMG_1.mov", 1700000000123),
              folder / "IMG_1_1700000000123.mov");
    // Names without an extension keep the trailing dot.
    std::ofstream(folder / "raw") << "x";
    EXPECT_EQ(ImportNaming::tempURL(folder, "raw", 5), folder / "raw_5.");
    // Paths promised to exports still running count as taken, and collisions within one
    // millisecond take the following values.
    std::set<fs::path> promised = {folder / "IMG_2.jpg", folder / "IMG_2_77.jpg"};
    // Stands for names handed out but not yet written; neither of the two exists on disk.
    auto taken = [&](const fs::path& p) { return promised.count(p) > 0; };
    // The plain name and the one stamped 77 are both promised, so the stamp counts up to 78.
    EXPECT_EQ(ImportNaming::tempURL(folder, "IMG_2.jpg", 77, taken), folder / "IMG_2_78.jpg");
    // Now IMG_1.mov and its first stamped form both exist, so the same time must give the next
    // value, 124.
    std::ofstream(folder / "IMG_1_1700000000123.mov") << "y";
    EXPECT_EQ(ImportNaming::tempURL(folder, "IMG_1.mov", 1700000000123),
              folder / "IMG_1_1700000000124.mov");
}

} // namespace
} // namespace lumo
