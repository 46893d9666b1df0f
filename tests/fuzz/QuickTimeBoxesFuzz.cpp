// libFuzzer target: the QuickTime box walker and its field reader on arbitrary bytes. Every box it
// hands out lies inside the bytes it was given; AddressSanitizer reports any read outside them.
#include "media/movie/QuickTimeBoxes.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

void walk(std::string_view payload, std::string_view whole, int depth) {
    for (const auto& box : lumo::QuickTime::children(payload)) {
        if (box.payload.data() < whole.data() ||
            box.payload.data() + box.payload.size() > whole.data() + whole.size()) {
            __builtin_trap();
        }
        lumo::QuickTime::ByteReader r(box.payload);
        (void)r.u8();
        (void)r.u16();
        (void)r.u32();
        (void)r.u64();
        (void)r.bytes(r.remaining() / 2);
        if (depth < 8) {
            walk(box.payload, whole, depth + 1);
            // Full boxes ("meta" in ISO files) keep their children after version and flags.
            if (box.payload.size() > 4) {
                walk(box.payload.substr(4), whole, depth + 1);
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    walk(bytes, bytes, 0);
    using lumo::QuickTime::fourcc;
    (void)lumo::QuickTime::descend(bytes, {fourcc("moov"), fourcc("trak"), fourcc("mdia")});
    return 0;
}
