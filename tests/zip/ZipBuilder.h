/*
 * Turns a list of entries into the bytes of a zip archive, consistent by default and wrong where a
 * caller asks for it. Callers add entries, set overrides on them or on the builder, and call
 * build(), which changes no state and so can be called again after each further change. An unset
 * override gets the value worked out from the entries. A set length, size, count or offset changes
 * the number in its field but not the bytes laid out around it, whereas localName replaces the
 * name bytes themselves.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumo::test {

// Writes zip archives byte by byte, with any field overridable, for the cases that no ordinary
// writer produces. Entries are laid out as local header, name, extra, data; then the central
// directory; then the end record and the archive comment.
class ZipBuilder {
public:
    struct Entry {
        std::string name;
        std::string data;
        std::int64_t method = 0;
        std::optional<std::string> localName;
        std::string localExtra;
        std::string centralExtra;
        std::string centralComment;
        std::uint32_t centralSignature = 0x02014b50;
        // Goes into the compressed size field; the uncompressed size next to it keeps the true
        // length.
        std::optional<std::int64_t> centralSize;
        std::optional<std::int64_t> localOffset;
        std::optional<std::int64_t> localNameLength;
        std::optional<std::int64_t> centralNameLength;
        std::optional<std::int64_t> centralExtraLength;
        std::optional<std::int64_t> centralCommentLength;
    };

    std::vector<Entry> entries;
    std::string comment;
    std::optional<std::int64_t> endCount;
    std::optional<std::int64_t> endDirectory;

    // May move the stored entries, so references into the vector do not survive a call; set
    // overrides by index.
    void add(std::string name, std::string data) {
        Entry e;
        e.name = std::move(name);
        e.data = std::move(data);
        entries.push_back(std::move(e));
    }

    // Where entry i's bytes start in build()'s output.
    std::int64_t dataOffset(size_t i) const {
        std::int64_t at = 0;
        for (size_t k = 0;; ++k) {
            const Entry& e = entries[k];
            std::int64_t start =
                at + 30 + static_cast<std::int64_t>(localNameOf(e).size() + e.localExtra.size());
            if (k == i) {
                return start;
            }
            at = start + static_cast<std::int64_t>(e.data.size());
        }
    }

    std::string build() const {
        std::string out;
        std::vector<std::int64_t> offsets;
        for (const Entry& e : entries) {
            // Taken before the header is appended, so it is the offset the central directory
            // needs.
            offsets.push_back(static_cast<std::int64_t>(out.size()));
            const std::string& name = localNameOf(e);
            u32(out, 0x04034b50);
            u16(out, 10); // version needed
            u16(out, 0);  // flags
            u16(out, e.method);
            u32(out, 0); // time, date
            u32(out, 0); // CRC-32 (not checked by the reader)
            u32(out, e.data.size());
            u32(out, e.data.size());
            u16(out, e.localNameLength.value_or(name.size()));
            u16(out, e.localExtra.size());
            out += name + e.localExtra + e.data;
        }
        std::int64_t directory = static_cast<std::int64_t>(out.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            const Entry& e = entries[i];
            u32(out, e.centralSignature);
            u16(out, 20); // made by
            u16(out, 10); // needed
            u16(out, 0);  // flags
            u16(out, e.method);
            u32(out, 0); // time, date
            u32(out, 0); // CRC-32
            u32(out, e.centralSize.value_or(e.data.size()));
            u32(out, e.data.size());
            u16(out, e.centralNameLength.value_or(e.name.size()));
            u16(out, e.centralExtraLength.value_or(e.centralExtra.size()));
            u16(out, e.centralCommentLength.value_or(e.centralComment.size()));
            u16(out, 0); // disk
            u16(out, 0); // internal attributes
            u32(out, 0); // external attributes
            u32(out, e.localOffset.value_or(offsets[i]));
            out += e.name + e.centralExtra + e.centralComment;
        }
        std::int64_t directorySize = static_cast<std::int64_t>(out.size()) - directory;
        u32(out, 0x06054b50);
        u16(out, 0);
        u16(out, 0);
        // Entries on this disk, then entries in total; one override sets both.
        u16(out, endCount.value_or(entries.size()));
        u16(out, endCount.value_or(entries.size()));
        u32(out, directorySize);
        u32(out, endDirectory.value_or(directory));
        u16(out, comment.size());
        out += comment;
        return out;
    }

private:
    // Used by build() and dataOffset(), so both count the same name. A localName set to "" is used
    // as it is and does not fall back to name.
    static const std::string& localNameOf(const Entry& e) {
        return e.localName ? *e.localName : e.name;
    }
    static void u16(std::string& out, std::uint64_t v) {
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
    // Low half first, which makes the value little-endian: 0x04034b50 comes out as 50 4B 03 04.
    // Bits above the 32nd are dropped.
    static void u32(std::string& out, std::uint64_t v) {
        u16(out, v & 0xFFFF);
        u16(out, (v >> 16) & 0xFFFF);
    }
};

} // namespace lumo::test
