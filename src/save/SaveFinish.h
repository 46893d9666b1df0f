#pragma once

#include "SaveSession.h"
#include "platform/Presenter.h"
#include "platform/Result.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

namespace lumo {

// What a finished save holds, decided once from the closed file: an archive (the zip signature,
// whatever its type; it may hold a Live Photo pair), an image ("image/"), a video ("video/"), or
// any other file. The prefixes are case-sensitive, as media types are sent.
enum class SavedKind { archive, image, video, other };

namespace SaveFinish {

// True when the file starts with the zip local-file-header signature 50 4B 03 04; a file that
// cannot be read, or is shorter, is not a zip.
bool isZipFile(const std::filesystem::path& url);

// The kind of a closed file of type mime; reads at most its first four bytes.
SavedKind kindOf(const std::filesystem::path& file, std::string_view mime);

// A save that went through: the file as it is kept (an image or a video in the library folder),
// and whether it became a Live Photo (an archive holding a pair, or a single still, saved to the
// library).
struct Saved {
    std::filesystem::path file;
    bool livePhoto = false;
};

// How a finish ends: called once, on the main thread (at once for a file that needs no library),
// with the kind decided and the outcome; a failure's text is the alert's message.
using Completion = std::function<void(SavedKind kind, const Result<Saved>& saved)>;

// What the library does with a closed, whole file of kind archive, image or video; it calls done
// once, on the main queue. finishInLibrary, or a call that reaches it through the media module.
using LibraryStep = std::function<void(const SaveSession& closed, SavedKind kind, Completion done)>;

// The work of "end": detaches the current session (session becomes null), closes it and decides
// the file's kind once. A session whose file is not whole (SaveSession::failure) goes nowhere:
// its partial file is removed and done gets the reason. A whole file gets the light haptic (an
// archive the medium one once it is taken as a Live Photo); an archive, an image and a video go
// to library; any other file is done at once, so that finishing it loads no library code.
void finish(std::shared_ptr<SaveSession>& session, const LibraryStep& library, Completion done);

// Tells the person how a finish ended: a failure in an alert through presenter ("实况保存失败" for
// an archive, else "保存失败"), a save in notice with the stored file. Nothing modal follows a
// save that went through.
void report(SavedKind kind, const Result<Saved>& saved, const std::weak_ptr<Presenter>& presenter,
            const std::function<void(const std::filesystem::path&)>& notice);

// The functions below use the photo library and the Live Photo saver (SaveFinishLibrary.cpp):
// the shell reaches them through its media module only.

// The library step: an archive goes to the Live Photo saver (read on the worker pool), and one
// that holds no pair is kept as it is; an image or a video, once add-only access is granted, is
// moved into the library folder and registered there, so that one file is left, and done waits
// for the library's answer: refused access, a full disk or a catalog that cannot be opened end
// the save with the reason, and the file goes back to the save folder.
void finishInLibrary(const SaveSession& closed, SavedKind kind, Completion done);

// finish with finishInLibrary as its library step and report as its completion, in process.
void finish(std::shared_ptr<SaveSession>& session, const std::weak_ptr<Presenter>& presenter,
            std::function<void(const std::filesystem::path&)> notice = {});

} // namespace SaveFinish
} // namespace lumo
