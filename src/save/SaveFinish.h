#pragma once

#include "SaveSession.h"
#include "platform/Presenter.h"

#include <filesystem>
#include <functional>
#include <memory>

namespace lumo::SaveFinish {

// True when the file starts with the zip local-file-header signature 50 4B 03 04; a file that
// cannot be read, or is shorter, is not a zip.
bool isZipFile(const std::filesystem::path& url);

// What the library step of finish is given: the closed, whole session and the presenter.
using LibraryStep =
    std::function<void(const SaveSession& closed, const std::weak_ptr<Presenter>& presenter)>;

// The work of "end": detaches the current session (session becomes null) and closes it. A session
// whose file is not whole (SaveSession::failure) goes nowhere: its partial file is removed and an
// alert gives the reason. A zip archive (it may hold a Live Photo pair) and an "image/" or
// "video/" file go to library, which is finishInLibrary or a call that reaches it; any other file
// gets the light haptic and the share panel here, so that finishing it loads no library code.
// presenter stands for the controller: once it is gone, late failures show nothing.
void finish(std::shared_ptr<SaveSession>& session, const std::weak_ptr<Presenter>& presenter,
            const LibraryStep& library);

// The light haptic and the share panel unless something is already on screen: how a file that
// is no Live Photo archive is offered.
void offer(const std::filesystem::path& url, const std::weak_ptr<Presenter>& presenter);

// The functions below use the photo library and the Live Photo saver (SaveFinishLibrary.cpp):
// the shell reaches them through its media module only.

// Adds the file to the photo library as a video or an image once add-only access is granted
// (authorised or limited); otherwise nothing. Reports nothing.
void saveToPhotos(const std::filesystem::path& url, bool isVideo);

// The library step for a closed session: an archive holding a Live Photo pair goes to the Live
// Photo saver with a medium haptic; any other file goes to the photo library for "image/" and
// "video/" types and is then offered. A zip archive is read on the worker pool first, so for one
// the rest follows on the main queue.
void finishInLibrary(const SaveSession& closed, const std::weak_ptr<Presenter>& presenter);

// finish with finishInLibrary as its library step, in process.
void finish(std::shared_ptr<SaveSession>& session, const std::weak_ptr<Presenter>& presenter);

} // namespace lumo::SaveFinish
