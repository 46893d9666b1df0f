#pragma once

#include "PickedItem.h"

#include <functional>
#include <string>
#include <vector>

namespace lumo::ImportPreparation {

struct Prepared {
    // What the page gets, in the order given.
    std::vector<PickedItem> ready;
    // The names of the files that cannot be opened.
    std::vector<std::string> refused;
};

// The one preparation of every file that reaches the page, picked, chosen in the file chooser,
// given on the command line or dropped: each must be a still or a movie whose header reads (a
// damaged or unknown file is refused); a HEIC or HEIF still becomes a JPEG rendition (the web view
// decodes none), and the movie of a HEIC motion photo comes beside it as its Live pair (the page
// splits a JPEG one itself); a still and a movie that carry one content identifier (a Live Photo)
// are named alike, so that the page pairs them whatever their names were. On the pool; done on the
// main queue.
void prepare(std::vector<PickedItem> items, std::function<void(Prepared)> done);

// The same, on the calling thread.
Prepared prepareNow(std::vector<PickedItem> items);

} // namespace lumo::ImportPreparation
