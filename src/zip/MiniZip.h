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

namespace MiniZip {

// The stored (uncompressed) entries of a whole in-memory archive, in central-directory order.
// Compressed entries are skipped; an archive that cannot be understood gives fewer entries or
// none. Never reads outside archive; no state, safe on any thread.
std::vector<ZipItem> read(std::span<const std::uint8_t> archive);
std::vector<ZipItem> read(std::string_view archive);

} // namespace MiniZip
} // namespace lumo
