/*
 * Keeps a library of photos and videos: files in one folder, and a SQLite database that says which
 * files form which asset. An add copies its inputs to locked temporary files, reserves final names
 * in pending_files, renames the copies into place and then commits the asset while dropping the
 * reservation. Opening a catalog brings the schema up to date and runs recovery, which uses the
 * reservations and the file locks to undo adds that died halfway. The connection is opened without
 * SQLite's own mutex, so methods that use it after opening take mutex_ or, like insertAsset, rely
 * on a caller that holds it.
 */
#include "PhotoCatalog.h"

#include "CatalogSql.h"
#include "LivePhotoValidation.h"
#include "MediaKind.h"
#include "platform/FaultPoints.h"
#include "platform/FileCopy.h"
#include "platform/FileNames.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Result.h"
#include "platform/Text.h"
#include "platform/Uuid.h"

#include <fcntl.h>
#include <glib.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <thread>

namespace lumo {
namespace fs = std::filesystem;
using namespace catalogsql;

namespace {

// A failure of the catalog's database, with the kind of SQLite's last error on db.
Error databaseError(sqlite3* db, std::string text) {
    // SQLite may report extended codes, which carry the primary code in their low byte: 1032 &
    // 0xff gives 8, SQLITE_READONLY. Without the mask such errors would fall to the default kind.
    // A null db means that SQLite could not even allocate the handle. Call this before the
    // connection is closed or used again, as both lose the error.
    switch (db ? sqlite3_errcode(db) & 0xff : SQLITE_NOMEM) {
    case SQLITE_FULL:
        return Error{std::move(text), ErrorKind::noSpace};
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return Error{std::move(text), ErrorKind::refused};
    default:
        return Error{std::move(text)};
    }
}

// recover() finds leftover copies by this prefix, so it must match what copyToTemporaries creates.
// The leading dot hides the copies and also keeps addInPlace from accepting one, as it refuses dot
// names.
constexpr const char* tempPrefix = ".lumo-import-";
// Also the length of the migrations array. Raising it without adding a step would leave a null
// function pointer at the end, which open() would then call.
constexpr int schemaVersion = 4;

// Each step brings a catalog from its position's version to the next, inside the opening
// transaction.
using Migration = bool (*)(sqlite3* db, const PhotoCatalog::Location& location);
// Index v holds the step from version v to v + 1. A catalog at version 2 runs migrations[2] and
// migrations[3] and ends at 4; a new database starts at 0 and runs them all. Steps that have been
// applied to existing catalogs are not run again, so a schema change belongs in a new step at the
// end.
const Migration migrations[schemaVersion] = {
    // 1: assets added here, their resources by file name in the library folder.
    [](sqlite3* db, const PhotoCatalog::Location&) {
        // A pending_files row ties a temporary name to the final name reserved for it. The inode
        // lets recovery recognise the file under either name and leave alone another file that
        // happens to have the same name. The UNIQUE constraints on final_name and file_name back
        // up the search for free names in reserveNames.
        return exec(db, "CREATE TABLE IF NOT EXISTS assets("
                        " id INTEGER PRIMARY KEY,"
                        " local_identifier TEXT NOT NULL UNIQUE,"
                        " media_type INTEGER NOT NULL,"
                        " media_subtypes INTEGER NOT NULL,"
                        " creation_ms INTEGER NOT NULL);"
                        "CREATE TABLE IF NOT EXISTS resources("
                        " id INTEGER PRIMARY KEY,"
                        " asset_id INTEGER NOT NULL REFERENCES assets(id) ON DELETE CASCADE,"
                        " type INTEGER NOT NULL,"
                        " original_filename TEXT NOT NULL,"
                        " file_name TEXT NOT NULL UNIQUE,"
                        " size INTEGER NOT NULL);"
                        "CREATE INDEX IF NOT EXISTS resources_by_asset ON resources(asset_id);"
                        "CREATE TABLE IF NOT EXISTS pending_files("
                        " temp_name TEXT PRIMARY KEY,"
                        " final_name TEXT NOT NULL UNIQUE,"
                        " inode INTEGER NOT NULL);"
                        "CREATE TABLE IF NOT EXISTS authorization("
                        " level INTEGER PRIMARY KEY,"
                        " status INTEGER NOT NULL);"
                        "CREATE TABLE IF NOT EXISTS limited_selection("
                        " local_identifier TEXT PRIMARY KEY);");
    },
    // 2: the index of the person's folders. Resources are named by their whole path, assets know
    // where they come from (0 added here, 1 found by the index) and how long a movie runs; every
    // indexed file is remembered with what its header said.
    [](sqlite3* db, const PhotoCatalog::Location& location) {
        // The default origin of 0 marks the assets already present as added here, which is right
        // because version 1 held no others.
        if (!exec(db, "ALTER TABLE resources RENAME COLUMN file_name TO path;"
                      "ALTER TABLE assets ADD COLUMN duration_ms INTEGER NOT NULL DEFAULT 0;"
                      "ALTER TABLE assets ADD COLUMN origin INTEGER NOT NULL DEFAULT 0;"
                      "CREATE INDEX assets_by_time ON assets(creation_ms);"
                      "CREATE TABLE files("
                      " path TEXT PRIMARY KEY,"
                      " device INTEGER NOT NULL,"
                      " inode INTEGER NOT NULL,"
                      " size INTEGER NOT NULL,"
                      " mtime_ns INTEGER NOT NULL,"
                      " media_type INTEGER NOT NULL,"
                      " content_identifier TEXT NOT NULL,"
                      " capture_ms INTEGER,"
                      " duration_ms INTEGER NOT NULL,"
                      " motion INTEGER NOT NULL);"
                      "CREATE INDEX files_by_identifier ON files(content_identifier)"
                      " WHERE content_identifier != '';"
                      "CREATE TABLE folders(path TEXT PRIMARY KEY);")) {
            return false;
        }
        // Turns the bare names of version 1 into whole paths: with the folder
        // /home/u/Pictures/Lumo, "IMG.jpg" becomes "/home/u/Pictures/Lumo/IMG.jpg". This depends
        // on the folder given at this opening, which open() has already made absolute.
        Statement paths(db, "UPDATE resources SET path = ? || '/' || path");
        return paths.bind(1, location.folder.string()).run();
    },
    // 3: nobody is asked for access any more: the remembered answers go.
    [](sqlite3* db, const PhotoCatalog::Location&) {
        return exec(db, "DROP TABLE authorization; DROP TABLE limited_selection;");
    },
    // 4: how a photo saved from the editor was made, to edit it again.
    [](sqlite3* db, const PhotoCatalog::Location&) {
        // With asset_id as the primary key an asset has at most one recipe, and deleting the asset
        // deletes its recipe. The cascade works only on connections that have switched
        // foreign_keys on, as open() does.
        return exec(db, "CREATE TABLE edit_recipes("
                        " asset_id INTEGER PRIMARY KEY REFERENCES assets(id) ON DELETE CASCADE,"
                        " edit TEXT NOT NULL,"
                        " original TEXT NOT NULL,"
                        " original_sha256 TEXT NOT NULL);");
    },
};

// Test hook: LUMO_PHOTOS_FAULT names moments of an add at which the process kills itself, so that
// tests can check what each moment leaves on disk.
constexpr FaultPoints faults("LUMO_PHOTOS_FAULT");

// Along a successful add the names come in the order copied, reserved, renamed-one (once per
// file), renamed, committed. Moving a call changes which state on disk that name stands for.
void faultPoint(const char* name) {
    faults.killAt(name);
}

// Switching a new database to WAL needs its exclusive lock. When two processes open it at once,
// each may hold a shared lock while asking for it; SQLite then answers busy at once instead of
// calling the busy handler (which would deadlock), so the switch is retried here.
bool execRetryingBusy(sqlite3* db, const char* sql, std::chrono::milliseconds wait) {
    // A steady clock keeps the wait right when the system time is changed. The deadline is checked
    // after an attempt, so even a wait of zero tries once.
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) {
            return true;
        }
        // The mask lets the extended busy codes count as busy too. Another kind of error ends the
        // loop at once, since waiting would not cure it.
        if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// An asset from the first five columns: identifier, type, subtypes, creation and duration.
PhotoAsset assetOf(Statement& q, int from = 0) {
    return {q.text(from), static_cast<PhotoMediaType>(q.integer(from + 1)),
            static_cast<std::uint32_t>(q.integer(from + 2)), q.integer(from + 3),
            q.integer(from + 4)};
}

// Why a write to the catalog failed, for people.
Error writeFailure(sqlite3* db) {
    // A full disk gets a message that says so plainly; other failures carry SQLite's own text. The
    // kind comes from databaseError in both cases.
    if ((sqlite3_errcode(db) & 0xff) == SQLITE_FULL) {
        return databaseError(db, tr("照片目录写入失败：磁盘空间不足"));
    }
    return databaseError(db, std::string(tr("照片目录写入失败：")) + sqlite3_errmsg(db));
}

// Uses the system clock, not the steady one, because the value is stored as a creation time in
// milliseconds since the Unix epoch and must mean the same after a restart.
std::int64_t nowMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string newLocalIdentifier() {
    return Uuid::random() + "/L0/001";
}

// A stem that is safe as (part of) one file name in the library folder: no control characters,
// not hidden (the folder's hidden names are the library's own), not "." or "..", bounded length
// that does not cut a UTF-8 sequence.
std::string safeStem(std::string stem) {
    // The backslash and the leading dots are replaced one for one, not removed: "..a\b" becomes
    // "__a_b", and ".." becomes "__". An empty result falls back to "IMG", so a name never starts
    // directly with the dot of its extension.
    stem = FileNames::withoutControls(stem);
    std::replace(stem.begin(), stem.end(), '\\', '_');
    std::size_t lead = 0;
    while (lead < stem.size() && stem[lead] == '.') {
        stem[lead++] = '_';
    }
    constexpr std::size_t maxBytes = 200;
    stem = FileNames::truncated(stem, maxBytes);
    // The original name may come from a file system that allows arbitrary bytes. Invalid ones are
    // replaced here, so the stem is valid UTF-8 when it goes into the database as text. GLib
    // returns a new string that has to be freed.
    if (!g_utf8_validate(stem.data(), static_cast<gssize>(stem.size()), nullptr)) {
        gchar* valid = g_utf8_make_valid(stem.data(), static_cast<gssize>(stem.size()));
        stem = valid;
        g_free(valid);
    }
    if (stem.empty()) {
        stem = "IMG";
    }
    return stem;
}

// A plain extension (letters and digits, short), else the one the bytes call for.
std::string safeExtension(const std::string& given, const std::string& sniffed) {
    // Keeps the given case: "JPG" stays "JPG" even if the bytes suggest "jpeg". An empty
    // extension, one of eleven characters or one with a punctuation mark gives way to the sniffed
    // one. The lambda takes unsigned char because isalnum is undefined for negative values.
    bool plain = !given.empty() && given.size() <= 10 &&
                 std::all_of(given.begin(), given.end(),
                             [](unsigned char c) { return std::isalnum(c) != 0; });
    return plain ? given : sniffed;
}

bool isPhotoType(PhotoResourceType t) {
    return t == PhotoResourceType::photo || t == PhotoResourceType::fullSizePhoto;
}
bool isVideoType(PhotoResourceType t) {
    return t == PhotoResourceType::video || t == PhotoResourceType::pairedVideo;
}
// The enum value comes from the caller and may hold a number outside this set; addAsset refuses it
// before the value can reach the database or a file name.
bool knownType(int t) {
    return t == 1 || t == 2 || t == 5 || t == 9;
}

// Counts as taken when in doubt: a failure other than "no such file", such as a denied lookup,
// means the name is not used. lstat looks at a link itself, so a dangling symbolic link occupies
// its name too.
bool pathTaken(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

// False when the path is gone or now belongs to another file. Inode numbers are unique only within
// one file system, which is enough for names inside the library folder.
bool hasInode(const fs::path& p, std::uint64_t inode) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 && st.st_ino == inode;
}

// Takes the lock of a file that an add holds for its whole life. True when nobody holds it (the
// add that made the file is gone); the descriptor then keeps the lock until closed.
int lockIfAbandoned(const fs::path& p, std::uint64_t expectInode = 0) {
    // Returns the locked descriptor, or -1 both when the file is missing and when an add still
    // holds it; recover() tells these apart with hasInode. A flock belongs to the open file and
    // not to the process, so an add running in this same process blocks it as well. The caller
    // must close the descriptor.
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    // LOCK_NB keeps recovery from waiting for a running add. An expectInode of 0 means that
    // whatever file is at the path will do.
    if (::fstat(fd, &st) != 0 || (expectInode != 0 && st.st_ino != expectInode) ||
        ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    // Still the same file at that path (not removed and replaced meanwhile)?
    struct stat now;
    // Between open and flock the file may have been renamed or removed and the name given to
    // another file. Without this comparison the caller could hold the lock of one file and unlink
    // a different one by its path.
    if (::lstat(p.c_str(), &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// One resource on its way in: the temporary copy (locked while the add runs) and its final name.
struct PhotoCatalog::Staged {
    // Unlocked and nameless until copyToTemporaries fills in the rest. The flags and descriptors
    // below tell the cleanup what there is to undo.
    PhotoResourceInput input;
    std::string originalFilename;
    std::string extension;
    fs::path temp;
    // Carries the flock that shows other processes this add is alive. The lock follows the file
    // through its rename; addAsset closes the descriptor once the add has committed or been
    // cleaned up.
    int fd = -1;
    // Inode, device, size and time describe the copy in the library folder and not the source
    // file.
    std::uint64_t inode = 0;
    std::uint64_t device = 0;
    std::uint64_t size = 0;
    std::int64_t mtimeNs = 0;
    PhotoFacts::Facts facts;
    std::string finalName;
    // Says which name the file is under now: false means temp, true means finalName. finalName is
    // already set at reservation, so it alone does not show that the file has moved.
    bool renamed = false;
};

PhotoCatalog::Location PhotoCatalog::Location::standard() {
    Location location{Paths::pictures() / "Lumo",
                      Paths::applicationSupport() / "PhotoLibrary" / "catalog.sqlite"};
    location.pictures = Paths::pictures();
    return location;
}

// Takes ownership of db, which the destructor closes. Use open() to get a catalog whose schema and
// leftovers have been dealt with.
PhotoCatalog::PhotoCatalog(Location location, sqlite3* db)
    : location_(std::move(location)), db_(db) {}

PhotoCatalog::~PhotoCatalog() {
    sqlite3_close_v2(db_);
}

Result<std::unique_ptr<PhotoCatalog>> PhotoCatalog::open(const Location& given) {
    // A later change of the working directory would otherwise make a relative folder point
    // elsewhere, while the stored paths stayed as they were. Normalising also gives one spelling:
    // "/a/./b" and "/a/c/../b" both become "/a/b", which matters because paths are compared as
    // text.
    Location location = given;
    // Resources are named by whole paths: the folders are made absolute once, here.
    location.folder = fs::absolute(location.folder).lexically_normal();
    if (!location.pictures.empty()) {
        location.pictures = fs::absolute(location.pictures).lexically_normal();
    }
    auto fail = [](std::string why) -> Result<std::unique_ptr<PhotoCatalog>> {
        return Error{std::move(why)};
    };
    std::error_code ec;
    fs::create_directories(location.folder, ec);
    // A separate error code, so that the reason why create_directories failed is still in ec for
    // the error below. Whether the folder exists decides, not ec: a folder that is already there
    // is good enough.
    std::error_code isFolder;
    if (!fs::is_directory(location.folder, isFolder)) {
        // The kind tells a folder that refuses us from one that cannot be made for another reason.
        return Error{tr("无法创建照片文件夹：") + location.folder.string(),
                     ec ? errorKindOf(ec.value()) : ErrorKind::io};
    }
    // The result is not checked here, as a missing parent folder makes the open below fail with
    // its own error.
    fs::create_directories(location.database.parent_path(), ec);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(location.database.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails. The message lives in that
        // handle, so the error is built first and the handle closed afterwards.
        Error why = databaseError(db, std::string(tr("无法打开照片目录数据库：")) +
                                          (db ? sqlite3_errmsg(db) : "out of memory"));
        sqlite3_close_v2(db);
        return why;
    }
    // Other processes may hold the write lock for a moment (an add in progress); wait for them.
    sqlite3_busy_timeout(db, static_cast<int>(location.lockWait.count()));
    // WAL lets readers go on while one process writes; FULL flushes every commit.
    bool ok = execRetryingBusy(db, "PRAGMA journal_mode=WAL", location.lockWait) &&
              exec(db, "PRAGMA synchronous=FULL") && exec(db, "PRAGMA foreign_keys=ON");
    bool newer = false;
    if (ok) {
        // The version is read inside the transaction that also runs the steps and stores the new
        // number. A step that fails therefore leaves the catalog at its former version with its
        // former tables. The braces end the transaction before the connection may be closed below.
        WriteTransaction tx(db);
        ok = tx.isOpen();
        std::int64_t v = -1;
        if (ok) {
            Statement version(db, "PRAGMA user_version");
            v = version.step() == SQLITE_ROW ? version.integer(0) : -1;
        }
        // A catalog from a higher schema version is refused and left unchanged, as this code does
        // not know its tables. A version that could not be read stays -1 and counts as a failure.
        newer = v > schemaVersion;
        ok = ok && v >= 0 && !newer;
        for (; ok && v < schemaVersion; ++v) {
            ok = migrations[v](db, location) &&
                 exec(db, ("PRAGMA user_version=" + std::to_string(v + 1)).c_str());
        }
        ok = ok && tx.commit();
    }
    if (newer) {
        sqlite3_close_v2(db);
        return fail(tr("照片目录数据库来自更新的版本"));
    }
    if (!ok) {
        Error why =
            databaseError(db, std::string(tr("无法打开照片目录数据库：")) + sqlite3_errmsg(db));
        sqlite3_close_v2(db);
        return why;
    }
    std::unique_ptr<PhotoCatalog> catalog(new PhotoCatalog(location, db));
    // Runs before the catalog is handed out, so the caller does not see leftovers of adds that
    // were cut short, apart from those that another add still holds.
    catalog->recover();
    return catalog;
}

// Works in two passes: first the reservations in pending_files, then temporary files without one.
// When the transaction cannot be opened it gives up quietly and the leftovers wait for the next
// opening, since a busy database is no reason to refuse the catalog.
void PhotoCatalog::recover() {
    std::lock_guard lock(mutex_);
    // Temporary names whose reservation was left in place because its add still runs. The second
    // pass skips them.
    std::set<std::string> pendingTemps;
    {
        WriteTransaction tx(db_);
        if (!tx.isOpen()) {
            return;
        }
        struct Row {
            std::string temp, final;
            std::uint64_t inode;
        };
        // The rows are collected before any is deleted, so the query is finished and does not step
        // through a table that is changing under it.
        std::vector<Row> rows;
        {
            Statement q(db_, "SELECT temp_name, final_name, inode FROM pending_files");
            while (q.step() == SQLITE_ROW) {
                rows.push_back({q.text(0), q.text(1), static_cast<std::uint64_t>(q.integer(2))});
            }
        }
        for (const Row& row : rows) {
            fs::path temp = location_.folder / row.temp;
            fs::path final = location_.folder / row.final;
            // The add that reserved the row holds the lock of its file (under either name) until
            // it has committed; while it does, the row is its business.
            int fd = lockIfAbandoned(temp, row.inode);
            // The add may have died before or after its rename, so the file is looked for under
            // the temporary name first and then under the final one.
            if (fd < 0) {
                fd = lockIfAbandoned(final, row.inode);
            }
            // No lock although the file is there: its add is alive, or the file cannot be opened,
            // and the row stays. With no file under either name there is nothing to remove and the
            // row alone goes. That also covers a recovery that unlinked the files but did not get
            // to commit.
            if (fd < 0 && (hasInode(temp, row.inode) || hasInode(final, row.inode))) {
                pendingTemps.insert(row.temp);
                continue;
            }
            if (fd >= 0) {
                // Never committed: the add did not happen, so its files go, whatever their state.
                if (hasInode(temp, row.inode)) {
                    ::unlink(temp.c_str());
                }
                // The inode is checked once more because the final name may belong to an unrelated
                // file, for instance when the add lost that name to another program and died
                // before its rename.
                if (hasInode(final, row.inode)) {
                    ::unlink(final.c_str());
                }
                ::close(fd);
            }
            Statement del(db_, "DELETE FROM pending_files WHERE temp_name = ?");
            del.bind(1, row.temp).run();
        }
        tx.commit();
    }
    // Temporary copies that never got as far as a reservation.
    std::error_code ec;
    for (auto it = fs::directory_iterator(location_.folder, ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.rfind(tempPrefix, 0) != 0 || pendingTemps.count(name)) {
            continue;
        }
        // No inode is known for these files, so the lock alone decides. A copy that another
        // process is still writing is locked and stays.
        int fd = lockIfAbandoned(it->path());
        if (fd >= 0) {
            ::unlink(it->path().c_str());
            ::close(fd);
        }
    }
    // Makes the removals durable, so that a power failure does not bring the deleted names back.
    Files::syncDirectory(location_.folder);
}

Result<std::string> PhotoCatalog::addFile(PhotoMediaType type, const fs::path& file) {
    if (type != PhotoMediaType::image && type != PhotoMediaType::video) {
        return Error{tr("只能添加图像或视频"), ErrorKind::invalid};
    }
    PhotoResourceInput input;
    input.type =
        type == PhotoMediaType::video ? PhotoResourceType::video : PhotoResourceType::photo;
    input.file = file;
    return addAsset({input});
}

// Checks the combination of inputs first, then each file, and only then writes to the library
// folder; a refusal leaves nothing behind. The returned text is the identifier of the new asset.
Result<std::string> PhotoCatalog::addAsset(const std::vector<PhotoResourceInput>& inputs) {
    auto refuse = [](std::string why) { return Error{std::move(why), ErrorKind::invalid}; };
    if (inputs.empty()) {
        return refuse(tr("没有可添加的资源"));
    }
    // These point into inputs and stay valid for this call, as the vector is not changed.
    const PhotoResourceInput* photo = nullptr;
    const PhotoResourceInput* paired = nullptr;
    const PhotoResourceInput* video = nullptr;
    std::set<int> seen;
    for (const auto& in : inputs) {
        int t = static_cast<int>(in.type);
        if (!knownType(t)) {
            return refuse(tr("不支持的资源类型 ") + std::to_string(t));
        }
        // One resource per type is also what lets reserveNames use the type number to tell apart
        // two names with the same extension.
        if (!seen.insert(t).second) {
            return refuse(tr("同一类型的资源只能有一个"));
        }
        // The plain photo wins over the full-size one in either order: if fullSizePhoto comes
        // first, a later photo replaces it, and if photo comes first, the condition keeps it.
        if (in.type == PhotoResourceType::photo ||
            (in.type == PhotoResourceType::fullSizePhoto && !photo)) {
            photo = &in;
        } else if (in.type == PhotoResourceType::pairedVideo) {
            paired = &in;
        } else if (in.type == PhotoResourceType::video) {
            video = &in;
        }
    }
    if (video && inputs.size() > 1) {
        return refuse(tr("视频资源不能与其他资源组合"));
    }
    if (paired && !photo) {
        return refuse(tr("配对视频缺少照片资源"));
    }

    std::vector<Staged> staged;
    staged.reserve(inputs.size());
    for (const auto& in : inputs) {
        Staged s;
        s.input = in;
        s.originalFilename =
            in.originalFilename.empty() ? in.file.filename().string() : in.originalFilename;
        MediaKind::Kind kind = MediaKind::ofFile(in.file);
        std::string shown(FileNames::lastComponent(s.originalFilename));
        std::error_code ec;
        if (!fs::is_regular_file(in.file, ec)) {
            return Error{tr("无法读取资源文件：") + shown, ErrorKind::notFound};
        }
        if (isPhotoType(in.type) && kind.type != PhotoMediaType::image) {
            return refuse(tr("照片资源不是可识别的图像：") + shown);
        }
        if (isVideoType(in.type) && kind.type != PhotoMediaType::video) {
            return refuse(tr("视频资源不是可识别的视频：") + shown);
        }
        // The extension is taken from the name shown to people, so a copy of "a.HEIC" stays
        // ".HEIC". The sniffed one serves names that have none or an unusual one.
        s.extension = safeExtension(std::string(FileNames::extension(shown)), kind.extension);
        s.facts = PhotoFacts::read(in.file);
        staged.push_back(std::move(s));
    }
    if (photo && paired) {
        if (auto pair = LivePhotoValidation::checkPair(photo->file, paired->file); !pair) {
            return refuse(pair.error());
        }
    }
    // Not null here: the checks above leave either one video by itself or at least one photo. Its
    // name gives the stem for all files of the asset, so a pair from "IMG_1.HEIC" and "clip.MOV"
    // becomes "IMG_1.HEIC" and "IMG_1.MOV" when those names are free.
    const PhotoResourceInput* primary = photo ? photo : video;
    std::string stem = safeStem(std::string(FileNames::stem(primary->originalFilename.empty()
                                                                ? primary->file.filename().string()
                                                                : primary->originalFilename)));
    PhotoMediaType type = video ? PhotoMediaType::video : PhotoMediaType::image;
    std::uint32_t subtypes = paired ? photoMediaSubtypeLivePhoto : 0;

    Result<std::string> result = addStaged(staged, stem, type, subtypes);
    // Closing drops the locks, so it comes after addStaged has committed or cleaned up. Done
    // earlier, a recovery in another process could take the files for abandoned and delete them.
    // The returns further up happen before any descriptor is open.
    for (auto& s : staged) {
        if (s.fd >= 0) {
            ::close(s.fd);
        }
    }
    return result;
}

// Runs the steps of an add in the order that recovery depends on: copy, reserve, rename, commit.
// Whatever step fails, the lambda undoes what has been done so far; the descriptors stay open for
// addAsset to close.
Result<std::string> PhotoCatalog::addStaged(std::vector<Staged>& staged, const std::string& stem,
                                            PhotoMediaType type, std::uint32_t subtypes) {
    auto fail = [&](Error why) {
        for (auto& s : staged) {
            if (s.renamed) {
                ::unlink((location_.folder / s.finalName).c_str());
            } else if (!s.temp.empty()) {
                ::unlink(s.temp.c_str());
            }
        }
        // The files go before their rows. If the process dies in between, the rows are still there
        // and recovery can finish the work.
        releaseReservation(staged);
        return why;
    };

    if (auto copied = copyToTemporaries(staged); !copied) {
        return fail(copied.failure());
    }
    faultPoint("copied");
    if (auto placed = placeUnderFinalNames(staged, stem); !placed) {
        return fail(placed.failure());
    }
    // The new names are flushed before the catalog refers to them; otherwise a power failure could
    // leave a committed asset whose files are missing from the folder.
    Files::syncDirectory(location_.folder);
    faultPoint("renamed");
    std::string identifier = newLocalIdentifier();
    if (auto committed = commitAsset(identifier, staged, type, subtypes); !committed) {
        // The transaction rolled back: the files renamed into place go, and so does the
        // reservation.
        return fail(committed.failure());
    }
    faultPoint("committed");
    return identifier;
}

Result<> PhotoCatalog::copyToTemporaries(std::vector<Staged>& staged) {
    // Every file to a temporary name, locked for the life of this add, and flushed.
    for (auto& s : staged) {
        int src = ::open(s.input.file.c_str(), O_RDONLY | O_CLOEXEC);
        if (src < 0) {
            return Error::fromErrno(errno,
                                    tr("无法读取资源文件：") +
                                        std::string(FileNames::lastComponent(s.originalFilename)));
        }
        // The error reported if all five attempts lose their file to a recovery, where no system
        // call has left an errno to pass on.
        int createError = EIO;
        for (int attempt = 0; attempt < 5 && s.fd < 0; ++attempt) {
            std::string tmpl = (location_.folder / (std::string(tempPrefix) + "XXXXXX")).string();
            // mkostemp replaces the six X in tmpl with a name that was free and creates the file
            // readable by its owner only, hence the change of mode that follows. The copies are
            // made in the library folder itself so that the later rename stays within one file
            // system.
            int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
            if (fd < 0) {
                createError = errno;
                break;
            }
            ::fchmod(fd, 0644);
            // There is a short gap between creating the file and locking it. If a recovery gets in
            // there and unlinks the file, lstat fails or finds another inode, and the loop starts
            // again with a new name. Once the check passes, the lock keeps recoveries away.
            struct stat st, now;
            // A recovery in another process may have taken the fresh file before the lock.
            if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &st) == 0 &&
                ::lstat(tmpl.c_str(), &now) == 0 && now.st_ino == st.st_ino) {
                // Set only after the lock is confirmed. A temp that is not empty therefore means
                // that this add owns the file and has to remove it on failure.
                s.fd = fd;
                s.temp = tmpl;
                s.inode = st.st_ino;
            } else {
                ::close(fd);
            }
        }
        if (s.fd < 0) {
            ::close(src);
            return Error::fromErrno(createError, tr("无法在照片文件夹中写入文件"));
        }
        Result<> copied = FileCopy::copyContents(src, s.fd);
        ::close(src);
        // Read after the copy, so that size and modification time are those of the finished file.
        // These are the values that commitAsset records for the index.
        struct stat st;
        if (copied && ::fstat(s.fd, &st) != 0) {
            copied = Error::fromErrno(errno, g_strerror(errno));
        }
        if (!copied) {
            return Error{tr("复制资源文件失败：") +
                             std::string(FileNames::lastComponent(s.originalFilename)) + "（" +
                             copied.error() + "）",
                         copied.kind()};
        }
        s.size = static_cast<std::uint64_t>(st.st_size);
        s.device = static_cast<std::uint64_t>(st.st_dev);
        // Whole seconds and the remainder are joined into nanoseconds: 5 s and 20 ns give
        // 5000000020. The cast comes first so that the multiplication is done in 64 bits.
        s.mtimeNs = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    return {};
}

// On success every file stands under its final name. On a lost race the files already moved go
// back to their temporary names, and after three such rounds the add fails.
Result<> PhotoCatalog::placeUnderFinalNames(std::vector<Staged>& staged, const std::string& stem) {
    // Unique final names are reserved, then the files renamed into place. A name taken meanwhile
    // by something outside the library sends the add back for another name.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Each round chooses anew. reserveNames looks at the disk too, so a name that an outside
        // file has taken since is passed over this time.
        if (auto reserved = reserveNames(staged, stem); !reserved) {
            return reserved;
        }
        faultPoint("reserved");
        bool placed = true;
        for (auto& s : staged) {
            // A plain rename would overwrite a file that another program put there after the
            // reservation, which binds only users of this catalog.
            if (!FileCopy::renameNoReplace(s.temp, location_.folder / s.finalName)) {
                placed = false;
                break;
            }
            s.renamed = true;
            faultPoint("renamed-one");
        }
        if (placed) {
            return {};
        }
        for (auto& s : staged) {
            if (s.renamed) {
                ::rename((location_.folder / s.finalName).c_str(), s.temp.c_str());
                s.renamed = false;
            }
        }
        // The old rows must go before the next round: temp_name is the primary key of
        // pending_files, so reserving the same temporary files again would fail.
        releaseReservation(staged);
    }
    return Error{tr("无法在照片文件夹中命名文件")};
}

// This commit is the moment at which the add counts as done. Before it, the pending rows let
// recovery remove the files; after it, the rows are gone and the assets refer to the files.
Result<> PhotoCatalog::commitAsset(const std::string& identifier, const std::vector<Staged>& staged,
                                   PhotoMediaType type, std::uint32_t subtypes) {
    // The asset, its resources, its files in the index and the end of the reservation, together.
    std::lock_guard lock(mutex_);
    WriteTransaction tx(db_);
    std::vector<ResourceRow> rows;
    std::vector<std::string> paths;
    const Staged* primary = nullptr;
    std::int64_t durationMs = 0;
    for (const auto& s : staged) {
        std::string path = (location_.folder / s.finalName).string();
        rows.push_back({s.input.type, s.originalFilename, path, s.size});
        paths.push_back(path);
        // The capture time comes from the photo if there is one, otherwise from the first
        // resource. For the inputs pairedVideo, photo the second replaces the first.
        if (!primary || s.input.type == PhotoResourceType::photo) {
            primary = &s;
        }
        if (isVideoType(s.input.type)) {
            durationMs = s.facts.durationMs;
        }
    }
    std::set<std::string> released;
    // From here on ok short-circuits: after a failed step, or when the transaction did not open,
    // the remaining statements are skipped and the function ends with an error.
    bool ok = tx.isOpen() && dissolveIndexed(paths, released);
    for (const auto& s : staged) {
        ok = ok && recordFile({(location_.folder / s.finalName).string(), s.device, s.inode, s.size,
                               s.mtimeNs, s.facts});
    }
    // Without a capture time in the file, the time of adding stands in as the creation time.
    ok = ok && insertAsset(identifier, type, subtypes,
                           primary->facts.captureTime.value_or(nowMilliseconds()), durationMs,
                           Origin::added, rows);
    for (const auto& s : staged) {
        Statement d(db_, "DELETE FROM pending_files WHERE temp_name = ?");
        ok = ok && d.bind(1, s.temp.filename().string()).run();
    }
    // regroup gets the set that dissolveIndexed filled, and it runs before the commit, so the
    // index changes together with the new asset or not at all.
    if (!ok || !regroup(std::move(released)) || !tx.commit()) {
        return databaseError(db_, tr("照片目录写入失败"));
    }
    return {};
}

// Expects the caller to hold mutex_ and an open transaction; it takes neither. On false some rows
// may have been written, so the caller must not commit.
bool PhotoCatalog::insertAsset(const std::string& identifier, PhotoMediaType type,
                               std::uint32_t subtypes, std::int64_t creationMs,
                               std::int64_t durationMs, Origin origin,
                               const std::vector<ResourceRow>& rows) {
    Statement a(db_, "INSERT INTO assets(local_identifier, media_type, media_subtypes,"
                     " creation_ms, duration_ms, origin) VALUES(?,?,?,?,?,?)");
    bool ok = a.bind(1, identifier)
                  .bind(2, static_cast<std::int64_t>(type))
                  .bind(3, static_cast<std::int64_t>(subtypes))
                  .bind(4, creationMs)
                  .bind(5, durationMs)
                  .bind(6, static_cast<std::int64_t>(origin))
                  .run();
    // Read at once, because each insert into resources below changes the last row id. If the
    // asset's insert failed, the number means nothing, but ok is false by then and keeps the loop
    // from using it.
    std::int64_t assetId = sqlite3_last_insert_rowid(db_);
    for (const auto& row : rows) {
        Statement r(db_, "INSERT INTO resources(asset_id, type, original_filename, path, size)"
                         " VALUES(?,?,?,?,?)");
        ok = ok && r.bind(1, assetId)
                       .bind(2, static_cast<std::int64_t>(row.type))
                       .bind(3, row.originalFilename)
                       .bind(4, row.path)
                       .bind(5, static_cast<std::int64_t>(row.size))
                       .run();
    }
    return ok;
}

// Adds a file without copying or renaming it. Calling it again for a file that was added before
// returns the identifier it already has, so no second asset arises.
Result<std::string> PhotoCatalog::addInPlace(PhotoMediaType type, const fs::path& file) {
    if (type != PhotoMediaType::image && type != PhotoMediaType::video) {
        return Error{tr("只能添加图像或视频"), ErrorKind::invalid};
    }
    const std::string name = file.filename().string();
    std::error_code ec;
    // Only a file right inside the folder, under a name that is not one of the library's own.
    if (name.empty() || name[0] == '.' ||
        fs::weakly_canonical(file.parent_path(), ec) !=
            fs::weakly_canonical(location_.folder, ec)) {
        return Error{tr("文件不在照片文件夹中：") + name, ErrorKind::invalid};
    }
    struct stat st;
    // lstat does not follow links, so a symbolic link is refused here even when it leads to a good
    // image.
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return Error{tr("无法读取资源文件：") + name, ErrorKind::notFound};
    }
    MediaKind::Kind kind = MediaKind::ofFile(file);
    if (kind.type != type) {
        return Error{type == PhotoMediaType::image ? tr("照片资源不是可识别的图像：") + name
                                                   : tr("视频资源不是可识别的视频：") + name,
                     ErrorKind::invalid};
    }
    // The path is put together from the catalog's own folder and not taken from the argument. A
    // file named through a link to the folder is then stored with the same spelling as the others,
    // and the lookup by path below finds it. The header is read before the lock is taken, so a
    // slow disk does not hold up other users of the catalog.
    FileRecord record{(location_.folder / name).string(),
                      static_cast<std::uint64_t>(st.st_dev),
                      static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_size),
                      std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                      PhotoFacts::read(file)};
    std::lock_guard lock(mutex_);
    WriteTransaction tx(db_);
    if (!tx.isOpen()) {
        return databaseError(db_, std::string(tr("照片目录数据库忙：")) + sqlite3_errmsg(db_));
    }
    {
        // Only assets added here (origin 0) answer the call. One that the index made for the same
        // file does not count and is taken over further down.
        Statement q(db_, "SELECT a.local_identifier FROM resources r JOIN assets a"
                         " ON a.id = r.asset_id WHERE r.path = ? AND a.origin = 0");
        q.bind(1, record.path);
        if (q.step() == SQLITE_ROW) {
            return q.text(0);
        }
        // Another add may have reserved this name, or already renamed its file to it without
        // having committed. Registering the file now would make two assets compete for one path.
        Statement p(db_, "SELECT 1 FROM pending_files WHERE final_name = ?");
        p.bind(1, name);
        if (p.step() == SQLITE_ROW) {
            return Error{tr("这个文件名正被另一次添加占用：") + name};
        }
    }
    std::string identifier = newLocalIdentifier();
    auto resourceType =
        type == PhotoMediaType::video ? PhotoResourceType::video : PhotoResourceType::photo;
    // The index may have found the file first: the asset added here takes it over.
    std::set<std::string> released;
    // The order matters: the index lets go of the path before the new resource claims it, and the
    // groups are rebuilt last. The chain stops at the first failure and returns without a commit.
    if (!dissolveIndexed({record.path}, released) || !recordFile(record) ||
        !insertAsset(identifier, type, 0, record.facts.captureTime.value_or(nowMilliseconds()),
                     record.facts.durationMs, Origin::added,
                     {{resourceType, name, record.path, record.size}}) ||
        !regroup(std::move(released)) || !tx.commit()) {
        return writeFailure(db_);
    }
    return identifier;
}

// Finds names that are free for all the files together and records them in pending_files. The
// search and the inserts share one transaction, so two adds do not settle on the same name. The
// commit comes before any rename, so a renamed file always has a row that recovery can find.
Result<> PhotoCatalog::reserveNames(std::vector<Staged>& staged, const std::string& stem) {
    std::lock_guard lock(mutex_);
    WriteTransaction tx(db_);
    if (!tx.isOpen()) {
        return databaseError(db_, std::string(tr("照片目录数据库忙：")) + sqlite3_errmsg(db_));
    }
    // A name must be free in three places: the catalog's resources, the reservations of other adds
    // and the folder itself. The first compares whole paths, the second bare names, as the tables
    // store them.
    auto taken = [&](const std::string& name) {
        Statement q(db_, "SELECT 1 FROM resources WHERE path = ?1 UNION ALL "
                         "SELECT 1 FROM pending_files WHERE final_name = ?2");
        q.bind(1, (location_.folder / name).string()).bind(2, name);
        return q.step() == SQLITE_ROW || pathTaken(location_.folder / name);
    };
    // Two files with the same extension would get the same name, so the later one has its type
    // number added. With the candidate "IMG" and two "jpg" files, the second of which has the type
    // value 5, the names are "IMG.jpg" and "IMG_5.jpg".
    auto namesFor = [&](const std::string& candidate) {
        std::vector<std::string> names;
        for (const auto& s : staged) {
            std::string name = candidate + "." + s.extension;
            if (std::find(names.begin(), names.end(), name) != names.end()) {
                name = candidate + "_" + std::to_string(static_cast<int>(s.input.type)) + "." +
                       s.extension;
            }
            names.push_back(name);
        }
        return names;
    };
    std::vector<std::string> chosen;
    // Tries "IMG", "IMG_1", "IMG_2" and so on. If "IMG.HEIC" is free but "IMG.MOV" is taken, both
    // files move on to "IMG_1", which keeps the files of one asset under a common stem. The limit
    // makes the search end even if every name looks taken, as when the folder cannot be read.
    for (int n = 0; n < 100000 && chosen.empty(); ++n) {
        std::string candidate = n == 0 ? stem : stem + "_" + std::to_string(n);
        auto names = namesFor(candidate);
        if (std::none_of(names.begin(), names.end(), taken)) {
            chosen = names;
        }
    }
    if (chosen.empty()) {
        return Error{tr("无法在照片文件夹中命名文件")};
    }
    for (std::size_t i = 0; i < staged.size(); ++i) {
        staged[i].finalName = chosen[i];
        Statement ins(db_, "INSERT INTO pending_files(temp_name, final_name, inode) VALUES(?,?,?)");
        if (!ins.bind(1, staged[i].temp.filename().string())
                 .bind(2, chosen[i])
                 .bind(3, static_cast<std::int64_t>(staged[i].inode))
                 .run()) {
            return databaseError(db_, std::string(tr("照片目录写入失败：")) + sqlite3_errmsg(db_));
        }
    }
    if (!tx.commit()) {
        return databaseError(db_, std::string(tr("照片目录写入失败：")) + sqlite3_errmsg(db_));
    }
    return {};
}

// Takes mutex_ itself, so it must be called without the lock held. Deleting a row that does not
// exist does nothing, which lets the cleanup call it even when no name was reserved. Errors are
// not reported: a row left behind is dealt with by recover() at a later opening.
void PhotoCatalog::releaseReservation(const std::vector<Staged>& staged) {
    std::lock_guard lock(mutex_);
    WriteTransaction tx(db_);
    for (const auto& s : staged) {
        if (!s.temp.empty()) {
            Statement d(db_, "DELETE FROM pending_files WHERE temp_name = ?");
            d.bind(1, s.temp.filename().string()).run();
        }
    }
    tx.commit();
}

// Lists the assets in the order in which they were inserted; entries() sorts by creation time
// instead.
std::vector<PhotoAsset> PhotoCatalog::assets() {
    std::lock_guard lock(mutex_);
    std::vector<PhotoAsset> out;
    Statement q(db_, "SELECT local_identifier, media_type, media_subtypes, creation_ms,"
                     " duration_ms FROM assets ORDER BY id");
    while (q.step() == SQLITE_ROW) {
        out.push_back(assetOf(q));
    }
    return out;
}

// One query fetches assets and resources together, which spares a lookup per asset. The join
// leaves out assets without resources.
std::vector<PhotoAssetEntry> PhotoCatalog::entries() {
    std::lock_guard lock(mutex_);
    std::vector<PhotoAssetEntry> out;
    Statement q(db_, "SELECT a.local_identifier, a.media_type, a.media_subtypes, a.creation_ms,"
                     " a.duration_ms, r.type, r.original_filename, r.path, r.size, a.id"
                     " FROM assets a JOIN resources r ON r.asset_id = a.id"
                     " ORDER BY a.creation_ms DESC, a.id DESC, r.id");
    // The rows of an asset follow one another because a.id is part of the sort order, even when
    // two assets share a creation time. A change of id starts a new entry: rows with the ids 7, 7,
    // 3 give two entries, the first with two resources. -1 stands for "no asset yet", so the first
    // row opens an entry before back() is used.
    std::int64_t current = -1;
    while (q.step() == SQLITE_ROW) {
        if (q.integer(9) != current) {
            current = q.integer(9);
            out.push_back({assetOf(q), {}});
        }
        out.back().resources.push_back({out.back().asset.localIdentifier,
                                        static_cast<PhotoResourceType>(q.integer(5)), q.text(6),
                                        fs::path(q.text(7)), std::uint64_t(q.integer(8))});
    }
    return out;
}

std::optional<PhotoAsset> PhotoCatalog::asset(const std::string& localIdentifier) {
    std::lock_guard lock(mutex_);
    Statement q(db_, "SELECT local_identifier, media_type, media_subtypes, creation_ms,"
                     " duration_ms FROM assets WHERE local_identifier = ?");
    q.bind(1, localIdentifier);
    if (q.step() != SQLITE_ROW) {
        return std::nullopt;
    }
    return assetOf(q);
}

// An unknown identifier gives an empty list and no error; asset() tells whether the asset exists.
std::vector<PhotoAssetResource> PhotoCatalog::resources(const std::string& localIdentifier) {
    std::lock_guard lock(mutex_);
    std::vector<PhotoAssetResource> out;
    Statement q(db_, "SELECT r.type, r.original_filename, r.path, r.size FROM resources r"
                     " JOIN assets a ON a.id = r.asset_id WHERE a.local_identifier = ?"
                     " ORDER BY r.id");
    q.bind(1, localIdentifier);
    while (q.step() == SQLITE_ROW) {
        out.push_back({localIdentifier, static_cast<PhotoResourceType>(q.integer(0)), q.text(1),
                       fs::path(q.text(2)), static_cast<std::uint64_t>(q.integer(3))});
    }
    return out;
}

// The SELECT turns the identifier into the asset's row id within the same statement. A recipe that
// the asset already has is replaced, since asset_id is the primary key.
Result<> PhotoCatalog::setEditRecipe(const std::string& localIdentifier, const EditRecipe& recipe) {
    std::lock_guard lock(mutex_);
    Statement q(db_, "INSERT OR REPLACE INTO edit_recipes(asset_id, edit, original,"
                     " original_sha256) SELECT id, ?, ?, ? FROM assets WHERE local_identifier = ?");
    q.bind(1, recipe.edit)
        .bind(2, recipe.original.string())
        .bind(3, recipe.originalDigest)
        .bind(4, localIdentifier);
    if (!q.run()) {
        return databaseError(db_, std::string(tr("无法记下照片的编辑：")) + sqlite3_errmsg(db_));
    }
    // An unknown identifier is no error for SQLite: the SELECT finds no row and nothing is
    // inserted. The count of changed rows reveals it, and it has to be read before another
    // statement on this connection changes it.
    if (sqlite3_changes(db_) == 0) {
        return Error{tr("照片不在图库中：") + localIdentifier, ErrorKind::notFound};
    }
    return {};
}

// Empty both for an unknown asset and for one without a recipe, as the join finds no row in either
// case.
std::optional<EditRecipe> PhotoCatalog::editRecipe(const std::string& localIdentifier) {
    std::lock_guard lock(mutex_);
    Statement q(db_, "SELECT r.edit, r.original, r.original_sha256 FROM edit_recipes r"
                     " JOIN assets a ON a.id = r.asset_id WHERE a.local_identifier = ?");
    q.bind(1, localIdentifier);
    if (q.step() != SQLITE_ROW) {
        return std::nullopt;
    }
    return EditRecipe{q.text(0), fs::path(q.text(1)), q.text(2)};
}

} // namespace lumo
