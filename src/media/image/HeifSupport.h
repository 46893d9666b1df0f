#pragma once

// libheif handles shared by the decoder and the EXIF reader of src/media/image.

#include <libheif/heif.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace lumo::heif {

// The longest side libheif accepts in a file's declared sizes; the decoder's own pixel limits
// (ImageDecoder.h) then bound the area and what the coded streams really hold.
inline constexpr int maxHeifSide = 32768;

using Context = std::unique_ptr<heif_context, decltype(&heif_context_free)>;
using Handle = std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)>;

// The length of the ISO media file at the start of a file when another one follows it (a second
// top-level 'ftyp' box: a motion photo's movie appended to its still); none otherwise. header(at)
// gives up to 16 bytes of the file from at (fewer at its end).
template <typename Header> std::optional<std::uint64_t> appendedMediaStart(Header&& header) {
    const auto word = [](const auto& b, std::size_t at) {
        std::uint64_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            v = v << 8 | std::uint8_t(b[at + k]);
        }
        return v;
    };
    std::uint64_t at = 0;
    for (int boxes = 0; boxes < 4096; ++boxes) {
        const auto h = header(at);
        if (h.size() < 8) {
            return std::nullopt;
        }
        const bool ftyp =
            std::string_view(reinterpret_cast<const char*>(h.data()) + 4, 4) == "ftyp";
        if (at == 0 && !ftyp) {
            return std::nullopt;
        }
        if (at > 0 && ftyp) {
            return at;
        }
        std::uint64_t size = word(h, 0);
        if (size == 1) {
            if (h.size() < 16) {
                return std::nullopt;
            }
            size = word(h, 8) << 32 | word(h, 12);
            if (size < 16) {
                return std::nullopt;
            }
        } else if (size < 8) {
            return std::nullopt; // 0: the box runs to the end of the file
        }
        at += size;
    }
    return std::nullopt;
}

// The same for a file being read: in is left at its start.
inline std::optional<std::uint64_t> appendedMediaStartOf(std::istream& in) {
    const auto start = appendedMediaStart([&in](std::uint64_t at) {
        std::string h(16, '\0');
        in.clear();
        in.seekg(std::streamoff(at));
        in.read(h.data(), std::streamsize(h.size()));
        h.resize(std::size_t(std::max<std::streamsize>(in.gcount(), 0)));
        return h;
    });
    in.clear();
    in.seekg(0);
    return start;
}

// The bytes of the HEIF file that d begins with: all of d, or those before a movie appended to it,
// whose boxes libheif would take for the file's own.
inline std::span<const std::uint8_t> ownBytes(std::span<const std::uint8_t> d) {
    auto start = appendedMediaStart([d](std::uint64_t at) {
        return at >= d.size() ? d.first(0)
                              : d.subspan(at, std::min<std::size_t>(16, d.size() - at));
    });
    return start ? d.first(*start) : d;
}

// A HEIF file on disk as libheif is to read it: its own bytes, without a movie appended to it. The
// context reads from it as it needs to, so it must outlive the context.
class FileSource {
public:
    explicit FileSource(const std::filesystem::path& file) : in_(file, std::ios::binary) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(file, ec);
        if (!in_ || ec) {
            return;
        }
        const auto own = appendedMediaStartOf(in_);
        length_ = std::int64_t(own.value_or(size));
    }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    heif_error read(heif_context* ctx) {
        if (length_ < 0) {
            return {heif_error_Input_does_not_exist, heif_suberror_Unspecified, "unreadable file"};
        }
        static const heif_reader reader{1, &position, &readBytes, &seek, &waitForSize};
        return heif_context_read_from_reader(ctx, &reader, this, nullptr);
    }

private:
    static FileSource& of(void* self) { return *static_cast<FileSource*>(self); }
    static std::int64_t position(void* self) { return std::int64_t(of(self).in_.tellg()); }
    static int readBytes(void* data, std::size_t size, void* self) {
        auto& s = of(self);
        const auto at = std::int64_t(s.in_.tellg());
        if (at < 0 || std::uint64_t(at) + size > std::uint64_t(s.length_)) {
            return 1;
        }
        s.in_.read(static_cast<char*>(data), std::streamsize(size));
        return s.in_.gcount() == std::streamsize(size) ? 0 : 1;
    }
    static int seek(std::int64_t at, void* self) {
        auto& s = of(self);
        if (at < 0 || at > s.length_) {
            return 1;
        }
        s.in_.clear();
        s.in_.seekg(std::streamoff(at));
        return s.in_ ? 0 : 1;
    }
    static heif_reader_grow_status waitForSize(std::int64_t target, void* self) {
        return target > of(self).length_ ? heif_reader_grow_status_size_beyond_eof
                                         : heif_reader_grow_status_size_reached;
    }

    std::ifstream in_;
    std::int64_t length_ = -1;
};

// The primary image of a HEIF file in memory (a motion photo's still without its movie). The
// context reads the bytes in place, so d must outlive both handles.
inline std::optional<std::pair<Context, Handle>> primary(std::span<const std::uint8_t> d) {
    d = ownBytes(d);
    Context ctx(heif_context_alloc(), heif_context_free);
    if (!ctx)
        return std::nullopt;
    // Set, not left to the library's build: its own security limit on what a file declares.
    heif_context_set_maximum_image_size_limit(ctx.get(), maxHeifSide);
    if (heif_context_read_from_memory_without_copy(ctx.get(), d.data(), d.size(), nullptr).code !=
        heif_error_Ok)
        return std::nullopt;
    heif_image_handle* raw = nullptr;
    if (heif_context_get_primary_image_handle(ctx.get(), &raw).code != heif_error_Ok)
        return std::nullopt;
    return std::pair{std::move(ctx), Handle(raw, heif_image_handle_release)};
}

} // namespace lumo::heif
