// The index of the person's folders: what it finds, what it pairs, and how it follows renames,
// deletions and files that change.
#include "PhotoFixtures.h"
#include "TestSupport.h"

#include "photos/PhotoCatalog.h"
#include "photos/PhotoFacts.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <map>
#include <set>

namespace lumo {
namespace {
namespace fs = std::filesystem;

// Shared by the still and movie halves made below; an equal identifier is what lets the index pair
// two files whose names have nothing in common.
const std::string liveId = "5A0C3B1E-7F2D-4C86-9E41-B3D8A6F0C217";

// A JPEG whose EXIF says when it was taken.
fs::path jpegTaken(const fs::path& dir, const std::string& name, const std::string& when,
                   const std::string& offset = "") {
    fs::create_directories(dir);
    fs::path out = dir / name;
    auto made = test::runCommand({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                                  "-i", "testsrc2=size=96x64", "-frames:v", "1", out.string()});
    EXPECT_EQ(made.exitCode, 0) << made.err;
    // Without -overwrite_original exiftool would leave the untagged file beside the new one as
    // name_original, one more file in a folder whose files the tests count.
    std::vector<std::string> tag = {"exiftool", "-q", "-overwrite_original",
                                    "-DateTimeOriginal=" + when};
    // With no offset given the tag is left out altogether, so the file states a capture time
    // without saying in which zone.
    if (!offset.empty()) {
        tag.push_back("-OffsetTimeOriginal=" + offset);
    }
    tag.push_back(out.string());
    auto tagged = test::runCommand(tag);
    EXPECT_EQ(tagged.exitCode, 0) << tagged.err;
    return out;
}

// A movie of the given length whose header says when it was made.
fs::path movieMade(const fs::path& dir, const std::string& name, const std::string& when,
                   double seconds) {
    fs::create_directories(dir);
    fs::path out = dir / name;
    // The length sets the frame count: 2.0 seconds at 10 frames a second make 20 frames.
    // creation_time ends up in the movie header, and the Z in the callers' times makes it UTC.
    auto made = test::runCommand(
        {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
         "testsrc2=size=64x48:rate=10:duration=" + std::to_string(seconds), "-pix_fmt", "yuv420p",
         "-c:v", "libx264", "-metadata", "creation_time=" + when, out.string()});
    EXPECT_EQ(made.exitCode, 0) << made.err;
    return out;
}

// Turns a wall clock time at the given offset into Unix milliseconds, in whole seconds: 2019-03-04
// 05:06:07 at +02:00 is the moment 03:06:07 UTC. The date must exist and the offset must parse,
// because the GLib results are used unchecked.
std::int64_t utcMs(int y, int mo, int d, int h, int mi, int s, const char* offset = "Z") {
    GTimeZone* tz = g_time_zone_new_identifier(offset);
    GDateTime* t = g_date_time_new(tz, y, mo, d, h, mi, s);
    std::int64_t ms = g_date_time_to_unix(t) * 1000;
    g_date_time_unref(t);
    g_time_zone_unref(tz);
    return ms;
}

// The assets, each as the file names of its resources, newest first.
std::vector<std::vector<std::string>> shape(PhotoCatalog& catalog) {
    std::vector<std::vector<std::string>> out;
    for (const auto& entry : catalog.entries()) {
        std::vector<std::string> names;
        for (const auto& r : entry.resources) {
            names.push_back(r.file.filename().string());
        }
        out.push_back(names);
    }
    return out;
}

// Finds the first entry with a resource of exactly this file name, or null if there is none. The
// pointer leads into the vector passed in, so that vector has to outlive it; the tests therefore
// keep entries() in a local and never pass the temporary.
const PhotoAssetEntry* holding(const std::vector<PhotoAssetEntry>& entries,
                               const std::string& name) {
    for (const auto& e : entries) {
        for (const auto& r : e.resources) {
            if (r.file.filename() == name) {
                return &e;
            }
        }
    }
    return nullptr;
}

// Gives each test an empty library of its own with an open catalog. A failed open ends SetUp with
// a fatal failure, and GoogleTest then skips the test body, so the tests can use catalog without
// checking it.
class PhotoIndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        location = test::freshLocation();
        pictures = location.pictures;
        work = test::makeTempDir("work");
        auto opened = PhotoCatalog::open(location);
        ASSERT_TRUE(opened) << opened.error();
        catalog = std::move(opened).value();
    }

    // A Live Photo whose halves have different names and lie in different folders.
    void splitLivePhoto() {
        // The halves are made in work, outside the indexed folder, and only finished copies go
        // into pictures. Otherwise the intermediate files of the makers would be indexed as well.
        auto still = test::makeStillWithIdentifier(work, "IMG_0042.HEIC", liveId);
        ASSERT_FALSE(still.empty());
        auto movie = test::makeMovieWithIdentifier(work, "clip.mov", liveId);
        ASSERT_FALSE(movie.empty());
        fs::create_directories(pictures / "Phone" / "stills");
        fs::create_directories(pictures / "Phone" / "clips");
        fs::copy_file(still, pictures / "Phone" / "stills" / "IMG_0042.HEIC");
        fs::copy_file(movie, pictures / "Phone" / "clips" / "Movie 7.MOV");
    }

    // Kept for the whole test so that the same library can be opened a second time.
    PhotoCatalog::Location location;
    fs::path pictures, work;
    std::unique_ptr<PhotoCatalog> catalog;
};

// Goes through a first full look, a second one on unchanged folders and a third after reopening.
// Each file is made for one rule, so the counts below depend on the exact set of files.
TEST_F(PhotoIndexTest, FindsStillsMoviesAndLivePhotosNewestFirstAndReadsOnlyWhatChanged) {
    jpegTaken(pictures / "2019", "old.jpg", "2019:03:04 05:06:07", "+02:00");
    jpegTaken(pictures / "2023" / "trip", "new.jpg", "2023:08:09 10:11:12", "-05:00");
    movieMade(pictures, "walk.mp4", "2021-06-07T08:09:10Z", 2.0);
    splitLivePhoto();
    // One base name, no identifier: two assets.
    jpegTaken(pictures, "pair.jpg", "2018:01:01 00:00:00", "+00:00");
    // One second later than pair.jpg, which fixes the order of the two: pair.mov comes first in a
    // list that runs from newest to oldest.
    movieMade(pictures, "pair.mov", "2018-01-01T00:00:01Z", 1.0);
    // Neither hidden nor unknown files count.
    jpegTaken(pictures / ".cache", "hidden.jpg", "2022:01:01 00:00:00");
    jpegTaken(pictures, ".hidden.jpg", "2022:01:01 00:00:00");
    std::ofstream(pictures / "notes.txt") << "not a photo";
    std::ofstream(pictures / "broken.jpg") << "not a photo either";

    auto report = catalog->indexAll();
    // The eight are old.jpg, new.jpg, walk.mp4, the two Live Photo halves, pair.jpg, pair.mov and
    // broken.jpg. The two hidden images and notes.txt are left out by name; broken.jpg has a
    // fitting name and is therefore counted and read.
    EXPECT_EQ(report.seen, 8u);
    EXPECT_EQ(report.read, 8u);
    auto entries = catalog->entries();
    using Names = std::vector<std::string>;
    std::vector<Names> expected = {
        {"new.jpg"}, {"walk.mp4"}, {"old.jpg"}, {"pair.mov"}, {"pair.jpg"}};
    // The Live Photo has no capture time of its own: its files' times put it first (just made).
    auto got = shape(*catalog);
    // Eight files make six assets: the Live Photo takes two files for one asset, and broken.jpg
    // gives none.
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0], (Names{"IMG_0042.HEIC", "Movie 7.MOV"}));
    EXPECT_EQ(std::vector<Names>(got.begin() + 1, got.end()), expected);

    const auto* live = holding(entries, "IMG_0042.HEIC");
    ASSERT_TRUE(live);
    EXPECT_TRUE(live->asset.isLivePhoto());
    EXPECT_EQ(live->resources[0].type, PhotoResourceType::photo);
    EXPECT_EQ(live->resources[1].type, PhotoResourceType::pairedVideo);
    EXPECT_EQ(live->resources[1].file, pictures / "Phone" / "clips" / "Movie 7.MOV");
    const auto* walk = holding(entries, "walk.mp4");
    ASSERT_TRUE(walk);
    EXPECT_EQ(walk->asset.mediaType, PhotoMediaType::video);
    // The length is compared with some room, as the duration a container states need not match the
    // requested one to the millisecond.
    EXPECT_NEAR(double(walk->asset.durationMs), 2000, 150);
    EXPECT_EQ(walk->asset.creationTime, utcMs(2021, 6, 7, 8, 9, 10));
    // Compares moments, not wall clock times: old.jpg was taken at 03:06:07 UTC, two hours before
    // the time in its tag. An index that ignored the offset would fail here.
    EXPECT_EQ(holding(entries, "old.jpg")->asset.creationTime,
              utcMs(2019, 3, 4, 5, 6, 7, "+02:00"));
    EXPECT_EQ(holding(entries, "new.jpg")->asset.creationTime,
              utcMs(2023, 8, 9, 10, 11, 12, "-05:00"));
    EXPECT_FALSE(holding(entries, "pair.jpg")->asset.isLivePhoto());
    EXPECT_FALSE(holding(entries, "broken.jpg"));

    // A start on an unchanged folder reads nothing and keeps every asset as it was.
    auto again = catalog->indexAll();
    EXPECT_EQ(again.seen, 8u);
    // Zero includes broken.jpg: a file that gave no asset has to be remembered too, or every start
    // would read it again.
    EXPECT_EQ(again.read, 0u);
    EXPECT_FALSE(again.changed());
    auto same = catalog->entries();
    ASSERT_EQ(same.size(), entries.size());
    for (std::size_t i = 0; i < same.size(); ++i) {
        EXPECT_EQ(same[i].asset.localIdentifier, entries[i].asset.localIdentifier);
    }
    // Reopened (another run), the same.
    catalog.reset();
    // The old catalog is reset first because an assignment alone would destroy it only after the
    // second one had been opened on the same database. Nothing read now means that what the index
    // knows about files comes from the database and not from memory.
    catalog = std::move(PhotoCatalog::open(location)).value();
    EXPECT_EQ(catalog->indexAll().read, 0u);
}

// Moves one plain photo and one half of a Live Photo between two looks. Both must keep their
// identifiers, since anything that refers to an asset by identifier would lose it if a move
// counted as a removal and an addition.
TEST_F(PhotoIndexTest, ARenamedOrMovedFileKeepsItsAssetWithoutBeingRead) {
    splitLivePhoto();
    jpegTaken(pictures, "a.jpg", "2020:01:01 12:00:00");
    catalog->indexAll();
    auto before = catalog->entries();
    ASSERT_EQ(before.size(), 2u);
    const std::string liveAsset = holding(before, "IMG_0042.HEIC")->asset.localIdentifier;
    const std::string plainAsset = holding(before, "a.jpg")->asset.localIdentifier;

    fs::create_directories(pictures / "Sorted");
    // Folder and name change together, so neither can serve to recognize the file. A rename within
    // one file system leaves inode, size and modification time as they were.
    fs::rename(pictures / "a.jpg", pictures / "Sorted" / "renamed.jpg");
    fs::rename(pictures / "Phone" / "clips" / "Movie 7.MOV", pictures / "Phone" / "Clip.MOV");
    auto report = catalog->indexAll();
    EXPECT_EQ(report.renamed, 2u);
    EXPECT_EQ(report.read, 0u);
    EXPECT_EQ(report.removed, 0u);
    auto after = catalog->entries();
    ASSERT_EQ(after.size(), 2u);
    const auto* moved = holding(after, "renamed.jpg");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->asset.localIdentifier, plainAsset);
    // For an indexed file the original name follows the name on disk; the old a.jpg is not kept.
    EXPECT_EQ(moved->resources[0].originalFilename, "renamed.jpg");
    EXPECT_EQ(moved->resources[0].file, pictures / "Sorted" / "renamed.jpg");
    const auto* live = holding(after, "Clip.MOV");
    ASSERT_TRUE(live);
    EXPECT_EQ(live->asset.localIdentifier, liveAsset);
    EXPECT_TRUE(live->asset.isLivePhoto());
}

// Removes files in two steps and checks that an asset lives exactly as long as one of its files is
// left.
TEST_F(PhotoIndexTest, DeletedFilesLeaveTheLibraryAndALiveHalfStandsAlone) {
    splitLivePhoto();
    jpegTaken(pictures, "a.jpg", "2020:01:01 12:00:00");
    catalog->indexAll();
    ASSERT_EQ(catalog->entries().size(), 2u);

    fs::remove(pictures / "a.jpg");
    fs::remove(pictures / "Phone" / "clips" / "Movie 7.MOV");
    auto report = catalog->indexAll();
    // Counts files, not assets: two files are gone, but only the asset of a.jpg goes with them.
    // The Live Photo loses its movie and stays on as a still.
    EXPECT_EQ(report.removed, 2u);
    auto after = catalog->entries();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].resources.size(), 1u);
    EXPECT_EQ(after[0].resources[0].file.filename(), "IMG_0042.HEIC");
    EXPECT_FALSE(after[0].asset.isLivePhoto());

    // A whole folder going takes its files along.
    fs::remove_all(pictures / "Phone");
    // Only the HEIC was left under Phone, so one removal empties the library.
    EXPECT_EQ(catalog->indexAll().removed, 1u);
    EXPECT_TRUE(catalog->entries().empty());
}

// Whoever watches the folders is told of each level before it is listed, so that nothing that
// changes once a folder is listed goes unseen: a photo that arrives at that moment is found.
TEST_F(PhotoIndexTest, EachLevelOfFoldersIsToldBeforeItIsListed) {
    fs::create_directories(pictures / "Trip" / "Day 1");
    fs::create_directories(pictures / "Home");
    auto images = test::makeImages(work, 2, "arrives");
    // Gives paths relative to the folder above pictures, so the expected levels read as "Pictures"
    // or "Pictures/Trip" and not as long temporary paths.
    const auto in = [&](const fs::path& f) {
        return f.lexically_relative(pictures.parent_path()).string();
    };
    // One set for each call. The order of calls is checked, while the order of folders within a
    // level is left open.
    std::vector<std::set<std::string>> levels;
    auto entering = [&](const std::vector<fs::path>& folders) {
        std::set<std::string> level;
        for (const auto& f : folders) {
            level.insert(in(f));
            if (f.filename() == "Day 1") {
                // The photo is put there from inside the callback, after the walk has found Day 1
                // and before it lists it. Were the folder listed first, seen would be 0. A second
                // call for Day 1 would throw, as this copy does not overwrite.
                fs::copy_file(images[0], f / "arrived.png");
            }
        }
        levels.push_back(level);
    };
    auto report = catalog->indexAll({}, entering);
    EXPECT_EQ(report.seen, 1u);
    ASSERT_EQ(shape(*catalog).size(), 1u);
    EXPECT_EQ(shape(*catalog)[0], std::vector<std::string>{"arrived.png"});
    // The walk goes level by level, not branch by branch: Trip, Home and the library folder are
    // told together before Day 1, which lies below Trip. The library folder is there although this
    // test does not create it.
    const std::vector<std::set<std::string>> expected = {
        {in(pictures)},
        {in(pictures / "Trip"), in(pictures / "Home"), in(location.folder)},
        {in(pictures / "Trip" / "Day 1")}};
    EXPECT_EQ(levels, expected);

    // A narrower look tells only what it walks.
    levels.clear();
    catalog->index({{pictures / "Home", false}}, {}, entering);
    EXPECT_EQ(levels, (std::vector<std::set<std::string>>{{in(pictures / "Home")}}));
}

// Looks at one folder at a time, so that the second half has to find a partner that is not part of
// the current look.
TEST_F(PhotoIndexTest, APairSplitOverTwoFoldersMeetsWhicheverHalfComesFirst) {
    auto still = test::makeStillWithIdentifier(work, "IMG_1.HEIC", liveId);
    auto movie = test::makeMovieWithIdentifier(work, "m.mov", liveId);
    ASSERT_FALSE(still.empty());
    ASSERT_FALSE(movie.empty());
    fs::create_directories(pictures / "A");
    fs::create_directories(pictures / "B");
    fs::copy_file(still, pictures / "A" / "IMG_1.HEIC");
    // Only the still's folder is looked at: a still alone.
    catalog->index({{pictures / "A", false}});
    auto first = catalog->entries();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_FALSE(first[0].asset.isLivePhoto());

    // The movie turns up in the other folder: the two become one Live Photo.
    fs::copy_file(movie, pictures / "B" / "VID_9.mov");
    auto report = catalog->index({{pictures / "B", false}});
    // Only the movie is read. The identifier of the still must therefore come from what the
    // catalog stored when it looked at folder A.
    EXPECT_EQ(report.read, 1u);
    auto paired = catalog->entries();
    ASSERT_EQ(paired.size(), 1u);
    EXPECT_TRUE(paired[0].asset.isLivePhoto());
    ASSERT_EQ(paired[0].resources.size(), 2u);
    EXPECT_EQ(paired[0].resources[1].file, pictures / "B" / "VID_9.mov");
    // A still has no length, so a value above zero shows that the joined asset took over the
    // duration of its movie.
    EXPECT_GT(paired[0].asset.durationMs, 0);

    // A second copy of the movie finds its still taken and stands alone.
    fs::copy_file(movie, pictures / "B" / "VID_9 copy.mov");
    // The copy carries the same identifier as VID_9.mov. The existing pair must stay as it is,
    // neither growing to three files nor swapping its movie for the copy.
    catalog->index({{pictures / "B", false}});
    auto shapes = shape(*catalog);
    ASSERT_EQ(shapes.size(), 2u);
    EXPECT_EQ(std::count(shapes.begin(), shapes.end(),
                         std::vector<std::string>{"IMG_1.HEIC", "VID_9.mov"}),
              1);
}

// Covers two kinds of change: new content under the same path, and a still that is replaced by one
// belonging to a movie already indexed.
TEST_F(PhotoIndexTest, AFileThatChangesUnderTheIndexIsReadAgain) {
    fs::path a = jpegTaken(pictures, "a.jpg", "2020:01:01 12:00:00", "+00:00");
    catalog->indexAll();
    // Uses at() so that an empty index throws and fails the test here instead of reading past the
    // end.
    ASSERT_EQ(catalog->entries().at(0).asset.creationTime, utcMs(2020, 1, 1, 12, 0, 0));

    // Rewritten in place with another capture time (and so another size or time).
    fs::path other = jpegTaken(work, "other.jpg", "2001:02:03 04:05:06", "+00:00");
    fs::copy_file(other, a, fs::copy_options::overwrite_existing);
    auto report = catalog->indexAll();
    EXPECT_EQ(report.read, 1u);
    auto entries = catalog->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].asset.creationTime, utcMs(2001, 2, 3, 4, 5, 6));
    // The recorded size has to follow the new content as well, since libraryProblems compares it
    // with the file.
    EXPECT_EQ(entries[0].resources[0].size, fs::file_size(a));

    // A still that gains the identifier of a movie that is there becomes its Live Photo.
    auto movie = test::makeMovieWithIdentifier(work, "m.mov", liveId);
    fs::copy_file(movie, pictures / "m.mov");
    catalog->indexAll();
    ASSERT_EQ(catalog->entries().size(), 2u);
    auto still = test::makeStillWithIdentifier(work, "s.HEIC", liveId);
    fs::remove(a);
    // The JPEG and the movie were two separate assets. The JPEG goes, the HEIC comes under another
    // extension, and because its identifier matches that of m.mov the result is a single asset.
    fs::copy_file(still, pictures / "a.HEIC");
    catalog->indexAll();
    auto live = catalog->entries();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_TRUE(live[0].asset.isLivePhoto());
}

// Files reach the library folder in three ways here: copied in by addFile and addAsset, or placed
// there directly and registered later. In each case the index and the library must agree on one
// asset for a file.
TEST_F(PhotoIndexTest, WhatTheLibraryAddsIsIndexedOnceAndKeepsItsOwnAssets) {
    auto images = test::makeImages(work, 1, "saved");
    auto added = catalog->addFile(PhotoMediaType::image, images[0]);
    ASSERT_TRUE(added) << added.error();
    auto still = test::makeStillWithIdentifier(work, "IMG_5.HEIC", liveId);
    // Comes from the Live Photo writer and not from ffmpeg, so this movie also has the
    // still-image-time track.
    auto movie = test::makeLiveMovie(work, "IMG_5.MOV", liveId);
    auto live = catalog->addAsset(
        {{PhotoResourceType::photo, still, {}}, {PhotoResourceType::pairedVideo, movie, {}}});
    ASSERT_TRUE(live) << live.error();
    auto report = catalog->indexAll();
    // Found under the library folder, already known: nothing to read, nothing new.
    EXPECT_EQ(report.seen, 3u);
    // Three files, one photo and two Live Photo halves, are seen and none is read, so adding them
    // must already have stored what the index needs to know them again.
    EXPECT_EQ(report.read, 0u);
    auto entries = catalog->entries();
    ASSERT_EQ(entries.size(), 2u);

    // A file written into the library folder that the index found first is taken over by the
    // asset registered for it: still one asset.
    fs::copy_file(images[0], location.folder / "Edited.png");
    catalog->indexAll();
    ASSERT_EQ(catalog->entries().size(), 3u);
    auto registered = catalog->addInPlace(PhotoMediaType::image, location.folder / "Edited.png");
    ASSERT_TRUE(registered.ok()) << registered.error();
    EXPECT_EQ(catalog->entries().size(), 3u);
    // The identifier returned must lead to an asset, and with the count still at 3 that asset
    // stands in place of the indexed one and not beside it.
    EXPECT_TRUE(catalog->asset(*registered));
    EXPECT_FALSE(catalog->indexAll().changed());
    EXPECT_EQ(catalog->entries().size(), 3u);

    // A deleted file takes its asset along, wherever it came from.
    fs::remove(location.folder / "saved01.png");
    catalog->indexAll();
    // The identifier from addFile no longer leads anywhere. The Live Photo and Edited.png remain.
    EXPECT_FALSE(catalog->asset(*added));
    EXPECT_EQ(catalog->entries().size(), 2u);
}

// Asking for a folder is not enough to get it indexed: it must lie within one of the indexed
// folders, and addFolder extends that list.
TEST_F(PhotoIndexTest, OnlyIndexedFoldersAreIndexedAndMoreCanBeAdded) {
    fs::path elsewhere = test::makeTempDir("elsewhere");
    jpegTaken(elsewhere / "deep", "far.jpg", "2010:10:10 10:10:10");
    // The folder exists and holds a photo, so seen is 0 only because the folder is not on the
    // list.
    EXPECT_EQ(catalog->index({{elsewhere, true}}).seen, 0u);
    EXPECT_TRUE(catalog->entries().empty());
    // The path exists but names a file, and only folders can be added.
    EXPECT_FALSE(catalog->addFolder(elsewhere / "deep" / "far.jpg").ok());
    ASSERT_TRUE(catalog->addFolder(elsewhere).ok());
    auto roots = catalog->indexedFolders();
    EXPECT_EQ(roots, (std::vector<fs::path>{pictures, elsewhere}));
    // Pictures holds no photos in this test, so the one file read is far.jpg, found one level
    // below the added folder.
    EXPECT_EQ(catalog->indexAll().read, 1u);
    ASSERT_EQ(catalog->entries().size(), 1u);
    // A folder inside one that is indexed adds nothing.
    ASSERT_TRUE(catalog->addFolder(pictures / "Lumo").ok());
    // Lumo lies inside Pictures. The call succeeds, but the list stays at two, which keeps a file
    // from being reached through two roots.
    EXPECT_EQ(catalog->indexedFolders().size(), 2u);
}

// Builds an old database by hand with plain SQLite, opens it with the present catalog and checks
// that identifier, file and original name come through.
TEST_F(PhotoIndexTest, ACatalogOfTheFirstKindKeepsItsAssets) {
    // A catalog as the first version wrote it: resources named relative to the library folder.
    auto older = test::freshLocation();
    // SQLite creates the database file but not the folders above it, so they have to exist before
    // sqlite3_open.
    fs::create_directories(older.folder);
    fs::create_directories(older.database.parent_path());
    auto images = test::makeImages(older.folder, 1, "kept");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(older.database.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE assets(id INTEGER PRIMARY KEY, local_identifier TEXT NOT"
                           " NULL UNIQUE, media_type INTEGER NOT NULL, media_subtypes INTEGER NOT"
                           " NULL, creation_ms INTEGER NOT NULL);"
                           "CREATE TABLE resources(id INTEGER PRIMARY KEY, asset_id INTEGER NOT"
                           " NULL REFERENCES assets(id) ON DELETE CASCADE, type INTEGER NOT NULL,"
                           " original_filename TEXT NOT NULL, file_name TEXT NOT NULL UNIQUE,"
                           " size INTEGER NOT NULL);"
                           "CREATE TABLE pending_files(temp_name TEXT PRIMARY KEY, final_name TEXT"
                           " NOT NULL UNIQUE, inode INTEGER NOT NULL);"
                           "CREATE TABLE authorization(level INTEGER PRIMARY KEY, status INTEGER"
                           " NOT NULL);"
                           "CREATE TABLE limited_selection(local_identifier TEXT PRIMARY KEY);"
                           "INSERT INTO assets VALUES(1, 'OLD/L0/001', 1, 0, 1000);"
                           "PRAGMA user_version=1;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Takes the real size of the image, so the row agrees with the file on disk. The original name
    // Mine.png differs from the stored name kept01.png on purpose, to show if the two get mixed
    // up.
    std::string insert = "INSERT INTO resources VALUES(1, 1, 1, 'Mine.png', 'kept01.png', " +
                         std::to_string(fs::file_size(images[0])) + ")";
    ASSERT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    // Closed before the catalog opens the file, so no second connection is in the way when it
    // changes the tables.
    sqlite3_close(db);

    auto opened = PhotoCatalog::open(older);
    ASSERT_TRUE(opened) << opened.error();
    auto res = (*opened)->resources("OLD/L0/001");
    ASSERT_EQ(res.size(), 1u);
    // The old row held only the name kept01.png; the resource now has the full path, joined with
    // the library folder.
    EXPECT_EQ(res[0].file, older.folder / "kept01.png");
    EXPECT_EQ(res[0].originalFilename, "Mine.png");
    // The index finds the file as the asset's, not as a new one.
    (*opened)->indexAll();
    auto entries = (*opened)->entries();
    ASSERT_EQ(entries.size(), 1u);
    // One asset under its old identifier: had the converted row not matched the file, the index
    // would have added a second one.
    EXPECT_EQ(entries[0].asset.localIdentifier, "OLD/L0/001");
}

// Another kind of still comes with its reader: a file that holds still and movie at once is one
// Live asset of one file, dated by what its reader says.
TEST_F(PhotoIndexTest, AStillKindWithItsOwnReaderJoinsTheIndex) {
    PhotoFacts::addReader([](const fs::path& file) -> std::optional<PhotoFacts::Facts> {
        // Searching from position 0 only makes this a test for the prefix. Other files get no
        // facts from this reader, which matters because it is registered through a static call and
        // the test does not take it back.
        if (file.filename().string().rfind("MOTION_", 0) != 0) {
            return std::nullopt;
        }
        PhotoFacts::Facts facts;
        facts.type = PhotoMediaType::image;
        facts.holdsMotion = true;
        facts.durationMs = 1500;
        facts.captureTime = utcMs(2022, 2, 2, 2, 2, 2);
        return facts;
    });
    // The EXIF date is 2001 while the reader says 2022, so the time checked below shows which of
    // the two was used.
    jpegTaken(pictures, "MOTION_1.jpg", "2001:01:01 00:00:00");
    jpegTaken(pictures, "plain.jpg", "2001:01:01 00:00:00");
    catalog->indexAll();
    auto entries = catalog->entries();
    ASSERT_EQ(entries.size(), 2u);
    const auto* motion = holding(entries, "MOTION_1.jpg");
    ASSERT_TRUE(motion);
    EXPECT_TRUE(motion->asset.isLivePhoto());
    // Live with a single resource: holdsMotion alone makes it so, without a paired video.
    EXPECT_EQ(motion->resources.size(), 1u);
    EXPECT_EQ(motion->asset.durationMs, 1500);
    EXPECT_EQ(motion->asset.creationTime, utcMs(2022, 2, 2, 2, 2, 2));
    // Same EXIF date but no prefix: the reader declines and the file is indexed as an ordinary
    // still.
    EXPECT_FALSE(holding(entries, "plain.jpg")->asset.isLivePhoto());
}

TEST(PhotoFacts, ExifTimesWithAndWithoutOffsetAndFractions) {
    // The offset is subtracted, so 23:59:58 at +08:00 is 15:59:58 UTC. The third argument holds
    // the digits after the decimal point: "25" is a quarter of a second, 250 ms, and not 25 ms.
    EXPECT_EQ(PhotoFacts::exifTime("2020:02:29 23:59:58", "+08:00", "25"),
              utcMs(2020, 2, 29, 15, 59, 58) + 250);
    // A negative offset moves the time forward: 3 hours 30 minutes later is 03:29:58 on March 1,
    // past the leap day. Of "123456" only the whole milliseconds count, 123.
    EXPECT_EQ(PhotoFacts::exifTime("2020:02:29 23:59:58", "-03:30", "123456"),
              utcMs(2020, 3, 1, 3, 29, 58) + 123);
    // Blanks between the colons are how EXIF writes an unknown time, so this gives no value, just
    // like the impossible month 13 and day 40 in the next line.
    EXPECT_FALSE(PhotoFacts::exifTime("    :  :     :  :  ", "", ""));
    EXPECT_FALSE(PhotoFacts::exifTime("2020:13:40 10:00:00", "", ""));
    // Decided by name alone, as no such files exist here. Case does not matter, and something must
    // stand before the dot: ".jpg" is a hidden file without an extension, and "jpg" has no dot at
    // all.
    for (auto [name, yes] : {std::pair{"a.JPG", true},
                             {"b.heic", true},
                             {"c.Mov", true},
                             {"d.txt", false},
                             {".jpg", false},
                             {"jpg", false}}) {
        EXPECT_EQ(PhotoFacts::indexable(name), yes) << name;
    }
}

} // namespace
} // namespace lumo
