/*
 * Each call feeds its bytes to a GLib checksum of its own, so calls share no state and a file
 * gives the same digest as its bytes in memory.
 */
#include "Sha256.h"

#include <glib.h>

#include <fstream>
#include <memory>
#include <vector>

namespace lumo::Sha256 {
namespace {

// GLib's digest: the shell already has GLib loaded when it computes the page's digest at start.
struct Hasher {
    std::unique_ptr<GChecksum, decltype(&g_checksum_free)> sum{g_checksum_new(G_CHECKSUM_SHA256),
                                                               g_checksum_free};
    // GLib closes the checksum when finish reads it, so no update may follow.
    void update(const void* data, size_t size) {
        g_checksum_update(sum.get(), static_cast<const guchar*>(data), static_cast<gssize>(size));
    }
    // Lowercase hexadecimal, as g_checksum_get_string gives it.
    std::string finish() { return g_checksum_get_string(sum.get()); }
};

} // namespace

std::string hex(std::span<const std::uint8_t> bytes) {
    Hasher h;
    h.update(bytes.data(), bytes.size());
    return h.finish();
}

std::string hex(std::string_view bytes) {
    Hasher h;
    h.update(bytes.data(), bytes.size());
    return h.finish();
}

std::optional<std::string> hexOfFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    Hasher h;
    std::vector<char> buffer(1 << 16);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read comes up short and fails the stream, yet its bytes count: 70000 go in as
        // 65536, then 4464.
        h.update(buffer.data(), static_cast<size_t>(in.gcount()));
    }
    // End of file sets eof and fail, not bad.
    if (in.bad()) {
        return std::nullopt;
    }
    return h.finish();
}

} // namespace lumo::Sha256
