/*
 * Makes images, movies and Live Photo halves for the photo tests, and checks a library on disk
 * against its catalog. The makers run ffmpeg or the Live Photo code and report failure as an empty
 * path or an empty vector, so a caller tests the result before using it. They build on each other:
 * the movies with an identifier start from makeMovie, the still from makeImages, and the
 * intermediate files stay in the same dir. The checks read the database over a read-only
 * connection of their own instead of asking the catalog, so a wrong answer from its methods cannot
 * hide a wrong row.
 */
#include "PhotoFixtures.h"

#include "TestSupport.h"
#include "livephoto/LivePhotoMovie.h"
#include "livephoto/StillPreparation.h"
#include "platform/Sha256.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <set>

namespace lumo::test {
namespace fs = std::filesystem;

std::vector<fs::path> makeImages(const fs::path& dir, int count, const std::string& prefix,
                                 const std::string& size) {
    // ffmpeg numbers the frames from 1, which the loop below repeats: prefix "img" and count 2
    // give img01.png and img02.png. The prefix becomes part of ffmpeg's file name pattern, so it
    // must not contain a percent sign.
    auto r = runCommand({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                         "testsrc2=size=" + size + ":rate=25", "-frames:v", std::to_string(count),
                         (dir / (prefix + "%02d.png")).string()});
    std::vector<fs::path> out;
    if (r.exitCode != 0) {
        return out;
    }
    for (int i = 1; i <= count; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "%02d.png", i);
        out.push_back(dir / (prefix + name));
    }
    return out;
}

fs::path makeMovie(const fs::path& dir, const std::string& name) {
    fs::path out = dir / name;
    auto r = runCommand({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                         "testsrc2=size=160x120:rate=30:duration=0.5", "-pix_fmt", "yuv420p",
                         "-c:v", "libx264", out.string()});
    return r.exitCode == 0 ? out : fs::path();
}

fs::path makeMovieWithIdentifier(const fs::path& dir, const std::string& name,
                                 const std::string& id) {
    fs::path plain = makeMovie(dir, "plain-" + name + ".mp4");
    fs::path out = dir / name;
    // The streams are copied, not encoded again. Without use_metadata_tags the mov muxer drops
    // keys it does not know, and the identifier would be lost. If makeMovie failed, the empty
    // input path makes this run fail too.
    auto r =
        runCommand({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", plain.string(), "-c",
                    "copy", "-movflags", "use_metadata_tags", "-metadata",
                    "com.apple.quicktime.content.identifier=" + id, "-f", "mov", out.string()});
    return r.exitCode == 0 ? out : fs::path();
}

fs::path makeLiveMovie(const fs::path& dir, const std::string& name, const std::string& id) {
    fs::path plain = makeMovie(dir, "source-" + name + ".mp4");
    // Stays empty when the writer reports an error and also when the 30 seconds run out, so one
    // check after the loop covers both.
    std::optional<fs::path> written;
    bool done = false;
    LivePhotoMovie::addMetadata(plain, id, [&](Result<fs::path> out) {
        written = out.optional();
        done = true;
    });
    // The result arrives through a callback, so the main loop has to turn until done is set.
    runMainLoopUntil([&] { return done; }, std::chrono::seconds(30));
    if (!written) {
        return {};
    }
    fs::path out = dir / name;
    std::error_code ec;
    fs::copy_file(*written, out, fs::copy_options::overwrite_existing, ec);
    return ec ? fs::path() : out;
}

fs::path makeStillWithIdentifier(const fs::path& dir, const std::string& name,
                                 const std::string& id) {
    auto images = makeImages(dir, 1, "still-" + id.substr(0, 8), "320x240");
    if (images.empty()) {
        return {};
    }
    auto prepared = LivePhotoExport::prepare(images[0], name, id);
    fs::path out = dir / prepared.name;
    std::error_code ec;
    fs::copy_file(prepared.file, out, fs::copy_options::overwrite_existing, ec);
    // Getting the source image back means that no new still was written, which counts as a failure
    // just like a failed copy.
    return ec || prepared.file == images[0] ? fs::path() : out;
}

namespace {
// Holds a read-only connection for one check and waits up to 10 seconds on a lock held by the
// catalog. Statements must be finalized before it goes out of scope, since sqlite3_close refuses
// to close a connection that still has some.
struct Db {
    sqlite3* db = nullptr;
    explicit Db(const fs::path& p) {
        sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_busy_timeout(db, 10000);
    }
    ~Db() { sqlite3_close(db); }
};
} // namespace

int assetCount(const PhotoCatalog::Location& location) {
    Db d(location.database);
    sqlite3_stmt* s = nullptr;
    // -1 stands for a failed query, so it cannot be mistaken for an empty library, which gives 0.
    int n = -1;
    if (sqlite3_prepare_v2(d.db, "SELECT count(*) FROM assets", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
        n = sqlite3_column_int(s, 0);
    }
    sqlite3_finalize(s);
    return n;
}

std::vector<std::string> libraryProblems(const PhotoCatalog::Location& location,
                                         const std::vector<std::string>& allowedDigests) {
    std::vector<std::string> problems;
    std::set<std::string> files;
    Db d(location.database);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(d.db, "SELECT path, size FROM resources", -1, &s, nullptr);
    while (s && sqlite3_step(s) == SQLITE_ROW) {
        fs::path p = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        std::string name = p.filename().string();
        auto size = static_cast<std::uintmax_t>(sqlite3_column_int64(s, 1));
        // Noted before the checks, so a file whose size or content is wrong is not reported a
        // second time as a file without a row.
        files.insert(name);
        std::error_code ec;
        if (!fs::is_regular_file(p, ec)) {
            problems.push_back("row without its file: " + name);
            continue;
        }
        if (fs::file_size(p, ec) != size) {
            problems.push_back("size differs: " + name);
        }
        auto digest = Sha256::hexOfFile(p);
        if (!digest || std::find(allowedDigests.begin(), allowedDigests.end(), *digest) ==
                           allowedDigests.end()) {
            problems.push_back("content is none of the sources: " + name);
        }
    }
    sqlite3_finalize(s);
    s = nullptr;
    sqlite3_prepare_v2(d.db, "SELECT count(*) FROM pending_files", -1, &s, nullptr);
    if (s && sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int(s, 0) != 0) {
        problems.push_back("reservations left: " + std::to_string(sqlite3_column_int(s, 0)));
    }
    sqlite3_finalize(s);
    std::error_code ec;
    // With the error code a missing folder gives an empty walk instead of an exception. Subfolders
    // count as entries here, so one without a row of that name is reported.
    for (auto& entry : fs::directory_iterator(location.folder, ec)) {
        std::string name = entry.path().filename().string();
        if (!files.count(name)) {
            problems.push_back("file without a row: " + name);
        }
    }
    return problems;
}

PhotoCatalog::Location freshLocation() {
    fs::path root = makeTempDir("lib");
    PhotoCatalog::Location location{root / "Pictures" / "Lumo", root / "data" / "catalog.sqlite"};
    location.pictures = root / "Pictures";
    return location;
}

} // namespace lumo::test
