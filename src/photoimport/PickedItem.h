#pragma once

#include <filesystem>
#include <optional>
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
    // Where the file lies for good (the library's own file), which a photo saved from it names as
    // its original; empty when only a passing copy is known.
    std::filesystem::path stored = {};

    // A photo saved from the editor: its recipe (the page's JSON text) and what lies at its
    // original's place now ("unchanged", "changed" or "missing"). The item that brings that
    // original along has originalOf set to the same group number (never 0).
    struct Recipe {
        std::string edit;
        std::string original;
        int group = 0;
    };
    std::optional<Recipe> recipe = std::nullopt;
    int originalOf = 0;
};

} // namespace lumo
