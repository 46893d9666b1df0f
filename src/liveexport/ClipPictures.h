#pragma once

#include "media/movie/GradedPictures.h"
#include "platform/Result.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace lumo {

// The pictures of a movie made from a clip through a colour table (GradedPictures) on a thread of
// their own, handed over on the main queue a few at a time, so that memory stays at a few
// pictures and the encoder sets the pace. Main thread only.
class ClipPictures {
public:
    // Called on the main queue, in this order: ready once, with whether the clip was read (its
    // first frame decoded, the table taken); then, when it was, picture for each picture in order
    // (hold released once the picture is taken: until then no more than a few are under way),
    // and failed once if one cannot be made. None of them after cancel().
    struct Handlers {
        std::function<void(const Result<>& opened)> ready;
        std::function<void(std::vector<std::uint8_t> picture, std::shared_ptr<void> hold)> picture;
        std::function<void(const Error& error)> failed;
    };
    static std::shared_ptr<ClipPictures> start(GradedPictures::Request request, Handlers handlers);
    ~ClipPictures(); // cancels

    // Stops the work at the next picture; nothing more is called.
    void cancel();

    // Pictures allowed under way at once. Each is released through the main queue, so a short
    // window left the picture thread waiting on the main loop: 3 made a 10 s 1080p video 0.3 s
    // slower than 8 (a few megabytes each).
    static constexpr int ahead = 8;

    struct State;

private:
    explicit ClipPictures(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

} // namespace lumo
