// A photo saved from the real editor page through the real shell, as a person does it: open a
// camera photo, edit, save. One new file, in the library folder and its catalog, that keeps the
// camera photo's date, camera and (unless the person removes it) place, read back by exiftool; a
// notice with the stored name, nothing modal, the Save dialog closed.
#include "EditorSession.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <set>

using namespace lumo;
using namespace lumo::e2e;
namespace fs = std::filesystem;

namespace {

std::set<fs::path> filesIn(const fs::path& dir) {
    std::set<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        out.insert(e.path());
    }
    return out;
}

JsonValue tags(const fs::path& file) {
    auto read = test::runCommand({"exiftool", "-j", "-n", "-DateTimeOriginal",
                                  "-OffsetTimeOriginal", "-SubSecTimeOriginal", "-Make", "-Model",
                                  "-GPSLatitude", "-Orientation", file.string()});
    EXPECT_EQ(read.exitCode, 0) << read.err;
    auto list = JsonValue::parse(read.out, nullptr, false);
    return list.is_array() && !list.empty() ? list[0] : JsonValue::object();
}

TEST(SaveEditorE2E, ASaveLeavesOneFileInTheLibraryThatKeepsTheCameraPhotosDateAndCamera) {
    fs::path dir = test::makeTempDir("camera");
    fs::path photo = dir / "IMG_0042.jpg";
    ASSERT_EQ(test::runCommand({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                "testsrc2=size=640x480", "-frames:v", "1", photo.string()})
                  .exitCode,
              0);
    auto tagged = test::runCommand(
        {"exiftool", "-q", "-overwrite_original", "-DateTimeOriginal=2021:07:04 10:20:30",
         "-OffsetTimeOriginal=+02:00", "-SubSecTimeOriginal=123", "-Make=Canon",
         "-Model=Canon EOS R5", "-GPSLatitude=48.8584", "-GPSLatitudeRef=N", "-GPSLongitude=2.2945",
         "-GPSLongitudeRef=E", photo.string()});
    ASSERT_EQ(tagged.exitCode, 0) << tagged.err;

    EditorSession s;
    ASSERT_TRUE(s.start()) << s.shell.stderrText();
    auto id = s.addPhoto(photo);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(s.openThroughPicker({id})) << s.shell.stderrText();
    ASSERT_TRUE(s.setSlider("[data-adjust=exposure]", 30));

    const fs::path library = s.home / "Pictures" / "Lumo";
    const fs::path documents = s.home / "Documents" / "Lumo";
    struct Case {
        bool removeLocation;
    };
    for (Case c : {Case{false}, Case{true}}) {
        SCOPED_TRACE(c.removeLocation ? "location removed" : "location kept");
        auto libraryBefore = filesIn(library);
        auto documentsBefore = filesIn(documents);
        std::size_t assetsBefore = s.assets().size();
        ASSERT_TRUE(s.click("#open-save"));
        ASSERT_EQ(s.value("(() => { const c = document.querySelector('#remove-location');"
                          " c.checked = " +
                          std::string(c.removeLocation ? "true" : "false") +
                          "; c.dispatchEvent(new Event('change')); return c.checked; })()"),
                  c.removeLocation);
        auto saved = s.save("image/jpeg", 90);
        ASSERT_TRUE(saved) << s.shell.stderrText();

        // Exactly one new file, in the library folder, and none in the save folder.
        auto libraryAfter = filesIn(library);
        ASSERT_EQ(libraryAfter.size(), libraryBefore.size() + 1);
        EXPECT_TRUE(libraryAfter.count(*saved)) << *saved;
        EXPECT_FALSE(libraryBefore.count(*saved));
        EXPECT_EQ(filesIn(documents), documentsBefore);

        // Registered where it lies.
        ASSERT_TRUE(s.waitForAssets(assetsBefore + 1));
        auto assets = s.assets();
        auto resources = s.resources(assets.back().localIdentifier);
        ASSERT_EQ(resources.size(), 1u);
        EXPECT_EQ(resources[0].file, *saved);

        // The camera photo's date, camera and place (unless removed), upright.
        JsonValue t = tags(*saved);
        EXPECT_EQ(t.value("DateTimeOriginal", ""), "2021:07:04 10:20:30") << t.dump();
        EXPECT_EQ(t.value("OffsetTimeOriginal", ""), "+02:00");
        EXPECT_EQ(t.value("SubSecTimeOriginal", JsonValue()), JsonValue(123));
        EXPECT_EQ(t.value("Make", ""), "Canon");
        EXPECT_EQ(t.value("Model", ""), "Canon EOS R5");
        EXPECT_EQ(t.value("Orientation", 0), 1);
        EXPECT_EQ(t.contains("GPSLatitude"), !c.removeLocation) << t.dump();

        // Told in the window's notice with the stored name; nothing modal; the dialog is closed.
        auto notices = s.shell.events("notice");
        ASSERT_FALSE(notices.empty());
        EXPECT_EQ(notices.back().data["message"], "已保存“" + saved->filename().string() + "”");
        EXPECT_FALSE(s.shell.state()["presenting"].get<bool>());
        EXPECT_TRUE(s.shell.events("alert").empty());
        EXPECT_TRUE(s.waitUntil("!document.querySelector('#save-dialog').open"));
    }
}

} // namespace
