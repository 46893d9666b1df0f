#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// File-name rules for names that come from outside (the page, a zip entry, a library record).
// A name may carry folders ("a/b.jpg"); only its last component ever names a file. The extension
// of a component is what follows its last ".", unless that dot is the component's first character
// (".profile" is a hidden name, not an extension).
namespace lumo::FileNames {

// The longest file name (one component) the file systems we write to accept, in bytes.
constexpr std::size_t maxBytes = 255;

// What follows the last "/": "b.jpg" for "a/b.jpg", "" for "a/" (a folder names no file).
std::string_view lastComponent(std::string_view name);

// The extension of name's last component without its dot; "" when there is none, and for a
// trailing dot ("name.").
std::string_view extension(std::string_view name);

// name without the extension of its last component and its dot (a trailing dot goes too);
// folders stay: "a/b.tar.gz" gives "a/b.tar".
std::string_view withoutExtension(std::string_view name);

// The last component without its extension: "b" for "a/b.jpg".
std::string_view stem(std::string_view name);

// The extension lowercased (ASCII).
std::string lowerExtension(std::string_view name);

// text cut to at most maxBytes bytes without splitting a UTF-8 sequence.
std::string truncated(std::string_view text, std::size_t maxBytes);

// name shortened to at most maxBytes bytes by dropping bytes from the end of name[0, keepFrom),
// never inside a UTF-8 sequence, so that what follows keepFrom stays (an extension, a stamp).
// When what follows keepFrom is itself too long, the end of the name is cut instead.
std::string shortened(std::string_view name, std::size_t keepFrom,
                      std::size_t maxBytes = FileNames::maxBytes);

// name shortened to fit (see shortened) with its extension kept.
std::string fitted(std::string_view name, std::size_t maxBytes = FileNames::maxBytes);

// One file name that is safe to create in a folder of ours: the last component of name with
// control characters (NUL included) replaced by "_", shortened to fit with its extension kept;
// fallback when that leaves "", "." or "..". Hidden names stay hidden.
std::string safeName(std::string_view name, std::string_view fallback);

// Control characters (below U+0020, and DEL) replaced by "_".
std::string withoutControls(std::string_view text);

} // namespace lumo::FileNames
