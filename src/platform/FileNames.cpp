/*
 * Splits names at the last slash and the last dot, and shortens them by bytes while keeping UTF-8
 * sequences whole. The splitting functions return views into the caller's text, which must outlive
 * them; the changing ones return new strings. Extension handling rests on one search for the dot,
 * so the functions agree on what counts as an extension.
 */
#include "FileNames.h"

#include <algorithm>

namespace lumo::FileNames {
namespace {

// Position of the dot that starts the extension of name's last component, or npos.
std::size_t extensionDot(std::string_view name) {
    auto slash = name.rfind('/');
    std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    auto dot = name.rfind('.');
    // A dot in a folder name lies before start: "a.b/c" has its dot at 1 and start at 4, so no
    // extension. In "a/b.jpg" the dot at 3 is past start 2.
    return dot != std::string_view::npos && dot > start ? dot : std::string_view::npos;
}

bool continuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

} // namespace

std::string_view lastComponent(std::string_view name) {
    auto slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

std::string_view extension(std::string_view name) {
    auto dot = extensionDot(name);
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

std::string_view withoutExtension(std::string_view name) {
    auto dot = extensionDot(name);
    return dot == std::string_view::npos ? name : name.substr(0, dot);
}

std::string_view stem(std::string_view name) {
    return withoutExtension(lastComponent(name));
}

std::string lowerExtension(std::string_view name) {
    std::string ext(extension(name));
    for (char& c : ext) {
        // Just ASCII letters change, whatever the locale; the bytes of multi-byte UTF-8 characters
        // are outside this range.
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return ext;
}

std::string truncated(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) {
        return std::string(text);
    }
    // The text is longer than maxBytes here, so text[cut] exists. It is the first byte dropped:
    // cutting "aé" (61 C3 A9) to 2 looks at A9, steps back to C3 and keeps "a".
    std::size_t cut = maxBytes;
    // A UTF-8 sequence is at most four bytes: a cut on a continuation byte moves back to the
    // sequence's lead byte. Bytes that are not UTF-8 are cut where they are.
    for (int back = 0; back < 3 && cut > 0 && continuationByte(text[cut]); ++back) {
        --cut;
    }
    if (continuationByte(text[cut])) {
        cut = maxBytes;
    }
    return std::string(text.substr(0, cut));
}

std::string shortened(std::string_view name, std::size_t keepFrom, std::size_t maxBytes) {
    if (name.size() <= maxBytes) {
        return std::string(name);
    }
    keepFrom = std::min(keepFrom, name.size());
    std::string_view kept = name.substr(keepFrom);
    if (kept.size() >= maxBytes) {
        return truncated(name, maxBytes);
    }
    // With "abcdef.jpg", keepFrom 6 and a limit of 8, the four bytes of ".jpg" leave four for the
    // front: "abcd.jpg".
    return truncated(name.substr(0, keepFrom), maxBytes - kept.size()) + std::string(kept);
}

std::string fitted(std::string_view name, std::size_t maxBytes) {
    auto dot = extensionDot(name);
    // Without an extension the kept part is empty, so the name is simply cut at its end.
    return shortened(name, dot == std::string_view::npos ? name.size() : dot, maxBytes);
}

std::string withoutControls(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            c = '_';
        }
    }
    return out;
}

std::string safeName(std::string_view name, std::string_view fallback) {
    // Each control byte becomes one "_", so the length is unchanged until the name is fitted
    // below.
    std::string component = withoutControls(lastComponent(name));
    if (component.empty() || component == "." || component == "..") {
        return std::string(fallback);
    }
    return fitted(component);
}

} // namespace lumo::FileNames
