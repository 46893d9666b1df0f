#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumo {

// One stored entry of a zip archive.
struct ZipItem {
    // The name from the central directory; "" when its bytes are not valid UTF-8.
    std::string name;
    // A copy of the entry's bytes, independent of the archive buffer.
    std::vector<std::uint8_t> data;
};

// What a read met besides the entries it gave.
struct ZipReadSummary {
    // An end record and a central directory (possibly empty) were found.
    bool isArchive = false;
    // Entries of the central directory that were seen.
    std::size_t entries = 0;
    // Of those, the compressed ones (skipped).
    std::size_t compressed = 0;
};

namespace MiniZip {

// The stored (uncompressed) entries of a whole in-memory archive, in central-directory order.
// Compressed entries are skipped; an archive that cannot be understood gives fewer entries or
// none. summary, when given, tells which of those it was. Never reads outside archive; no state,
// safe on any thread.
std::vector<ZipItem> read(std::span<const std::uint8_t> archive, ZipReadSummary* summary = nullptr);
std::vector<ZipItem> read(std::string_view archive, ZipReadSummary* summary = nullptr);

} // namespace MiniZip
} // namespace lumo
