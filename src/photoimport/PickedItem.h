#pragma once

#include <filesystem>
#include <string>

namespace lumo {

// One imported file as the page receives it: the name the page sees, its media type (from the
// name's extension) and where the file lies.
struct PickedItem {
    std::string name;
    std::string mime;
    std::filesystem::path file;
};

} // namespace lumo
