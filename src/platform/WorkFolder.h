#pragma once
// Folders that hold the work of one run until it is complete, so that an interrupted run leaves
// nothing a reader could take for a result.

#include "platform/Result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace lumo {

// A new private folder for one run's work products. While it lasts it holds a lock (a ".lock" file
// in it, locked with flock), so a later run can tell a folder that a killed process left behind
// (its lock is free) from one in use. Destroying it removes the folder with what is in it, unless
// it was kept; removeAllUnderWay removes every folder of the process that is still under way.
class WorkFolder {
public:
    // The prefix of the folders in which files are made beside the place they go to.
    static constexpr std::string_view partialPrefix = ".lumo-partial-";

    // A new folder "<prefix>XXXXXX" inside parent. Folders with the same prefix that earlier runs
    // left there (unlocked, not kept) are removed first.
    static Result<WorkFolder> create(const std::filesystem::path& parent, std::string_view prefix);

    WorkFolder(WorkFolder&& other) noexcept;
    WorkFolder& operator=(WorkFolder&& other) noexcept;
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    ~WorkFolder();

    const std::filesystem::path& path() const { return dir_; }

    // The work is complete and its products stay where they are: the lock goes, and neither this
    // object nor a later run removes the folder.
    void keep();

    // Moves the file at from (inside this folder) to to, replacing what is there, and flushes to's
    // folder; a failure names the cause.
    static Result<> moveInto(const std::filesystem::path& from, const std::filesystem::path& to);

    // Removes every folder of this process that is under way (neither kept nor destroyed), for a
    // process that is about to end on a signal. Runs on any thread; afterwards no folder of the
    // process can be removed or kept again, since the process is expected to end at once.
    static void removeAllUnderWay();

private:
    WorkFolder(std::filesystem::path dir, int lockFd);
    void release(bool remove);

    std::filesystem::path dir_;
    int lockFd_ = -1;
};

} // namespace lumo
