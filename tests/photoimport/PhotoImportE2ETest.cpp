// Photo import through the real shell: the page asks, the test answers the pickers, and the page
// reassembles what it receives; the person's own pictures folder is the library, and files from
// outside get the same preparation as picked ones.
#include "PhotoFixtures.h"
#include "ShellProcess.h"
#include "TestSupport.h"
#include "platform/Files.h"
#include "platform/Sha256.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

namespace lumo {
namespace {

// The shell's private temporary folder below the TMPDIR of its home.
std::filesystem::path privateTemporary(const std::filesystem::path& home) {
    // The folder name carries the user id of the test process, so the path fits a shell that runs
    // as the same user.
    return home / "tmp" / ("lumo-" + std::to_string(::getuid()));
}

namespace fs = std::filesystem;
using namespace e2e;

// The page side of the contract: the three functions, reassembly and a digest of the bytes.
constexpr const char* pageHtml = R"(<!doctype html><meta charset="utf-8"><title>import</title>
<script>
window.__files = [];
window.__lumoLiveFile = function (name, mime, total) {
  window.__files.push({name: name, mime: mime, total: total, chunks: [], indexes: [], ended: false});
};
window.__lumoLiveChunk = function (name, index, data) {
  var f = window.__files[window.__files.length - 1];
  if (f.name !== name || f.ended) { f.broken = true; }
  f.indexes.push(index); f.chunks.push(data);
};
window.__lumoLiveFileEnd = function (name) {
  var f = window.__files[window.__files.length - 1];
  if (f.name !== name) { f.broken = true; }
  f.ended = true;
};
window.__summary = async function () {
  var out = [];
  for (const f of window.__files) {
    var text = atob(f.chunks.join(''));
    var bytes = new Uint8Array(text.length);
    for (var i = 0; i < text.length; i++) { bytes[i] = text.charCodeAt(i); }
    var digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
    var hex = Array.from(digest, b => b.toString(16).padStart(2, '0')).join('');
    var inOrder = f.indexes.every((v, i) => v === i) && f.indexes.length === f.total;
    out.push({name: f.name, mime: f.mime, total: f.total, inOrder: inOrder, ended: f.ended,
              broken: !!f.broken, size: bytes.length, sha: hex});
  }
  return out;
};
</script>)";

struct Fixture {
    fs::path pageDir;
    // Made first, so that a test may fill its pictures folder before the start.
    fs::path home = test::makeTempDir("home");
    ShellProcess shell;

    // libraryUnavailable: a file stands where the library folder goes, so that the library can be
    // neither read nor added to. args: the shell's command line.
    bool start(bool libraryUnavailable = false, std::vector<std::string> args = {}) {
        pageDir = pageFolder(pageHtml, "");
        if (libraryUnavailable) {
            fs::create_directories(home / "Pictures");
            std::ofstream(home / "Pictures" / "Lumo") << "in the way";
        }
        ShellOptions options;
        options.resources = pageDir;
        options.home = home;
        options.args = std::move(args);
        return shell.start(options);
    }

    PhotoCatalog::Location library() const {
        // Lies below the test's own home, so pictures added here go to the library that this shell
        // reads and not to that of the person running the tests.
        return {home / "Pictures" / "Lumo",
                home / ".local/share/lumo" / "PhotoLibrary" / "catalog.sqlite"};
    }

    JsonValue summary() {
        // Goes through callAsync because __summary awaits a digest for each file. An error is
        // reported and gives an empty array, so the size check in the calling test fails instead
        // of a missing value being read.
        auto r = shell.callAsync("return await window.__summary();");
        EXPECT_TRUE(r.ok()) << r.error.value_or("");
        return r.value.value_or(JsonValue::array());
    }

    // Waits until the page has n complete files.
    bool waitForFiles(std::size_t n) {
        // Up to 300 tries with 50 ms between them, about 15 seconds plus the time of the calls.
        // The count covers files from earlier picks too: after four files, one more pick means
        // waiting for 5.
        for (int i = 0; i < 300; ++i) {
            auto r = shell.eval("window.__files.filter(f => f.ended).length");
            if (r.value && r.value->is_number() && r.value->get<std::size_t>() >= n) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
};

std::string digestOf(const fs::path& file) {
    // The word "missing" can never equal a hexadecimal digest from the page, so a file that cannot
    // be read shows up as a mismatch.
    return Sha256::hexOfFile(file).value_or("missing");
}

TEST(PhotoImportE2E, PickedPhotoVideoAndLivePhotoArriveWhole) {
    auto work = test::makeTempDir("fixtures");
    Fixture f;
    ASSERT_TRUE(f.start()) << f.shell.stderrText();

    // A picture large enough for several chunks, a plain video and a Live Photo.
    auto big = test::makeImages(work, 1, "big", "1280x960");
    ASSERT_EQ(big.size(), 1u);
    auto movie = test::makeMovie(work, "Holiday.mov");
    const std::string id = "0F8B1A52-6C43-4B0E-9C1D-2E5F7A9B3C11";
    auto still = test::makeStillWithIdentifier(work, "IMG_0042.HEIC", id);
    auto clip = test::makeLiveMovie(work, "IMG_0042.MOV", id);
    ASSERT_FALSE(movie.empty());
    ASSERT_FALSE(still.empty());
    ASSERT_FALSE(clip.empty());

    auto opened = PhotoCatalog::open(f.library());
    ASSERT_TRUE(opened) << opened.error();
    auto catalog = std::move(opened).value();
    auto image = catalog->addFile(PhotoMediaType::image, big[0]);
    auto video = catalog->addFile(PhotoMediaType::video, movie);
    auto live = catalog->addAsset({{PhotoResourceType::photo, still, "IMG_0042.HEIC"},
                                   {PhotoResourceType::pairedVideo, clip, "IMG_0042.MOV"}});
    ASSERT_TRUE(image.ok()) << image.error();
    ASSERT_TRUE(video.ok()) << video.error();
    ASSERT_TRUE(live.ok()) << live.error();
    catalog.reset();

    ASSERT_TRUE(f.shell.post({{"op", "pickPhotos"}}));
    auto picker = f.shell.waitForEvent("photoPicker");
    ASSERT_TRUE(picker) << f.shell.stderrText();
    EXPECT_EQ(picker->data["filter"], JsonValue({"images", "livePhotos", "videos"}));
    EXPECT_EQ(picker->data["selectionLimit"], 0);
    EXPECT_EQ(picker->data["representation"], "current");
    // A result without an identifier and an unknown one are passed over.
    auto answered = f.shell.command(
        {{"cmd", "photoPicker"}, {"results", {*image, nullptr, *video, "no-such-asset", *live}}});
    ASSERT_EQ(answered["ok"], true);

    ASSERT_TRUE(f.waitForFiles(4));
    auto files = f.summary();
    ASSERT_EQ(files.size(), 4u) << files.dump();
    std::map<std::string, JsonValue> byName;
    for (const auto& file : files) {
        EXPECT_TRUE(file["ended"].get<bool>());
        EXPECT_TRUE(file["inOrder"].get<bool>()) << file.dump();
        EXPECT_FALSE(file["broken"].get<bool>());
        byName[file["name"]] = file;
    }
    ASSERT_TRUE(byName.count("big01.png")) << files.dump();
    EXPECT_EQ(byName["big01.png"]["mime"], "image/png");
    EXPECT_EQ(byName["big01.png"]["sha"], digestOf(big[0]));
    EXPECT_GT(byName["big01.png"]["total"].get<int>(), 1);
    // The web view decodes no HEIC: the still arrives as a JPEG rendition under the same base
    // name, written beside the export.
    ASSERT_TRUE(byName.count("IMG_0042.jpg")) << files.dump();
    EXPECT_FALSE(byName.count("IMG_0042.heic")) << files.dump();
    EXPECT_EQ(byName["IMG_0042.jpg"]["mime"], "image/jpeg");
    EXPECT_EQ(byName["IMG_0042.jpg"]["sha"],
              digestOf(privateTemporary(f.home) / "lumo-live" / "IMG_0042.heic.jpg"));
    ASSERT_TRUE(byName.count("IMG_0042.mov")) << files.dump();
    EXPECT_EQ(byName["IMG_0042.mov"]["mime"], "video/quicktime");
    EXPECT_EQ(byName["IMG_0042.mov"]["sha"], digestOf(clip));
    // The plain video is named after the time of the pick.
    std::string videoName;
    for (auto& [name, file] : byName) {
        if (name.rfind("IMG_", 0) == 0 && name.rfind("IMG_0042.", 0) != 0) {
            videoName = name;
        }
    }
    ASSERT_FALSE(videoName.empty()) << files.dump();
    EXPECT_TRUE(videoName.size() > 8 && videoName.substr(videoName.size() - 4) == ".mov");
    EXPECT_EQ(byName[videoName]["sha"], digestOf(movie));
    EXPECT_EQ(byName[videoName]["mime"], "video/quicktime");

    // The exports stay in the shared folder.
    auto folder = privateTemporary(f.home) / "lumo-live";
    EXPECT_EQ(digestOf(folder / "IMG_0042.heic"), digestOf(still));
    EXPECT_EQ(digestOf(folder / "big01.png"), digestOf(big[0]));
    EXPECT_TRUE(f.shell.events("alert").empty());

    // Picking the same photo again never overwrites the earlier export.
    ASSERT_TRUE(f.shell.post({{"op", "pickPhotos"}}));
    ASSERT_TRUE(f.shell.waitForEvent("photoPicker"));
    ASSERT_EQ(f.shell.command({{"cmd", "photoPicker"}, {"results", {*image}}})["ok"], true);
    ASSERT_TRUE(f.waitForFiles(5));
    auto again = f.summary();
    ASSERT_EQ(again.size(), 5u);
    EXPECT_EQ(again[4]["name"], "big01.png");
    EXPECT_EQ(again[4]["sha"], digestOf(big[0]));
    int copies = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().rfind("big01", 0) == 0) {
            ++copies;
        }
    }
    EXPECT_EQ(copies, 2);
}

TEST(PhotoImportE2E, CancellingOrPickingNothingReadable) {
    Fixture f;
    ASSERT_TRUE(f.start()) << f.shell.stderrText();

    // Cancelled: nothing arrives and nothing is shown.
    ASSERT_TRUE(f.shell.post({{"op", "pickPhotos"}}));
    ASSERT_TRUE(f.shell.waitForEvent("photoPicker"));
    EXPECT_EQ(f.shell.command({{"cmd", "documentPicker"}, {"files", JsonValue::array()}})["ok"],
              false); // not the picker on screen
    ASSERT_EQ(f.shell.command({{"cmd", "photoPicker"}, {"results", JsonValue::array()}})["ok"],
              true);
    f.shell.eval("1");
    EXPECT_EQ(f.shell.state()["presenting"], false);

    // Dismissed the same way.
    ASSERT_TRUE(f.shell.post({{"op", "pickPhotos"}}));
    ASSERT_TRUE(f.shell.waitForEvent("photoPicker"));
    ASSERT_TRUE(f.shell.dismiss());
    f.shell.eval("1");
    EXPECT_EQ(f.shell.eval("window.__files.length").value, JsonValue(0));
    EXPECT_TRUE(f.shell.events("alert").empty());

    // Picked, but nothing readable (assets the library does not know): the notice.
    ASSERT_TRUE(f.shell.post({{"op", "pickPhotos"}}));
    ASSERT_TRUE(f.shell.waitForEvent("photoPicker"));
    ASSERT_EQ(f.shell.command({{"cmd", "photoPicker"}, {"results", {nullptr, "unknown"}}})["ok"],
              true);
    auto alert = f.shell.waitForEvent("alert");
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->data["title"], "没有读到可用的照片");
    EXPECT_EQ(alert->data["message"], "这张照片可能只在 iCloud 上，先下载到本机再试。");
    ASSERT_EQ(alert->data["actions"].size(), 1u);
    EXPECT_EQ(alert->data["actions"][0]["title"], "好");
    EXPECT_TRUE(f.shell.answerAlert("好"));
    EXPECT_EQ(f.shell.eval("window.__files.length").value, JsonValue(0));
}

TEST(PhotoImportE2E, RefusedAccessFallsBackToTheDocumentPicker) {
    auto work = test::makeTempDir("outside");
    Fixture f;
    ASSERT_TRUE(f.start(true)) << f.shell.stderrText();

    auto pictures = test::makeImages(work, 1, "from-disk", "640x480");
    ASSERT_EQ(pictures.size(), 1u);
    // A clip of several pieces under a name that needs quoting.
    fs::path odd = work / "say \"cheese\".MP4";
    ASSERT_EQ(
        test::runCommand({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                          "testsrc2=size=640x480:rate=25:duration=1", "-pix_fmt", "yuv420p", "-c:v",
                          "libx264", "-b:v", "4M", "-f", "mp4", odd.string()})
            .exitCode,
        0);
    const auto pieces = (4 * ((fs::file_size(odd) + 2) / 3) + 179999) / 180000;
    ASSERT_GE(pieces, 2u);

    // Cancelled first: nothing.
    ASSERT_TRUE(f.shell.post({{"op", "pickPhotos"}}));
    auto picker = f.shell.waitForEvent("documentPicker");
    ASSERT_TRUE(picker) << f.shell.stderrText();
    EXPECT_EQ(picker->data["contentTypes"], JsonValue({"image", "movie", "data"}));
    EXPECT_EQ(picker->data["multiple"], true);
    EXPECT_TRUE(f.shell.events("photoPicker").empty());
    ASSERT_TRUE(f.shell.dismiss());
    f.shell.eval("1");

    ASSERT_TRUE(f.shell.post({{"op", "pickPhotos"}}));
    ASSERT_TRUE(f.shell.waitForEvent("documentPicker"));
    ASSERT_EQ(f.shell.command({{"cmd", "documentPicker"},
                               {"files", {pictures[0].string(), odd.string()}}})["ok"],
              true);
    ASSERT_TRUE(f.waitForFiles(2));
    auto files = f.summary();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]["name"], "from-disk01.png");
    EXPECT_EQ(files[0]["mime"], "image/png");
    EXPECT_EQ(files[0]["sha"], digestOf(pictures[0]));
    EXPECT_EQ(files[1]["name"], "say \"cheese\".MP4");
    EXPECT_EQ(files[1]["mime"], "video/mp4");
    EXPECT_EQ(files[1]["sha"], digestOf(odd));
    EXPECT_EQ(files[1]["total"], pieces);
    // Copies, not the originals: the inbox holds them; the originals are untouched.
    int copies = 0;
    for (const auto& entry :
         fs::recursive_directory_iterator(privateTemporary(f.home) / "lumo-inbox")) {
        copies += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(copies, 2);
    EXPECT_TRUE(fs::exists(odd));
    // The library was never offered.
    EXPECT_TRUE(f.shell.events("photoPicker").empty());
}

TEST(PhotoImportE2E, ExportingPickedFilesShowsProgressUntilTheyAreDone) {
    auto work = test::makeTempDir("fixtures");
    Fixture f;
    ASSERT_TRUE(f.start()) << f.shell.stderrText();
    auto images = test::makeImages(work, 3, "pic", "640x480");
    ASSERT_EQ(images.size(), 3u);
    auto opened = PhotoCatalog::open(f.library());
    ASSERT_TRUE(opened) << opened.error();
    auto catalog = std::move(opened).value();
    std::vector<std::string> ids;
    for (const auto& image : images) {
        auto added = catalog->addFile(PhotoMediaType::image, image);
        ASSERT_TRUE(added.ok()) << added.error();
        ids.push_back(*added);
    }
    catalog.reset();

    ASSERT_TRUE(f.shell.post({{"op", "pickPhotos"}}));
    ASSERT_TRUE(f.shell.waitForEvent("photoPicker"));
    ASSERT_EQ(f.shell.command({{"cmd", "photoPicker"}, {"results", ids}})["ok"], true);
    auto end = f.shell.waitForEvent(
        "progressEnd", [](const JsonValue& e) { return e["work"] == "import"; }, 30s);
    ASSERT_TRUE(end) << f.shell.stderrText();
    std::vector<std::size_t> done;
    for (const auto& e : f.shell.events("progress")) {
        EXPECT_EQ(e.data["work"], "import");
        EXPECT_EQ(e.data["total"], 3);
        EXPECT_EQ(e.data["shown"], true);
        done.push_back(e.data["done"].get<std::size_t>());
    }
    ASSERT_FALSE(done.empty());
    EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
    EXPECT_EQ(done.back(), 3u);
    // The page gets the files as without the progress bar.
    ASSERT_TRUE(f.waitForFiles(3));
    auto summary = f.summary();
    ASSERT_EQ(summary.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(summary[i]["inOrder"].get<bool>());
        EXPECT_FALSE(summary[i]["broken"].get<bool>());
    }
}

// A fresh home whose pictures folder holds the person's photos: the library offers them at once,
// without a question, a Live Photo as one asset although its halves have other names in other
// folders; "Open files…" reaches anything else on disk.
TEST(PhotoImportE2E, TheFreshPicturesFolderIsTheLibraryAndOpenFilesReachesTheRest) {
    auto work = test::makeTempDir("fixtures");
    Fixture f;
    const fs::path pictures = f.home / "Pictures";
    fs::create_directories(pictures / "2023" / "Trip");
    fs::create_directories(pictures / "Phone" / "Stills");
    fs::create_directories(pictures / "Phone" / "Clips");
    auto images = test::makeImages(work, 2, "own", "640x480");
    ASSERT_EQ(images.size(), 2u);
    fs::copy_file(images[0], pictures / "2023" / "Trip" / "beach.png");
    fs::copy_file(images[1], pictures / "cat.png");
    auto movie = test::makeMovie(work, "walk.mov");
    fs::copy_file(movie, pictures / "walk.mov");
    const std::string id = "7E1B3C5D-9F2A-4B6C-8D0E-1F3A5B7C9D2E";
    auto still = test::makeStillWithIdentifier(work, "IMG_0042.HEIC", id);
    auto clip = test::makeLiveMovie(work, "Clip.MOV", id);
    ASSERT_FALSE(still.empty());
    ASSERT_FALSE(clip.empty());
    fs::copy_file(still, pictures / "Phone" / "Stills" / "IMG_0042.HEIC");
    fs::copy_file(clip, pictures / "Phone" / "Clips" / "Movie 0007.MOV");
    ASSERT_TRUE(f.start()) << f.shell.stderrText();

    // The library as the index found it.
    auto assets = f.shell.command({{"cmd", "photoLibrary"}})["assets"];
    ASSERT_EQ(assets.size(), 4u) << assets.dump();
    int live = 0;
    for (const auto& asset : assets) {
        if (asset["mediaSubtypes"].get<int>() & 8) {
            ++live;
            ASSERT_EQ(asset["resources"].size(), 2u);
            EXPECT_EQ(asset["resources"][0]["file"],
                      (pictures / "Phone" / "Stills" / "IMG_0042.HEIC").string());
            EXPECT_EQ(asset["resources"][1]["file"],
                      (pictures / "Phone" / "Clips" / "Movie 0007.MOV").string());
        }
        if (asset["mediaType"] == 2) {
            EXPECT_GT(asset["durationMs"].get<int>(), 0);
        }
    }
    EXPECT_EQ(live, 1);

    // Open: the picker at once, offering them all, Live marked; nothing asked.
    ASSERT_TRUE(f.shell.post({{"op", "pickPhotos"}}));
    auto picker = f.shell.waitForEvent("photoPicker");
    ASSERT_TRUE(picker) << f.shell.stderrText();
    EXPECT_TRUE(f.shell.events("alert").empty());
    EXPECT_EQ(picker->data["openFiles"], true);
    const auto& offered = picker->data["assets"];
    ASSERT_EQ(offered.size(), 4u);
    std::string liveId;
    for (const auto& asset : offered) {
        if (asset["live"] == true) {
            liveId = asset["localIdentifier"];
        }
    }
    ASSERT_FALSE(liveId.empty());
    ASSERT_EQ(f.shell.command({{"cmd", "photoPicker"}, {"results", {liveId}}})["ok"], true);
    ASSERT_TRUE(f.waitForFiles(2));
    auto files = f.summary();
    std::set<std::string> names;
    for (const auto& file : files) {
        names.insert(file["name"]);
    }
    // The still as the page can show it, the clip under the still's name, so that they pair.
    EXPECT_EQ(names, (std::set<std::string>{"IMG_0042.jpg", "IMG_0042.mov"}));

    // "Open files…": the file chooser, and what is chosen arrives the same way.
    ASSERT_TRUE(f.shell.post({{"op", "pickPhotos"}}));
    ASSERT_TRUE(f.shell.waitForEvent("photoPicker"));
    ASSERT_EQ(f.shell.command({{"cmd", "photoPicker"}, {"results", {{"openFiles", true}}}})["ok"],
              true);
    auto chooser = f.shell.waitForEvent("documentPicker");
    ASSERT_TRUE(chooser) << f.shell.stderrText();
    auto outside = test::makeImages(work, 1, "outside", "320x240");
    ASSERT_EQ(f.shell.command({{"cmd", "documentPicker"}, {"files", {outside[0].string()}}})["ok"],
              true);
    ASSERT_TRUE(f.waitForFiles(3));
    files = f.summary();
    EXPECT_EQ(files[2]["name"], "outside01.png");
    EXPECT_EQ(files[2]["sha"], digestOf(outside[0]));
}

// Files given on the command line get the preparation picked ones get: a HEIC arrives as the
// JPEG the page can show, a Live Photo's halves under one name; a file that cannot be opened is
// named in an alert and never reaches the page.
TEST(PhotoImportE2E, FilesOnTheCommandLineArePreparedAndWhatCannotBeOpenedIsNamed) {
    auto work = test::makeTempDir("outside");
    const std::string id = "2C4E6A8B-1D3F-4A5C-9E7B-0D2F4A6C8E1B";
    auto still = test::makeStillWithIdentifier(work, "photo.heic", id);
    auto clip = test::makeLiveMovie(work, "motion.mov", id);
    ASSERT_FALSE(still.empty());
    ASSERT_TRUE(Files::writeAtomically(work / "damaged.jpg",
                                       std::string("\xFF\xD8\xFF", 3) + std::string(500, 'x')));
    Fixture f;
    ASSERT_TRUE(f.start(false, {still.string(), (work / "damaged.jpg").string(), clip.string()}))
        << f.shell.stderrText();
    auto alert = f.shell.waitForEvent("alert", {}, 60s);
    ASSERT_TRUE(alert) << f.shell.stderrText();
    EXPECT_EQ(alert->data["title"], "无法打开");
    EXPECT_NE(alert->data["message"].get<std::string>().find("“damaged.jpg”"), std::string::npos)
        << alert->data.dump();
    ASSERT_TRUE(f.waitForFiles(2)) << f.shell.stderrText();
    auto files = f.summary();
    ASSERT_EQ(files.size(), 2u) << files.dump();
    EXPECT_EQ(files[0]["name"], "photo.jpg");
    EXPECT_EQ(files[0]["mime"], "image/jpeg");
    EXPECT_EQ(files[1]["name"], "photo.mov");
    EXPECT_EQ(files[1]["sha"], digestOf(clip));
    // The rendition is a JPEG of the still's size, as an independent reader sees it.
    auto rendition = f.shell.callAsync(R"(
        const f = window.__files[0];
        const img = new Image();
        img.src = 'data:image/jpeg;base64,' + f.chunks.join('');
        await img.decode();
        return [img.naturalWidth, img.naturalHeight];)");
    ASSERT_TRUE(rendition.ok()) << rendition.error.value_or("");
    EXPECT_EQ(*rendition.value, JsonValue({320, 240}));
    EXPECT_TRUE(f.shell.answerAlert("好"));
}

} // namespace
} // namespace lumo
