#pragma once
// The pictures of a movie made straight from a clip when its edit is only a per-pixel colour
// transform: the clip's video decoded in presentation order, each picture the frame shown at its
// moment, turned as the clip's header says, scaled, and graded through a 3D colour table.

#include "platform/Result.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

namespace lumo::GradedPictures {

// A 3D colour table of size nodes a side over display-encoded RGB: entry r + size * (g + size * b)
// holds the output for the input (r, g, b) / (size - 1), three values from 0 to 65535 (R, G, B).
struct ColourTable {
    int size = 0;
    std::vector<std::uint16_t> entries; // size^3 * 3 values
};

inline constexpr int minTableSize = 2;
inline constexpr int maxTableSize = 129;

// The table from its bytes (three little-endian uint16 per entry, red fastest). Invalid when size
// is outside minTableSize to maxTableSize or the bytes are not exactly size^3 * 6.
Result<ColourTable> readTable(int size, std::span<const std::uint8_t> bytes);

// How the pictures are laid out: RGBA rows (top row first), or YUV 4:2:0 planes in limited-range
// BT.601 (the Y plane of width x height, then U and V of ceil(width / 2) x ceil(height / 2), rows
// top first, no padding).
enum class Layout { rgba, yuv420 };
std::size_t pictureBytes(Layout layout, int width, int height);

struct Request {
    std::filesystem::path clip;
    int width = 0;
    int height = 0;
    Layout layout = Layout::yuv420;
    // Picture i shows the clip at min(start + i / fps, last) seconds from its first frame.
    std::int64_t count = 0;
    double fps = 30;
    double start = 0;
    double last = 0;
    ColourTable table;
};

// The pictures of one request, made one after the other. Blocking: for a worker thread; one
// thread at a time.
class Source {
public:
    // Opens the clip and decodes its first frame, so that a clip that cannot be read is refused
    // here: notFound for a missing file, invalid for a request out of range, a clip with no video
    // track or one that does not decode.
    static Result<std::unique_ptr<Source>> open(Request request);
    ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    // The next picture, pictureBytes() long, into picture; false (picture untouched) once all
    // count pictures were made. A decode or filter failure is an error.
    Result<bool> next(std::vector<std::uint8_t>& picture);
    // Pictures made so far.
    std::int64_t made() const;
    // The quarter turns clockwise the clip's header shows its pictures with (0 to 3).
    int turns() const;
    // The clip's displayed size (after the turns).
    int displayWidth() const;
    int displayHeight() const;

    struct Impl;

private:
    explicit Source(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace lumo::GradedPictures
