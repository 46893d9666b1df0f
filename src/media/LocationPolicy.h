#pragma once
// One rule for where a photo or movie was taken, for both halves of a Live Photo alike.

namespace lumo {

// The place is kept unless the person asks for it to be removed.
enum class LocationPolicy { keep, remove };

} // namespace lumo
