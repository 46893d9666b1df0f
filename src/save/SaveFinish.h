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

// Adds the file to the photo library as a video or an image once add-only access is granted
// (authorised or limited); otherwise nothing. Reports nothing.
void saveToPhotos(const std::filesystem::path& url, bool isVideo);

// The work of "end": detaches the current session (session becomes null) and closes it. An
// archive holding a Live Photo pair goes to the Live Photo saver with a medium haptic; any other
// file gets a light haptic, the photo library for "image/" and "video/" types, and the share panel
// unless something is already on screen. A zip archive is read on the worker pool first, so for one
// the rest follows on the main queue. A session whose file is not whole (SaveSession::failure)
// goes nowhere: its partial file is removed and an alert gives the reason. presenter stands for
// the controller: once it is gone, late failures show nothing.
void finish(std::shared_ptr<SaveSession>& session, const std::weak_ptr<Presenter>& presenter);

} // namespace lumo::SaveFinish
