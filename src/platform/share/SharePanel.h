#pragma once

#include <gtk/gtk.h>

#include <filesystem>

namespace lumo::SharePanel {

// The share panel for one file, for people: a small modal window centred on the shell's window
// with "用其他应用打开…" (the applications that take the file's type), "在文件管理器中显示" (the
// desktop's file manager with the file selected), "存储副本…" (a copy wherever the person
// chooses) and "完成". The caller presents the returned window; it closes itself after an action.
GtkWindow* make(GtkWindow* parent, const std::filesystem::path& file);

// Copies from over to (replacing what is there only once the copy is complete). False on any
// failure, leaving to as it was.
bool saveCopy(const std::filesystem::path& from, const std::filesystem::path& to);

// Asks the desktop's file manager to show the file selected (org.freedesktop.FileManager1); when
// no file manager answers, opens the folder that holds it. Asynchronous.
void showInFileManager(const std::filesystem::path& file);

} // namespace lumo::SharePanel
