// The catalog's index of the person's folders: walking them, reading what changed, and making
// assets of what was found.
#include "CatalogSql.h"
#include "PhotoCatalog.h"
#include "platform/Text.h"
#include "platform/Uuid.h"
#include "platform/WorkerPool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <unordered_map>

namespace lumo {
namespace fs = std::filesystem;
using namespace catalogsql;

namespace {

// Nanoseconds since 1970 in one number, so that a change within the same second still shows.
// Present-day values, about 1.7e18, fit in 64 signed bits.
std::int64_t mtimeOf(const struct stat& st) {
    return std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Marks a file whose facts were read while it changed: any later look finds it changed.
constexpr std::int64_t unsettledTime = -1;

// Strictly below: a folder is not inside itself. The check for the slash keeps "/a/bc" out of
// "/a/b". The folder must come without a trailing slash, which is why callers strip it.
bool inside(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

std::string baseName(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Gives an empty string for a path without a slash and for one directly under the root.
std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Runs work(i) for every i below count on the caller's thread and on idle workers of the pool.
// Safe on any thread, a worker of the pool included: helpers that start late find nothing left.
void inParallel(std::size_t count, const std::function<void(std::size_t)>& work) {
    // Everything a helper touches before it knows whether work is left. Held by shared_ptr,
    // because a helper may still be queued in the pool after the call has returned.
    struct Shared {
        // Hands out each index once. It runs past count as the threads find the end, so the checks
        // compare with "less than" or "at least", not with equality.
        std::atomic<std::size_t> next{0};
        std::size_t count = 0;
        std::mutex mutex;
        std::condition_variable idle;
        // Helpers that have entered and not yet left, changed only under the mutex.
        int active = 0;
        std::function<void(std::size_t)> work;
    };
    auto shared = std::make_shared<Shared>();
    shared->count = count;
    shared->work = work;
    auto drain = [](Shared& s) {
        for (std::size_t i; (i = s.next.fetch_add(1)) < s.count;) {
            s.work(i);
        }
    };
    // The caller takes part, so one item needs no helper, and 3 items need at most 2 however large
    // the pool is.
    unsigned helpers = std::min<std::size_t>(WorkerPool::threadCount(), count > 1 ? count - 1 : 0);
    for (unsigned h = 0; h < helpers; ++h) {
        WorkerPool::async([shared, drain] {
            {
                // Looking for work and signing in happen under one lock. A helper is therefore
                // either counted before the caller checks active, or it arrives after the caller
                // has drained the indices and leaves without calling work, whose references may be
                // dead by then.
                std::lock_guard lock(shared->mutex);
                if (shared->next.load() >= shared->count) {
                    return;
                }
                ++shared->active;
            }
            drain(*shared);
            std::lock_guard lock(shared->mutex);
            if (--shared->active == 0) {
                shared->idle.notify_all();
            }
        });
    }
    drain(*shared);
    std::unique_lock lock(shared->mutex);
    // Waits only for helpers that signed in, not for queued ones; waiting for those could block
    // forever when the caller itself occupies a pool thread.
    shared->idle.wait(lock, [&] { return shared->active == 0; });
}

} // namespace

// One file as a walk finds it or as the catalog remembers it. The type is private to PhotoCatalog,
// so the free functions below cannot name it and take it as a template parameter.
struct PhotoCatalog::Seen {
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtimeNs = 0;
};

namespace {

using Visited = std::set<std::pair<std::uint64_t, std::uint64_t>>;

// One folder's indexable files and, when asked, its subfolders.
template <class Seen> struct Listing {
    std::string folder;
    bool recursive = false;
    // Stays false when the folder could not be opened or examined; walk() then leaves it out of
    // the folders and files it reports.
    bool opened = false;
    std::pair<std::uint64_t, std::uint64_t> identity{}; // device and inode
    std::vector<Seen> files{};
    std::vector<std::string> below{};
};

// Fills in one listing and touches nothing else, so several can run at once on different elements.
// A folder that cannot be opened is left as it was.
template <class Seen> void list(Listing<Seen>& l) {
    DIR* d = ::opendir(l.folder.c_str());
    if (!d) {
        return;
    }
    struct stat self;
    if (::fstat(::dirfd(d), &self) != 0) {
        ::closedir(d);
        return;
    }
    l.opened = true;
    // Taken from the open descriptor, so the identity belongs to the folder actually listed even
    // if the path is renamed meanwhile.
    l.identity = {std::uint64_t(self.st_dev), std::uint64_t(self.st_ino)};
    const int dfd = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
        const char* name = e->d_name;
        // Hidden names: the library's own temporary files, thumbnails, trash, settings.
        if (name[0] == '.') {
            continue;
        }
        unsigned char type = e->d_type;
        bool wanted = PhotoFacts::indexable(name);
        // Some file systems do not tell an entry's type (DT_UNKNOWN). With an indexable name such
        // an entry is examined as a file further down; otherwise it could only matter as a folder,
        // and is looked up just when subfolders are wanted.
        if (type == DT_DIR || (type == DT_UNKNOWN && !wanted)) {
            if (l.recursive) {
                struct stat st;
                // Not following links means that a link to a folder is no folder here, which also
                // keeps the walk out of link loops.
                if (type == DT_DIR ||
                    (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))) {
                    l.below.push_back(l.folder + "/" + name);
                }
            }
            continue;
        }
        if (!wanted || (type != DT_REG && type != DT_UNKNOWN)) {
            continue;
        }
        struct stat st;
        // Supplies the size and time that update() compares, and settles the type where readdir
        // gave none. An entry that vanished since it was listed is skipped.
        if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        l.files.push_back({l.folder + "/" + name, std::uint64_t(st.st_dev),
                           std::uint64_t(st.st_ino), std::uint64_t(st.st_size), mtimeOf(st)});
    }
    ::closedir(d);
}

// Walks the scopes a level of folders at a time, the folders of a level listed in parallel
// (a large tree is mostly waiting for the file system); each folder once. entering() gets each
// level before it is listed.
template <class Seen, class Scope>
void walk(const std::vector<Scope>& scopes, std::vector<Seen>& files,
          std::vector<fs::path>& folders, const PhotoCatalog::Entering& entering) {
    // Folders already reported, by device and inode. Overlapping scopes or a second path to the
    // same folder lead here twice, and its files must be taken once.
    Visited visited;
    std::vector<Listing<Seen>> level;
    for (const auto& scope : scopes) {
        level.push_back({scope.folder.string(), scope.recursive});
    }
    while (!level.empty()) {
        if (entering) {
            std::vector<fs::path> entered;
            for (const auto& l : level) {
                entered.push_back(l.folder);
            }
            // Called before the folders are opened, so it may also receive some that turn out to
            // be unreadable or already visited.
            entering(entered);
        }
        // Each index writes its own element of level, and level is not resized until all are done.
        // The results are merged on this thread afterwards, so visited, files and folders need no
        // lock.
        inParallel(level.size(), [&](std::size_t i) { list(level[i]); });
        std::vector<Listing<Seen>> next;
        for (auto& l : level) {
            if (!l.opened || !visited.insert(l.identity).second) {
                continue;
            }
            folders.push_back(l.folder);
            files.insert(files.end(), std::make_move_iterator(l.files.begin()),
                         std::make_move_iterator(l.files.end()));
            for (auto& sub : l.below) {
                // Subfolders are collected only for recursive listings, so whatever is in below is
                // walked recursively too.
                next.push_back({std::move(sub), true});
            }
        }
        level = std::move(next);
    }
}

} // namespace

// Takes the mutex itself, so it must be called without it; update() does so before its first lock.
std::vector<fs::path> PhotoCatalog::indexedFolders() {
    std::vector<std::string> all;
    if (!location_.pictures.empty()) {
        all.push_back(location_.pictures.string());
    }
    all.push_back(location_.folder.string());
    {
        std::lock_guard lock(mutex_);
        Statement q(db_, "SELECT path FROM folders ORDER BY path");
        while (q.step() == SQLITE_ROW) {
            all.push_back(q.text(0));
        }
    }
    std::vector<fs::path> roots;
    for (const auto& folder : all) {
        bool covered = std::any_of(all.begin(), all.end(), [&](const std::string& other) {
            // Of equal paths only the first survives, told apart by its place in the vector;
            // without that test equal entries would remove each other. From "/p", "/p/Lumo" and
            // "/p" just the first "/p" is left.
            return inside(folder, other) || (other == folder && &other < &folder);
        });
        if (!covered) {
            roots.push_back(folder);
        }
    }
    return roots;
}

Result<> PhotoCatalog::addFolder(const fs::path& given) {
    std::error_code ec;
    // Normalised by its text only: "." and ".." go, links are not resolved. The path may keep a
    // trailing slash, which is stripped below because inside() expects none.
    fs::path folder = fs::absolute(given, ec).lexically_normal();
    std::string text = folder.string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    if (ec || !fs::is_directory(text, ec)) {
        return Error{tr("不是文件夹：") + given.string(), ErrorKind::notFound};
    }
    std::lock_guard lock(mutex_);
    // A path that conflicts with one already recorded is ignored, and the call still succeeds.
    Statement q(db_, "INSERT OR IGNORE INTO folders(path) VALUES(?)");
    if (!q.bind(1, text).run()) {
        return Error{std::string(tr("照片目录写入失败：")) + sqlite3_errmsg(db_)};
    }
    return {};
}

PhotoCatalog::IndexReport PhotoCatalog::index(const std::vector<IndexScope>& scopes,
                                              const Stop& stop, const Entering& entering) {
    return update(scopes, false, stop, entering);
}

// Passing true makes all recorded files count as in scope, so those outside the present roots, not
// found by the walk, are dropped.
PhotoCatalog::IndexReport PhotoCatalog::indexAll(const Stop& stop, const Entering& entering) {
    std::vector<IndexScope> scopes;
    for (const auto& root : indexedFolders()) {
        scopes.push_back({root, true});
    }
    return update(scopes, true, stop, entering);
}

// Walks the scopes, compares the result with the recorded files, reads what is new or changed,
// then writes it all in one transaction. The mutex is held only while loading the records and
// while writing, not during the walk or the reading, which can take long. A stop gives an empty
// report, so changed() is false and folders is empty too.
PhotoCatalog::IndexReport PhotoCatalog::update(const std::vector<IndexScope>& given,
                                               bool forgetOutside, const Stop& stopWhen,
                                               const Entering& entering) {
    const Stop stop = stopWhen ? stopWhen : [] { return false; };
    IndexReport report;
    const auto roots = indexedFolders();
    // Only what lies in an indexed folder, each folder once.
    std::vector<IndexScope> scopes;
    for (const auto& scope : given) {
        // Brought to the same spelling as the roots, since the comparisons below are on text.
        std::string folder = scope.folder.lexically_normal().string();
        while (folder.size() > 1 && folder.back() == '/') {
            folder.pop_back();
        }
        bool indexed = std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) {
            return folder == root.string() || inside(folder, root.string());
        });
        if (indexed) {
            scopes.push_back({folder, scope.recursive});
        }
    }

    std::vector<Seen> seen;
    walk(scopes, seen, report.folders, entering);
    if (stop()) {
        return {};
    }
    report.seen = seen.size();

    // What the catalog remembers of the scopes.
    std::unordered_map<std::string, Seen> known;
    {
        std::lock_guard lock(mutex_);
        Statement q(db_, "SELECT path, device, inode, size, mtime_ns FROM files");
        while (q.step() == SQLITE_ROW) {
            std::string path = q.text(0);
            // Only records in scope may be judged missing: the walk says nothing about files
            // elsewhere, and they would be taken for removed.
            bool inScope = forgetOutside;
            for (const auto& scope : scopes) {
                const std::string folder = scope.folder.string();
                // Without recursion only direct children count. For folder "/p" the search for a
                // slash starts after "/p/", finds one in "/p/a/x.jpg" and leaves that file out.
                if (inside(path, folder) &&
                    (scope.recursive || path.find('/', folder.size() + 1) == std::string::npos)) {
                    inScope = true;
                    break;
                }
            }
            if (inScope) {
                known.emplace(path,
                              Seen{path, std::uint64_t(q.integer(1)), std::uint64_t(q.integer(2)),
                                   std::uint64_t(q.integer(3)), q.integer(4)});
            }
        }
    }

    // Points into seen, as toRead does later, so seen must not be changed from here on.
    std::vector<const Seen*> fresh;
    for (const auto& file : seen) {
        auto it = known.find(file.path);
        if (it != known.end() && it->second.size == file.size &&
            it->second.mtimeNs == file.mtimeNs) {
            known.erase(it);
            continue;
        }
        // Still there but changed: taken out of known so that it is not counted as gone, and read
        // again.
        if (it != known.end()) {
            known.erase(it);
        }
        fresh.push_back(&file);
    }
    // What is left of known has gone; some of it may have moved.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> gone;
    for (const auto& [path, file] : known) {
        // When several lost paths shared an inode, as hard links do, emplace keeps one of them;
        // the others count as removed unless they are found otherwise.
        gone.emplace(std::pair{file.device, file.inode}, path);
    }
    std::vector<std::pair<std::string, std::string>> moves;
    std::vector<const Seen*> toRead;
    for (const Seen* file : fresh) {
        auto it = gone.find({file->device, file->inode});
        if (it != gone.end()) {
            const Seen& was = known.at(it->second);
            // An inode number alone does not prove a move, since file systems reuse the numbers of
            // deleted files. Size and time have to agree too; otherwise the file is read as new.
            if (was.size == file->size && was.mtimeNs == file->mtimeNs) {
                moves.emplace_back(it->second, file->path);
                // known is erased first because its key is taken from the entry of gone, which the
                // next line destroys.
                known.erase(it->second);
                gone.erase(it);
                continue;
            }
        }
        toRead.push_back(file);
    }

    // Sized in advance, so each thread fills its own slot and the vector does not move under them.
    std::vector<FileRecord> records(toRead.size());
    std::atomic<std::size_t> unsettled{0};
    std::atomic<bool> stopped{false};
    inParallel(toRead.size(), [&](std::size_t i) {
        // Asked at every 64th file to keep the cost down. stop may run on pool threads and on
        // several at once, so it has to be callable that way. Once one thread sees true, the
        // others skip their remaining files.
        if (stopped || (i % 64 == 0 && stop())) {
            stopped = true;
            return;
        }
        const Seen& file = *toRead[i];
        FileRecord& r = records[i];
        r = {file.path, file.device,  file.inode,
             file.size, file.mtimeNs, PhotoFacts::read(file.path)};
        struct stat now;
        // Compares with the values from the walk, not from just before the read, so a change at
        // any point in between is noticed. The facts are recorded all the same, under a time that
        // makes the next update read the file again.
        if (::lstat(file.path.c_str(), &now) != 0 || std::uint64_t(now.st_size) != file.size ||
            mtimeOf(now) != file.mtimeNs) {
            r.mtimeNs = unsettledTime;
            ++unsettled;
        }
    });
    if (stopped) {
        return {};
    }
    report.read = toRead.size();
    report.unsettled = unsettled;
    report.renamed = moves.size();
    report.removed = known.size();
    // Without changes the write transaction is not even opened, so a quiet update does not wait
    // for other processes.
    if (!report.changed()) {
        return report;
    }

    std::lock_guard lock(mutex_);
    WriteTransaction tx(db_);
    bool ok = tx.isOpen();
    std::set<std::string> affected;
    {
        // A move changes the path in both tables and leaves the asset as it is; moved paths are
        // not added to affected, so regroup() is not asked to rebuild their assets.
        Statement moveFile(db_, "UPDATE files SET path = ?2 WHERE path = ?1");
        // An indexed asset takes its file's new name as original filename, while an asset added
        // here keeps the name it came with.
        Statement moveResource(db_, "UPDATE resources SET path = ?2,"
                                    " original_filename = CASE WHEN (SELECT origin FROM assets"
                                    " WHERE id = asset_id) = 1 THEN ?3 ELSE original_filename END"
                                    " WHERE path = ?1");
        for (const auto& [from, to] : moves) {
            ok = ok && moveFile.reset().bind(1, from).bind(2, to).run() &&
                 moveResource.reset().bind(1, from).bind(2, to).bind(3, baseName(to)).run();
        }
        // The rows are deleted and recorded before regroup() runs, because it tells a lost file
        // from a changed one by whether a row in files remains.
        Statement forget(db_, "DELETE FROM files WHERE path = ?");
        for (const auto& [path, file] : known) {
            ok = ok && forget.reset().bind(1, path).run();
            affected.insert(path);
        }
    }
    for (const auto& record : records) {
        ok = ok && recordFile(record);
        affected.insert(record.path);
    }
    // Commits only if each step before succeeded. Once ok is false the remaining writes are
    // skipped.
    ok = ok && regroup(std::move(affected)) && tx.commit();
    if (!ok) {
        // Nothing was recorded: the next update finds the same changes again.
        report.read = report.renamed = report.removed = 0;
    }
    return report;
}

// Replaces the row of a path recorded before, so new and changed files go the same way. SQLite
// integers are signed 64-bit; device, inode and size are cast here and cast back when read, which
// preserves their bits.
bool PhotoCatalog::recordFile(const FileRecord& file) {
    Statement q(db_, "INSERT OR REPLACE INTO files(path, device, inode, size, mtime_ns, media_type,"
                     " content_identifier, capture_ms, duration_ms, motion)"
                     " VALUES(?,?,?,?,?,?,?,?,?,?)");
    return q.bind(1, file.path)
        .bind(2, std::int64_t(file.device))
        .bind(3, std::int64_t(file.inode))
        .bind(4, std::int64_t(file.size))
        .bind(5, file.mtimeNs)
        .bind(6, std::int64_t(file.facts.type))
        .bind(7, file.facts.contentIdentifier)
        .bind(8, file.facts.captureTime)
        .bind(9, file.facts.durationMs)
        .bind(10, std::int64_t(file.facts.holdsMotion))
        .run();
}

// Works on assets the index made itself (origin 1); paths in assets added here are passed over.
// For a Live Photo of a.heic and a.mov, paths holding only a.heic leaves a.mov in released, to be
// placed anew by the caller.
bool PhotoCatalog::dissolveIndexed(const std::vector<std::string>& paths,
                                   std::set<std::string>& released) {
    Statement owner(db_, "SELECT r.asset_id FROM resources r JOIN assets a ON a.id = r.asset_id"
                         " WHERE r.path = ? AND a.origin = 1");
    Statement members(db_, "SELECT path FROM resources WHERE asset_id = ?");
    Statement drop(db_, "DELETE FROM assets WHERE id = ?");
    bool ok = true;
    for (const auto& path : paths) {
        owner.reset().bind(1, path);
        // Also the case for the second file of a pair whose asset was dropped a moment ago through
        // the first.
        if (owner.step() != SQLITE_ROW) {
            continue;
        }
        std::int64_t asset = owner.integer(0);
        // The members are collected before the asset is deleted. Their resource rows have to go
        // with it, since regroup() places only files that no resource names.
        members.reset().bind(1, asset);
        while (members.step() == SQLITE_ROW) {
            released.insert(members.text(0));
        }
        ok = ok && drop.reset().bind(1, asset).run();
    }
    // Done after the loop, because a partner released early may turn out to be one of the given
    // paths.
    for (const auto& path : paths) {
        released.erase(path);
    }
    return ok;
}

// First settles the assets that the paths belonged to, then gathers the files left without one,
// adds possible partners from elsewhere, and builds new assets. It must run inside the caller's
// transaction: between the phases files stand without an asset, and on false the caller must not
// commit.
bool PhotoCatalog::regroup(std::set<std::string> paths) {
    bool ok = true;
    // First the assets that the changed files belonged to.
    {
        Statement owner(db_, "SELECT r.asset_id, a.origin FROM resources r JOIN assets a"
                             " ON a.id = r.asset_id WHERE r.path = ?");
        Statement indexed(db_, "SELECT size FROM files WHERE path = ? AND media_type != 0");
        Statement resize(db_, "UPDATE resources SET size = ?2 WHERE path = ?1");
        Statement unlink(db_, "DELETE FROM resources WHERE path = ?");
        Statement primaries(db_, "SELECT count(*) FROM resources WHERE asset_id = ?"
                                 " AND type IN (1, 2, 5)");
        Statement members(db_, "SELECT path FROM resources WHERE asset_id = ?");
        Statement drop(db_, "DELETE FROM assets WHERE id = ?");
        std::set<std::string> released;
        std::vector<std::string> dissolve;
        for (const auto& path : paths) {
            owner.reset().bind(1, path);
            if (owner.step() != SQLITE_ROW) {
                continue;
            }
            std::int64_t asset = owner.integer(0);
            if (owner.integer(1) == static_cast<int>(Origin::indexed)) {
                // Taken apart and built again rather than edited, since a changed file may have
                // another identifier, date or kind. The asset built in its place gets a new local
                // identifier.
                dissolve.push_back(path);
                continue;
            }
            // An asset added here keeps a file that changed and loses one that went; without its
            // still or video it is no asset any more.
            indexed.reset().bind(1, path);
            if (indexed.step() == SQLITE_ROW) {
                // The user's asset stays, whatever the file's new content is; only the recorded
                // size follows.
                ok = ok && resize.reset().bind(1, path).bind(2, indexed.integer(0)).run();
                continue;
            }
            ok = ok && unlink.reset().bind(1, path).run();
            primaries.reset().bind(1, asset);
            if (primaries.step() == SQLITE_ROW && primaries.integer(0) == 0) {
                members.reset().bind(1, asset);
                // What remained of the asset, such as the movie of a lost still, is released so
                // that it can become an indexed asset of its own.
                while (members.step() == SQLITE_ROW) {
                    released.insert(members.text(0));
                }
                ok = ok && drop.reset().bind(1, asset).run();
            }
        }
        ok = ok && dissolveIndexed(dissolve, released);
        // Released files join the paths and are considered for new assets below like the changed
        // ones.
        paths.merge(released);
    }

    // The files to place: indexed stills and movies in no asset, not being added elsewhere.
    struct Candidate {
        std::string path;
        PhotoMediaType type;
        std::string identifier;
        std::optional<std::int64_t> capture;
        std::int64_t durationMs;
        bool motion;
        std::int64_t mtimeNs;
        std::uint64_t size;
    };
    // Sorted by path, which gives the pairing below its order. The assets are built from pointers
    // into this map, so nothing may be removed from it after they are taken.
    std::map<std::string, Candidate> place;
    // Finds nothing for a file that is gone, has no usable type or already belongs to an asset, so
    // such paths drop out in consider().
    Statement facts(db_, "SELECT media_type, content_identifier, capture_ms, duration_ms, motion,"
                         " mtime_ns, size FROM files WHERE path = ?1 AND media_type != 0 AND"
                         " NOT EXISTS (SELECT 1 FROM resources WHERE path = ?1)");
    Statement pending(db_, "SELECT 1 FROM pending_files WHERE final_name = ?");
    const std::string folder = location_.folder.string();
    auto consider = [&](const std::string& path) {
        if (place.count(path)) {
            return;
        }
        // Reservations hold bare names in the library folder, so only files directly in it are
        // checked; the same name in another folder is unrelated.
        if (parentOf(path) == folder) {
            pending.reset().bind(1, baseName(path));
            if (pending.step() == SQLITE_ROW) {
                return; // an add in progress owns it
            }
        }
        facts.reset().bind(1, path);
        if (facts.step() != SQLITE_ROW) {
            return;
        }
        place.emplace(path,
                      Candidate{path, static_cast<PhotoMediaType>(facts.integer(0)), facts.text(1),
                                facts.isNull(2) ? std::nullopt : std::optional(facts.integer(2)),
                                facts.integer(3), facts.integer(4) != 0, facts.integer(5),
                                std::uint64_t(facts.integer(6))});
    };
    for (const auto& path : paths) {
        consider(path);
    }
    // Partners elsewhere: an indexed still or movie on its own that shares an identifier with a
    // file to place is taken out of its asset, so that still and movie can meet; pairs that
    // exist stay as they are.
    std::set<std::string> identifiers;
    for (const auto& [path, c] : place) {
        if (!c.identifier.empty()) {
            identifiers.insert(c.identifier);
        }
    }
    {
        // Counts the resources of the asset that holds the file: 0 when it is in none, 1 when it
        // stands alone, 2 for a finished pair, which is left out.
        Statement sharing(db_, "SELECT f.path FROM files f WHERE f.content_identifier = ? AND"
                               " (SELECT count(*) FROM resources r WHERE r.asset_id ="
                               " (SELECT asset_id FROM resources WHERE path = f.path)) < 2");
        std::vector<std::string> others;
        for (const auto& id : identifiers) {
            sharing.reset().bind(1, id);
            while (sharing.step() == SQLITE_ROW) {
                std::string other = sharing.text(0);
                if (!place.count(other)) {
                    others.push_back(std::move(other));
                }
            }
        }
        std::set<std::string> released;
        // A lone file of an asset added here can be among others. dissolveIndexed() leaves that
        // asset alone, and consider() then rejects the file because a resource still names it.
        ok = ok && dissolveIndexed(others, released);
        // Put back because dissolveIndexed() removes the paths it was given from released, and
        // these are the very files wanted as partners.
        released.insert(others.begin(), others.end());
        for (const auto& path : released) {
            consider(path);
        }
    }

    // Stills and movies of one identifier pair up in path order; the rest stand alone.
    std::map<std::string, std::pair<std::vector<const Candidate*>, std::vector<const Candidate*>>>
        byIdentifier;
    // The second pointer is the movie of a Live Photo, or null for a file that stands alone.
    std::vector<std::pair<const Candidate*, const Candidate*>> assets;
    for (const auto& [path, c] : place) {
        // A motion photo brings its own movie, so it is not paired even when it has an identifier.
        if (c.identifier.empty() || c.motion) {
            assets.emplace_back(&c, nullptr);
        } else if (c.type == PhotoMediaType::image) {
            byIdentifier[c.identifier].first.push_back(&c);
        } else {
            byIdentifier[c.identifier].second.push_back(&c);
        }
    }
    for (auto& [id, group] : byIdentifier) {
        auto& [stills, movies] = group;
        // With 3 stills and 1 movie of one identifier, the first still gets the movie and the
        // other two become photos of their own. Past pairs only one of the lists has entries left.
        std::size_t pairs = std::min(stills.size(), movies.size());
        for (std::size_t i = 0; i < std::max(stills.size(), movies.size()); ++i) {
            if (i < pairs) {
                assets.emplace_back(stills[i], movies[i]);
            } else {
                assets.emplace_back(i < stills.size() ? stills[i] : movies[i], nullptr);
            }
        }
    }
    for (const auto& [first, movie] : assets) {
        const Candidate& c = *first;
        // Nanoseconds to milliseconds, for a file that does not say when it was taken.
        std::int64_t created = c.capture.value_or(c.mtimeNs / 1000000);
        std::vector<ResourceRow> rows;
        PhotoMediaType type = c.type;
        std::uint32_t subtypes = 0;
        std::int64_t durationMs = c.durationMs;
        if (c.type == PhotoMediaType::video) {
            rows.push_back({PhotoResourceType::video, baseName(c.path), c.path, c.size});
        } else {
            rows.push_back({PhotoResourceType::photo, baseName(c.path), c.path, c.size});
            if (movie) {
                rows.push_back({PhotoResourceType::pairedVideo, baseName(movie->path), movie->path,
                                movie->size});
                durationMs = movie->durationMs;
                // The still's own time comes first, then the movie's, and the still's modification
                // time last.
                if (!c.capture && movie->capture) {
                    created = *movie->capture;
                }
            }
            if (movie || c.motion) {
                subtypes = photoMediaSubtypeLivePhoto;
            }
        }
        // After a failed insert the rest are skipped, and the false result keeps update() from
        // committing any of them.
        ok = ok && insertAsset(Uuid::random() + "/L0/001", type, subtypes, created, durationMs,
                               Origin::indexed, rows);
    }
    return ok;
}

} // namespace lumo
