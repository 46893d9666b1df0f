#pragma once

#include "photos/PhotoTypes.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace lumo::ImportNaming {

// The media type the page is told for a file name, from its lowercased extension.
std::string mime(const std::string& name);

// The extension of a file name's last path component, uppercased; fallback when it has none.
std::string ext(const std::string& name, const std::string& fallback);

// The stem the page sees for an asset: the original name of its first photo or full-size photo
// resource without the extension (control characters as "_", at most 200 bytes), else "IMG_" and
// nowSeconds.
std::string baseName(const std::vector<PhotoAssetResource>& resources, std::int64_t nowSeconds);

// Where an export named name goes in folder: folder/name when nothing is there (and taken says
// the path is not promised to another export), else folder/stem_<milliseconds>.ext with the
// first free millisecond value from nowMillis on. Never an existing file.
std::filesystem::path tempURL(const std::filesystem::path& folder, const std::string& name,
                              std::int64_t nowMillis,
                              const std::function<bool(const std::filesystem::path&)>& taken = {});

// The shared export folder "lumo-live" under the temporary directory.
std::filesystem::path exportFolder();

std::int64_t nowSeconds();
std::int64_t nowMillis();

} // namespace lumo::ImportNaming
