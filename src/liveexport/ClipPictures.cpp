/*
 * Runs a picture source on a detached thread and passes its results to the owner as calls queued
 * on the main queue. Thread and owner share one State: its mutex guards the cancelled flag and the
 * count of pictures under way, while cancel() clears the handlers on the main thread. Before each
 * picture the thread waits for room in the window, which a Slot gives back when its last reference
 * goes.
 */
#include "ClipPictures.h"

#include "platform/MainQueue.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace lumo {

// Held by the thread, the queued calls and each Slot as well, so it outlives the ClipPictures that
// started it.
struct ClipPictures::State {
    std::mutex mutex;
    std::condition_variable changed;
    bool cancelled = false;
    int underWay = 0;
    Handlers handlers; // used on the main queue only

    bool isCancelled() {
        std::lock_guard lock(mutex);
        return cancelled;
    }
};

namespace {

// Released on the main queue once the picture is taken: lets the maker go on.
struct Slot {
    std::shared_ptr<ClipPictures::State> state;
    ~Slot() {
        std::lock_guard lock(state->mutex);
        --state->underWay;
        state->changed.notify_all();
    }
};

void run(const std::shared_ptr<ClipPictures::State>& state, GradedPictures::Request request) {
    auto opened = GradedPictures::Source::open(std::move(request));
    Result<> outcome = opened ? Result<>() : Result<>(opened.failure());
    MainQueue::async([state, outcome] {
        // A copy: the handler may cancel, which drops the handlers.
        if (auto ready = state->handlers.ready; ready && !state->isCancelled()) {
            ready(outcome);
        }
    });
    if (!opened) {
        return;
    }
    std::unique_ptr<GradedPictures::Source> source = std::move(*opened);
    for (;;) {
        {
            std::unique_lock lock(state->mutex);
            // With 8 pictures under way the thread sleeps here until one Slot goes or cancel()
            // wakes it.
            state->changed.wait(
                lock, [&] { return state->cancelled || state->underWay < ClipPictures::ahead; });
            if (state->cancelled) {
                return;
            }
        }
        std::vector<std::uint8_t> picture;
        auto made = source->next(picture);
        if (!made) {
            MainQueue::async([state, error = made.failure()] {
                if (auto failed = state->handlers.failed; failed && !state->isCancelled()) {
                    failed(error);
                }
            });
            return;
        }
        // A false value without an error means the pictures have run out; no handler is told, so
        // the taker has to count.
        if (!*made) {
            return;
        }
        {
            std::lock_guard lock(state->mutex);
            ++state->underWay;
        }
        // Made only after the count went up, so its destructor has an increment to undo, even when
        // the queued call finds no handler.
        auto slot = std::shared_ptr<Slot>(new Slot{state});
        MainQueue::async([state, slot, picture = std::move(picture)]() mutable {
            if (auto take = state->handlers.picture; take && !state->isCancelled()) {
                take(std::move(picture), std::move(slot));
            }
        });
    }
}

} // namespace

std::shared_ptr<ClipPictures> ClipPictures::start(GradedPictures::Request request,
                                                  Handlers handlers) {
    MainQueue::requireMainThread();
    auto state = std::make_shared<State>();
    state->handlers = std::move(handlers);
    try {
        std::thread([state, request = std::move(request)]() mutable {
            run(state, std::move(request));
        }).detach();
    } catch (const std::system_error&) {
        // No thread, so no handler will ever be called; the caller learns it from the null.
        return nullptr;
    }
    return std::shared_ptr<ClipPictures>(new ClipPictures(std::move(state)));
}

ClipPictures::~ClipPictures() {
    cancel();
}

void ClipPictures::cancel() {
    MainQueue::requireMainThread();
    {
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
        state_->changed.notify_all();
    }
    // The handlers may hold what owns this: they go now, not with the last queued call.
    state_->handlers = {};
}

} // namespace lumo
