/*
 * Copies files named by URI into local temporary folders through GIO. fetch posts one task to a
 * worker, which makes a fresh batch folder and runs copyOne on the addresses one after another. A
 * failed address is recorded with its reason and does not stop the rest. Both lists then travel
 * back in an Outcome to the reply, which hands them to done.
 */
#include "RemoteFiles.h"

#include "platform/FileNames.h"
#include "platform/Paths.h"
#include "platform/Sequence.h"
#include "platform/WorkerPool.h"

#include <gio/gio.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace lumo::RemoteFiles {
namespace fs = std::filesystem;

namespace {

// Takes ownership of error: the caller's pointer dangles afterwards and must not be read or freed
// again. A null error gives an empty reason.
std::string reasonOf(GError* error) {
    std::string reason = error ? error->message : "";
    g_clear_error(&error);
    return reason;
}

// One address into folder; the copy, or the reason it failed.
bool copyOne(const std::string& address, const fs::path& folder, fs::path& copy,
             std::string& reason) {
    GFile* source = g_file_new_for_uri(address.c_str());
    char* base = g_file_get_basename(source);
    std::string name = FileNames::safeName(base ? base : "", "download");
    g_free(base);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        g_object_unref(source);
        reason = ec.message();
        return false;
    }
    // Set before the copy is tried, so after a failure it names a removed file; fetch uses it only
    // on success.
    copy = folder / name;
    GFile* target = g_file_new_for_path(copy.c_str());
    GError* error = nullptr;
    bool ok = g_file_copy(source, target, G_FILE_COPY_NONE, nullptr, nullptr, nullptr, &error);
    g_object_unref(target);
    g_object_unref(source);
    if (!ok) {
        reason = reasonOf(error);
        // A transfer that breaks off midway can leave a partial file behind.
        fs::remove(copy, ec);
    }
    return ok;
}

} // namespace

void fetch(std::vector<std::string> addresses, Fetched done) {
    // With no addresses nothing is posted and done is not called.
    if (addresses.empty()) {
        return;
    }
    fs::path downloads = Paths::temporary() / "lumo-downloads";
    struct Outcome {
        std::vector<fs::path> copies;
        std::vector<Failure> failures;
    };
    WorkerPool::postTaskAndReply(
        [addresses = std::move(addresses), downloads] {
            std::vector<fs::path> copies;
            std::vector<Failure> failures;
            std::error_code ec;
            fs::create_directories(downloads, ec);
            std::string folder = (downloads / "XXXXXX").string();
            // g_mkdtemp writes the chosen name over the X's in folder itself, so folder is the
            // finished path once the call succeeds. An empty base marks failure, and each address
            // is then reported with folderError.
            fs::path base = g_mkdtemp(folder.data()) ? fs::path(folder) : fs::path();
            std::string folderError = base.empty() ? (ec ? ec.message() : g_strerror(errno)) : "";
            for (std::size_t i = 0; i < addresses.size(); ++i) {
                fs::path copy;
                std::string reason;
                // A folder per file keeps each name as it was, even when two addresses share one.
                if (base.empty()) {
                    failures.push_back({addresses[i], folderError});
                } else if (copyOne(addresses[i], base / std::to_string(i), copy, reason)) {
                    copies.push_back(std::move(copy));
                } else {
                    failures.push_back({addresses[i], std::move(reason)});
                }
            }
            return Outcome{std::move(copies), std::move(failures)};
        },
        [done = std::move(done)](Outcome outcome) {
            done(std::move(outcome.copies), std::move(outcome.failures));
        });
}

} // namespace lumo::RemoteFiles
