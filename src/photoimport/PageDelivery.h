#pragma once

#include "PickedItem.h"
#include "platform/ScriptTarget.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumo::PageDelivery {

// Base64 characters per chunk call, and the file bytes that make one full chunk (three bytes
// become four characters, so a full chunk never ends inside a group).
inline constexpr std::size_t chunkCharacters = 180000;
inline constexpr std::size_t chunkBytes = chunkCharacters / 4 * 3;
// Chunk evaluations handed to the web view before earlier ones have come back. Keeps memory to a
// few chunks per delivery whatever the files weigh.
inline constexpr std::size_t chunksInFlight = 4;

// Number of chunk calls for a file of size bytes: at least one (an empty file sends one empty
// chunk).
std::uint64_t chunkCount(std::uint64_t size);

// The three page calls.
std::string fileCall(const std::string& name, const std::string& mime, std::uint64_t total);
std::string chunkCall(const std::string& name, std::uint64_t index, const std::string& piece);
std::string fileEndCall(const std::string& name);
// What the page is told of a photo saved from the editor, before the files: its name and, as
// JSON, {"recipe": the recipe as the page wrote it, "original": "unchanged", "changed" or
// "missing", "originalName": the name its original is delivered under, or null when it is not}.
std::string recipeCall(const std::string& name, const PickedItem::Recipe& recipe,
                       const std::optional<std::string>& originalName);

// Hands the files to the page: a recipeCall for each photo saved from the editor, then per file
// one fileCall, its chunks in index order and one fileEndCall, file after file in list order. Every
// file is opened before the first call; one that cannot be opened is left out. The files are read
// piece by piece as the page takes them, never whole. Does nothing once the web view is gone. Main
// thread; returns at once. done (optional) runs on the main thread when the last call has been
// handed over or the delivery stopped, with the number of files delivered completely.
void deliver(std::weak_ptr<ScriptTarget> webView, std::vector<PickedItem> items,
             std::function<void(std::size_t delivered)> done = {});

// The file behind a name the page was given by a delivery of this run (the original of a
// rendition); none for a name never delivered. The latest delivery of a name wins. The page only
// names a file here: what it names is looked up, never used as a path. Main thread.
std::optional<std::filesystem::path> originalOf(const std::string& name);
// Where the file behind a delivered name lies for good (PickedItem::stored); none for a name never
// delivered or known only as a passing copy. Main thread.
std::optional<std::filesystem::path> storedOf(const std::string& name);

} // namespace lumo::PageDelivery
