#pragma once

#include <chrono>
#include <filesystem>

namespace lumo::Paths {

// The user's documents directory (XDG, else ~/Documents).
std::filesystem::path documents();
// The user's pictures directory (XDG, else ~/Pictures).
std::filesystem::path pictures();
// Per-user application data: $XDG_DATA_HOME/lumo (the application-support directory).
std::filesystem::path applicationSupport();
// Per-user configuration: $XDG_CONFIG_HOME/lumo.
std::filesystem::path configuration();
// The user's private temporary folder: "lumo-<uid>" in the system temporary directory, a real
// directory (never a link) owned by the user with mode 0700, created when missing. Another user
// cannot plant files or links there, and users never share it. See privateFolderIn.
std::filesystem::path temporary();

// The private folder to use in base: base/"lumo-<uid>" as above. Something else already there is
// never used: a link, a file or a folder others may write to that the user owns is set aside and
// removed, and a fresh folder takes its place; what belongs to someone else stays untouched and a
// fresh folder "lumo-<uid>-XXXXXX" of this process's own stands in (and is logged). When nothing
// can be made, the intended path, so that writes below it fail.
std::filesystem::path privateFolderIn(const std::filesystem::path& base);

// Removes what earlier runs left in the private temporary folder: its top-level files, and the
// entries of its folders ("lumo-live", "lumo-inbox" ...; the folders themselves stay), last
// changed before cutoff; and this user's stand-in folders of earlier runs in base. Entries are
// never followed through links. Does file system work: not for the main thread.
void removeStaleTemporaryFiles(const std::filesystem::path& base,
                               std::chrono::system_clock::time_point cutoff);
// The same for the system temporary directory, with what is over a day old.
void removeStaleTemporaryFiles();
// The bundled resources (the page folder): $LUMO_RESOURCE_DIR, else the one set with
// setResources, else "page" beside the executable, else ../share/lumo/page beside it.
std::filesystem::path resources();
void setResources(const std::filesystem::path& dir);

// The directory holding the running executable.
std::filesystem::path executableDirectory();

} // namespace lumo::Paths
