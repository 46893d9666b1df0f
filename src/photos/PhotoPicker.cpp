/*
 * Pairs each library asset with its resources, keeping the library's order and reading the
 * resources before asset is moved away.
 */
#include "PhotoPicker.h"

#include "photos/PhotoLibrary.h"

namespace lumo {

std::vector<PhotoPickerAsset> readPickerAssets(PhotoLibrary& library) {
    std::vector<PhotoPickerAsset> assets;
    for (auto& asset : library.fetchAllAssets()) {
        auto resources = library.resources(asset);
        assets.push_back({std::move(asset), std::move(resources)});
    }
    return assets;
}

} // namespace lumo
