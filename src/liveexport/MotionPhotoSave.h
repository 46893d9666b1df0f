#pragma once
// A Live export saved as one motion photo instead of a Live Photo pair: the cover with the movie
// composed from the frames appended, for galleries that read motion photos.

#include "livephoto/LivePhotoMovie.h"
#include "livephoto/StillPreparation.h"
#include "platform/Result.h"

#include <filesystem>
#include <functional>
#include <string>

namespace lumo::MotionPhotoSave {

// Gives the movie its still moment and sound (options), makes it an MP4, appends it to the cover
// (re-encoded as JPEG when it is not one) with the XMP that describes it, and adds the file,
// named after the cover with ".MP.jpg", to the library as a photo. The cover keeps what
// still.metadataFrom (the photo it was edited from) says of its taking, the place unless
// still.location removes it. completion runs once, on the main queue: the file the library keeps,
// or the reason.
void save(const std::filesystem::path& cover, const std::string& coverName,
          const std::filesystem::path& movie, const LivePhotoMovie::LiveMovieOptions& options,
          const LivePhotoExport::StillOptions& still,
          std::function<void(Result<std::filesystem::path>)> completion);

} // namespace lumo::MotionPhotoSave
