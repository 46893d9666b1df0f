#pragma once

// The real shell with the bundled editor page, its photo library, and the steps a person takes
// in the editor (open through the photo picker, move a slider, save), for the end-to-end tests.

#include "ShellProcess.h"
#include "media/image/ImageDecoder.h"
#include "photos/PhotoCatalog.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lumo::e2e {

class EditorSession {
public:
    // Starts the shell on the bundled page, in home when it is set, else in a fresh one; with
    // libraryUnavailable the photo library's folder cannot be made, so that the library can be
    // neither read nor added to.
    bool start(std::vector<std::pair<std::string, std::string>> env = {},
               bool libraryUnavailable = false);

    ShellProcess shell;
    std::filesystem::path home;

    PhotoCatalog::Location library() const;
    // Adds a picture (one file) or a Live Photo (still and clip) to the library; its identifier.
    std::string addPhoto(const std::filesystem::path& file);
    std::string addLivePhoto(const std::filesystem::path& still, const std::filesystem::path& clip);
    std::vector<PhotoAsset> assets();
    std::vector<PhotoAssetResource> resources(const std::string& id);
    // Waits until the library holds n assets.
    bool waitForAssets(std::size_t n);

    // Presses the open button, picks these assets and waits until the editor shows one.
    bool openThroughPicker(const std::vector<std::string>& ids, bool expectLive = false);
    // The same through the document picker (read access refused), with files.
    bool openThroughDocumentPicker(const std::vector<std::filesystem::path>& files,
                                   bool expectLive = false);
    // Clicks the element matching the selector; false when there is none.
    bool click(const std::string& selector);
    // Moves a slider to a value and lets go.
    bool setSlider(const std::string& selector, int value);
    // Saves through the save dialog; the path of the file the shell offered.
    std::optional<std::filesystem::path> save(const std::string& format = "image/jpeg",
                                              int quality = 92);
    // Evaluates and returns the value, or null on an error.
    JsonValue value(const std::string& script);
    // Polls script until it is true.
    bool waitUntil(const std::string& script, int tries = 300);
};

DecodedImage decodeFile(const std::filesystem::path& file);

// Mean of the RGB components over a rectangle given in fractions of the picture.
double meanLevel(const DecodedImage& image, double x0 = 0, double y0 = 0, double x1 = 1,
                 double y1 = 1);
// Mean absolute difference of two pictures of one size over a rectangle (fractions).
double meanDifference(const DecodedImage& a, const DecodedImage& b, double x0, double y0, double x1,
                      double y1);

} // namespace lumo::e2e

namespace lumo::e2e {
// Mean spread between the largest and the smallest RGB component: 0 for a grey picture.
double meanChroma(const DecodedImage& image);
} // namespace lumo::e2e
