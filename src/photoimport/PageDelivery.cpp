/*
 * Feeds imported files to the page as script calls: the recipes first, then for each file a begin
 * call, its Base64 chunks and an end call. deliver() records what each name stands for, opens the
 * files and starts a Run, which reads a chunk only while fewer than chunksInFlight evaluations are
 * unanswered; each answer drives the next step. The two name maps outlive the deliveries and
 * answer originalOf() and storedOf() later; they have no lock and rely on the main thread checks.
 */
#include "PageDelivery.h"

#include "bridge/ScriptLiteral.h"
#include "platform/Base64.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <span>
#include <utility>

namespace lumo::PageDelivery {

using ScriptLiteral::js;

// Rounds up twice, to whole Base64 groups and then to whole chunks: 135000 bytes give 180000
// characters and 1 chunk, 135001 bytes give 180004 and 2. Size 0 computes to 0 and is raised to 1.
// Run::step() cuts the file by chunkBytes, so both must agree on the count told in the begin call.
std::uint64_t chunkCount(std::uint64_t size) {
    std::uint64_t characters = (size + 2) / 3 * 4;
    std::uint64_t total = (characters + chunkCharacters - 1) / chunkCharacters;
    return total < 1 ? 1 : total;
}

std::string fileCall(const std::string& name, const std::string& mime, std::uint64_t total) {
    return "window.__lumoLiveFile(" + js(name) + ", " + js(mime) + ", " + std::to_string(total) +
           ");";
}

std::string chunkCall(const std::string& name, std::uint64_t index, const std::string& piece) {
    std::string literal = js(piece);
    std::string call;
    call.reserve(literal.size() + name.size() + 48);
    call += "window.__lumoLiveChunk(";
    call += js(name);
    call += ", ";
    call += std::to_string(index);
    call += ", ";
    call += literal;
    call += ");";
    return call;
}

std::string fileEndCall(const std::string& name) {
    return "window.__lumoLiveFileEnd(" + js(name) + ");";
}

std::string recipeCall(const std::string& name, const PickedItem::Recipe& recipe,
                       const std::optional<std::string>& originalName) {
    JsonValue told = JsonValue::object();
    // Kept as the page wrote it; a recipe that is no JSON any more reaches it as null.
    told["recipe"] = JsonValue::parse(recipe.edit, nullptr, false);
    // With exceptions off, a failed parse yields a discarded value, which would not dump as valid
    // JSON.
    if (told["recipe"].is_discarded()) {
        told["recipe"] = nullptr;
    }
    // Without a delivered original the recipe's own word is overruled: even "unchanged" is told as
    // "missing", with a null name.
    told["original"] = originalName ? recipe.original : "missing";
    told["originalName"] = originalName ? JsonValue(*originalName) : JsonValue();
    return "window.__lumoEditRecipe(" + js(name) + ", " + js(told.dump()) + ");";
}

namespace {

// Owns its descriptor. Moving leaves -1 behind, so the emptied source does not close a descriptor
// the new object still uses, as when the vector grows.
struct OpenFile {
    PickedItem item;
    int fd = -1;
    std::uint64_t size = 0;
    std::uint64_t total = 1;

    OpenFile() = default;
    OpenFile(OpenFile&& other) noexcept
        : item(std::move(other.item)), fd(std::exchange(other.fd, -1)), size(other.size),
          total(other.total) {}
    OpenFile(const OpenFile&) = delete;
    ~OpenFile() { close(); }
    void close() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
};

// A regular file opened for reading, with its size; none when it cannot be read.
std::optional<OpenFile> openItem(PickedItem item) {
    int fd = ::open(item.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    OpenFile file;
    file.fd = fd;
    struct stat st {};
    // Asks the open descriptor rather than the path, so type and size belong to the very file that
    // will be read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt; // file closes the descriptor
    }
    file.item = std::move(item);
    file.size = static_cast<std::uint64_t>(st.st_size);
    file.total = chunkCount(file.size);
    return file;
}

// Reads exactly length bytes at offset; false on an error or when the file ended early.
bool readAt(int fd, std::uint64_t offset, std::size_t length, std::vector<std::uint8_t>& out) {
    // pread may return less than asked, so it repeats until the length is reached; 0 means the
    // file ended early and counts as failure. Length 0 succeeds without reading, which is how an
    // empty file gets its one empty chunk.
    out.resize(length);
    std::size_t got = 0;
    while (got < length) {
        ssize_t n = ::pread(fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// One delivery: the calls go out in order; chunk calls wait for room in a small window of
// evaluations the web view has not answered yet, so that a large file never sits in memory
// whole, neither here nor queued in the web view.
class Run : public std::enable_shared_from_this<Run> {
public:
    Run(std::weak_ptr<ScriptTarget> web, std::vector<OpenFile> files,
        std::function<void(std::size_t)> done)
        : web_(std::move(web)), files_(std::move(files)), done_(std::move(done)) {}

    void pump() {
        // An answer that arrives while step() is running must not start a second loop over the
        // same counters. It only lowers inFlight_, and the running loop sees the freed room.
        if (pumping_ || finished_) {
            return;
        }
        pumping_ = true;
        step();
        pumping_ = false;
    }

private:
    void step() {
        auto target = web_.lock();
        if (!target) {
            finish();
            return;
        }
        while (inFlight_ < chunksInFlight) {
            if (current_ == files_.size()) {
                // Every call is out, but chunks may be unanswered; the last answer pumps again and
                // finishes then.
                if (inFlight_ == 0) {
                    finish();
                }
                return;
            }
            OpenFile& file = files_[current_];
            if (!begun_) {
                target->evaluate(fileCall(file.item.name, file.item.mime, file.total));
                begun_ = true;
                nextChunk_ = 0;
                continue;
            }
            if (nextChunk_ < file.total) {
                // For 300000 bytes the offsets are 0, 135000 and 270000, and the last length is
                // 30000. The inner min keeps the unsigned subtraction from wrapping.
                std::uint64_t offset = nextChunk_ * chunkBytes;
                std::size_t length = static_cast<std::size_t>(
                    std::min<std::uint64_t>(chunkBytes, file.size - std::min(offset, file.size)));
                if (!readAt(file.fd, offset, length, buffer_)) {
                    // The file changed or failed under us after its begin call: the page does not
                    // get an end call for it, so it never takes a short file for a whole one.
                    Log::warning("import delivery could not read %@", file.item.file.string());
                    nextFile();
                    continue;
                }
                std::string piece = Base64::encode(std::span<const std::uint8_t>(buffer_));
                // Counted before the call, since an answer given during evaluate() would otherwise
                // take the counter below zero. The callback's self keeps the Run alive once
                // deliver() has returned.
                ++inFlight_;
                target->evaluate(chunkCall(file.item.name, nextChunk_, piece),
                                 [self = shared_from_this()](std::optional<JsonValue>) {
                                     --self->inFlight_;
                                     self->pump();
                                 });
                ++nextChunk_;
                continue;
            }
            target->evaluate(fileEndCall(file.item.name));
            ++delivered_;
            nextFile();
        }
    }

    // Closes the descriptor at once but keeps the entry, so current_ stays a valid index into
    // files_.
    void nextFile() {
        files_[current_].close();
        ++current_;
        begun_ = false;
    }

    void finish() {
        if (finished_) {
            return;
        }
        // Set before done is called, so late answers and calls made from done find nothing left to
        // do. Clearing files_ closes whatever an early stop left open.
        finished_ = true;
        files_.clear();
        buffer_ = {};
        if (auto done = std::move(done_)) {
            done(delivered_);
        }
    }

    std::weak_ptr<ScriptTarget> web_;
    std::vector<OpenFile> files_;
    std::function<void(std::size_t)> done_;
    std::vector<std::uint8_t> buffer_;
    std::size_t current_ = 0;
    std::uint64_t nextChunk_ = 0;
    bool begun_ = false;
    std::size_t inFlight_ = 0;
    std::size_t delivered_ = 0;
    bool pumping_ = false;
    bool finished_ = false;
};

} // namespace

namespace {

// Grows over the life of the process: a later delivery replaces an entry of the same name, and
// none is removed.
std::map<std::string, std::filesystem::path>& delivered() {
    static std::map<std::string, std::filesystem::path> names;
    return names;
}

std::map<std::string, std::filesystem::path>& storedFiles() {
    static std::map<std::string, std::filesystem::path> names;
    return names;
}

} // namespace

namespace {

std::optional<std::filesystem::path>
lookUp(const std::map<std::string, std::filesystem::path>& names, const std::string& name) {
    MainQueue::requireMainThread();
    auto it = names.find(name);
    if (it == names.end()) {
        return std::nullopt;
    }
    return it->second;
}

} // namespace

std::optional<std::filesystem::path> originalOf(const std::string& name) {
    return lookUp(delivered(), name);
}

std::optional<std::filesystem::path> storedOf(const std::string& name) {
    return lookUp(storedFiles(), name);
}

void deliver(std::weak_ptr<ScriptTarget> webView, std::vector<PickedItem> items,
             std::function<void(std::size_t delivered)> done) {
    MainQueue::requireMainThread();
    // Recorded before anything is opened, so a name resolves even if its file then fails to open
    // or the web view is gone.
    for (const auto& item : items) {
        delivered()[item.name] = item.original.empty() ? item.file : item.original;
        if (item.stored.empty()) {
            // An earlier delivery may have stored a place under this name; left in, it would be
            // taken for this item's.
            storedFiles().erase(item.name);
        } else {
            storedFiles()[item.name] = item.stored;
        }
    }
    if (webView.expired()) {
        if (done) {
            done(0);
        }
        return;
    }
    std::vector<OpenFile> files;
    files.reserve(items.size());
    // The items are moved from here on; only files holds usable ones.
    for (auto& item : items) {
        if (auto file = openItem(std::move(item))) {
            files.push_back(std::move(*file));
        }
    }
    // The page hears of every recipe before the files, so that it knows an original for what it
    // is when it comes.
    if (auto target = webView.lock()) {
        for (const auto& file : files) {
            if (!file.item.recipe) {
                continue;
            }
            std::optional<std::string> originalName;
            // Searches the opened files only, so an original that failed to open yields no name
            // and is told as missing. Should several carry the group, the last one wins.
            for (const auto& other : files) {
                if (other.item.originalOf == file.item.recipe->group) {
                    originalName = other.item.name;
                }
            }
            target->evaluate(recipeCall(file.item.name, *file.item.recipe, originalName));
        }
    }
    auto run = std::make_shared<Run>(std::move(webView), std::move(files), std::move(done));
    run->pump();
}

} // namespace lumo::PageDelivery
