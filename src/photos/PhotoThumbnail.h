#pragma once

#include <gtk/gtk.h>

#include <filesystem>

namespace lumo::PhotoThumbnail {

// A picture widget of about side x side pixels that shows the image file once it is ready: the
// file is read, decoded upright and scaled down on the worker pool and shown on the main thread,
// so that a grid of large photos never holds the window up. A file that does not decode leaves the
// picture empty. Main thread.
GtkWidget* make(const std::filesystem::path& file, int side);

} // namespace lumo::PhotoThumbnail
