#pragma once

#include <filesystem>
#include <string>

namespace lumo {

// One imported file as the page receives it: the name the page sees, its media type (from the
// name's extension) and where the file lies; for a rendition made for the page, the file it was
// made from (a save of the edited photo takes its metadata from there).
struct PickedItem {
    std::string name;
    std::string mime;
    std::filesystem::path file;
    std::filesystem::path original = {};
};

} // namespace lumo
