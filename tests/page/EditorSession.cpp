/*
 * Prepares a home folder, launches the shell on it and plays a user's steps in the page, then
 * reads back what ended up in the photo library. start() has to come first, because it settles the
 * home that the library helpers derive their paths from. Those helpers open the catalog anew on
 * each call and keep no handle. Page steps are scripts run through value(), on which click(),
 * setSlider() and waitUntil() are built; the picker and save steps combine them with events from
 * the shell. The free functions at the end decode pictures and average their pixels, so that tests
 * can compare colours with tolerances.
 */
#include "EditorSession.h"

#include "TestSupport.h"
#include "platform/Files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <thread>

namespace lumo::e2e {

namespace fs = std::filesystem;

bool EditorSession::start(std::vector<std::pair<std::string, std::string>> env,
                          bool libraryUnavailable) {
    // A home given beforehand is reused: a second run sees what the first one kept.
    if (home.empty()) {
        home = test::makeTempDir("editor-home");
    }
    if (libraryUnavailable) {
        // A file where the library's folder goes: the library can be neither read nor added to.
        fs::create_directories(home / "Pictures");
        if (!Files::writeAtomically(home / "Pictures" / "Lumo", "in the way")) {
            return false;
        }
    }
    ShellOptions options;
    options.home = home;
    options.env = std::move(env);
    return shell.start(options);
}

PhotoCatalog::Location EditorSession::library() const {
    // The first path is the one start() occupies with a plain file when libraryUnavailable is set;
    // change both together, or that mode stops blocking the library.
    return {home / "Pictures" / "Lumo",
            home / ".local/share/lumo" / "PhotoLibrary" / "catalog.sqlite"};
}

std::string EditorSession::addPhoto(const fs::path& file) {
    auto opened = PhotoCatalog::open(library());
    if (!opened) {
        return {};
    }
    auto& catalog = *opened;
    auto ext = file.extension().string();
    // The comparison is case-sensitive: only lower-case .mov and .mp4 give a video, and every
    // other extension is added as an image.
    auto type = ext == ".mov" || ext == ".mp4" ? PhotoMediaType::video : PhotoMediaType::image;
    auto r = catalog->addFile(type, file);
    return r.value_or(std::string());
}

std::string EditorSession::addLivePhoto(const fs::path& still, const fs::path& clip) {
    auto opened = PhotoCatalog::open(library());
    if (!opened) {
        return {};
    }
    auto& catalog = *opened;
    // Both files go into one call so that they become one asset with two resources, each under its
    // own file name.
    auto r = catalog->addAsset({{PhotoResourceType::photo, still, still.filename().string()},
                                {PhotoResourceType::pairedVideo, clip, clip.filename().string()}});
    return r.value_or(std::string());
}

std::vector<PhotoAsset> EditorSession::assets() {
    auto opened = PhotoCatalog::open(library());
    // A catalog that cannot be opened reads as an empty list, so waitForAssets() just keeps
    // polling.
    return opened ? (*opened)->assets() : std::vector<PhotoAsset>{};
}

std::vector<PhotoAssetResource> EditorSession::resources(const std::string& id) {
    auto opened = PhotoCatalog::open(library());
    return opened ? (*opened)->resources(id) : std::vector<PhotoAssetResource>{};
}

bool EditorSession::waitForAssets(std::size_t n) {
    // A minute: a Live export drawn by the page in software GL, beside other end-to-end tests on
    // two cores, has taken over 20 s.
    for (int i = 0; i < 1200; ++i) {
        // More than n also ends the wait; a test that needs an exact count has to check it
        // afterwards.
        if (assets().size() >= n) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

JsonValue EditorSession::value(const std::string& script) {
    auto r = shell.eval(script);
    // A failed script and one without a value both become null, which the "== true" checks of the
    // callers treat as a no.
    return r.ok() && r.value ? *r.value : JsonValue();
}

bool EditorSession::waitUntil(const std::string& script, int tries) {
    for (int i = 0; i < tries; ++i) {
        // The script must be a single expression, since it is wrapped in parentheses; "!!" turns a
        // truthy object or number into true. One that throws counts as not yet true, so it may
        // name things the page has still to create. The default 300 tries sleep 15 s in total.
        if (value("!!(" + script + ")") == true) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

bool EditorSession::click(const std::string& selector) {
    // dump() makes the selector a quoted, escaped script literal, so quotes inside it, as in
    // save()'s data-format selector, do not end the string.
    return value("(function(){var e=document.querySelector(" + JsonValue(selector).dump() +
                 ");if(!e)return false;e.click();return true;})()") == true;
}

bool EditorSession::openThroughPicker(const std::vector<std::string>& ids, bool expectLive) {
    if (!click("#open") || !shell.waitForEvent("photoPicker")) {
        return false;
    }
    JsonValue results = JsonValue::array();
    for (const auto& id : ids) {
        results.push_back(id);
    }
    // The answer is sent only after the shell has reported the picker.
    if (shell.command({{"cmd", "photoPicker"}, {"results", results}})["ok"] != true) {
        return false;
    }
    return waitUntil(expectLive ? "window.LIVE && LIVE.pair && LIVE.video && exportDims()[0] > 0"
                                : "exportDims()[0] > 0");
}

bool EditorSession::openThroughDocumentPicker(const std::vector<fs::path>& files, bool expectLive) {
    if (!click("#open") || !shell.waitForEvent("documentPicker")) {
        return false;
    }
    JsonValue list = JsonValue::array();
    for (const auto& f : files) {
        list.push_back(f.string());
    }
    if (shell.command({{"cmd", "documentPicker"}, {"files", list}})["ok"] != true) {
        return false;
    }
    return waitUntil(expectLive ? "window.LIVE && LIVE.pair && LIVE.video && exportDims()[0] > 0"
                                : "exportDims()[0] > 0");
}

bool EditorSession::setSlider(const std::string& selector, int value) {
    // "this->" is needed because the parameter hides the method of the same name. Setting a value
    // from script fires no events, so both are dispatched by hand.
    return this->value("(function(){var e=document.querySelector(" + JsonValue(selector).dump() +
                       ");if(!e)return false;e.value=" + std::to_string(value) +
                       ";e.dispatchEvent(new Event('input'));e.dispatchEvent(new "
                       "Event('change'));return true;})()") == true;
}

std::optional<fs::path> EditorSession::save(const std::string& format, int quality) {
    // The order matters and || keeps it: the first step that fails skips the rest.
    if (!click("#open-save") || !click("[data-format=\"" + format + "\"]") ||
        !setSlider("#quality", quality) || !click("#save")) {
        return std::nullopt;
    }
    auto notice = shell.waitForEvent("notice", {}, 60s);
    if (!notice) {
        return std::nullopt;
    }
    return fs::path(notice->data["file"].get<std::string>());
}

DecodedImage decodeFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    DecodeOptions options;
    options.keepAlpha = false;
    // A failed decode gives a default image instead of an error, so callers check the width before
    // measuring.
    return ImageDecoder::decode(bytes, options).value_or(DecodedImage{});
}

double meanLevel(const DecodedImage& image, double x0, double y0, double x1, double y1) {
    double sum = 0;
    long count = 0;
    // The far edges are excluded, so adjoining rectangles share no pixels: 0.25 to 0.5 of a width
    // of 320 covers columns 80 to 159.
    for (int y = int(y0 * image.height); y < int(y1 * image.height); ++y) {
        for (int x = int(x0 * image.width); x < int(x1 * image.width); ++x) {
            for (int c = 0; c < 3; ++c) {
                sum += image.pixels[(size_t(y) * image.width + x) * image.channels + c];
                ++count;
            }
        }
    }
    return count ? sum / count : 0;
}

double meanDifference(const DecodedImage& a, const DecodedImage& b, double x0, double y0, double x1,
                      double y1) {
    double sum = 0;
    long count = 0;
    for (int y = int(y0 * a.height); y < int(y1 * a.height); ++y) {
        for (int x = int(x0 * a.width); x < int(x1 * a.width); ++x) {
            for (int c = 0; c < 3; ++c) {
                // One index, computed from a's width, serves both pictures, so their sizes must be
                // equal; their channel counts may differ.
                size_t i = (size_t(y) * a.width + x);
                sum +=
                    std::abs(int(a.pixels[i * a.channels + c]) - int(b.pixels[i * b.channels + c]));
                ++count;
            }
        }
    }
    return count ? sum / count : 0;
}

} // namespace lumo::e2e

namespace lumo::e2e {
double meanChroma(const DecodedImage& image) {
    double sum = 0;
    size_t n = size_t(image.width) * image.height;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = &image.pixels[i * image.channels];
        // A pixel of (230, 20, 20) adds 210, one of (90, 90, 90) adds 0.
        sum += std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]});
    }
    // An empty picture also gives 0, the same as a grey one.
    return n ? sum / n : 0;
}
} // namespace lumo::e2e
