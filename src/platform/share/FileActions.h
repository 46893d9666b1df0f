#pragma once

#include "platform/Result.h"

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>

// What a person can do with a saved file from the window's notice: show it in the file manager,
// open it with another application, store a copy elsewhere. Main thread, except saveCopy.
namespace lumo::FileActions {

// Asks the desktop's file manager to show the file selected (org.freedesktop.FileManager1); when
// no file manager answers, opens the folder that holds it. Asynchronous.
void showInFileManager(const std::filesystem::path& file);

// The chooser of the applications that take the file's type ("用其他应用打开…"), modal over
// parent and not yet shown; the chosen application opens the file, and the chooser destroys
// itself after its answer.
GtkWindow* openWithChooser(GtkWindow* parent, const std::filesystem::path& file);

// The file chooser for "存储副本…", not yet shown, proposing the file's name; on an accepted
// answer the copy is made on the worker pool and done gets its outcome on the main queue (not
// called when the person cancels).
GtkNativeDialog* saveCopyChooser(GtkWindow* parent, const std::filesystem::path& file,
                                 std::function<void(Result<> copied)> done);

// Copies from over to on the worker pool; done gets the outcome on the caller's sequence, its
// kind that of the cause.
void copyInBackground(const std::filesystem::path& from, const std::filesystem::path& to,
                      std::function<void(Result<> copied)> done);

// Copies from over to through a FileWriter (replacing what is there only once the copy is
// complete). On a failure to is as it was; the system's reason with its kind. Blocks: on a
// worker.
Result<> saveCopy(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace lumo::FileActions
