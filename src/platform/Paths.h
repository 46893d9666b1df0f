#pragma once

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
// The system temporary directory.
std::filesystem::path temporary();
// The bundled resources (the page folder): $LUMO_RESOURCE_DIR, else the one set with
// setResources, else "page" beside the executable, else ../share/lumo/page beside it.
std::filesystem::path resources();
void setResources(const std::filesystem::path& dir);

// The directory holding the running executable.
std::filesystem::path executableDirectory();

} // namespace lumo::Paths
