/*
 * Exports a movie to a new file by one of three routes: copying its samples, transcoding it, or
 * rendering it through a composition. create opens the input and refuses a movie the preset cannot
 * handle, and the session keeps that input for run. exportAsynchronously posts run to the worker
 * pool and records progress in the atomic status. The composition and the location policy are read
 * on the worker, so set them before starting.
 */
#include "MovieExportSession.h"

#include "ExportKinds.h"
#include "ExportSupport.h"
#include "platform/Sequence.h"

namespace lumo {

std::string_view exportPresetName(ExportPreset preset) {
    switch (preset) {
    case ExportPreset::passthrough:
        return "ExportPresetPassthrough";
    case ExportPreset::highestQuality:
        return "ExportPresetHighestQuality";
    }
    // Reached only for a value outside the enum.
    return "";
}

struct MovieExportSession::State {
    std::filesystem::path movie;
    ffmpeg::Input input;
};

// Defined here because destroying the unique_ptr needs State to be complete.
MovieExportSession::~MovieExportSession() = default;

std::shared_ptr<MovieExportSession> MovieExportSession::create(const std::filesystem::path& movie,
                                                               ExportPreset preset) {
    auto input = ffmpeg::openInput(movie.c_str());
    if (!input) {
        return nullptr;
    }
    if (preset == ExportPreset::passthrough) {
        bool any = false;
        for (unsigned i = 0; i < input->nb_streams; ++i) {
            const AVStream* st = input->streams[i];
            any |= !ffmpeg::isAttachedPicture(st) && media::storableInMovie(st->codecpar);
        }
        if (!any) {
            return nullptr;
        }
    } else {
        int v = ffmpeg::firstVideoStream(input.get());
        if (v < 0 || !avcodec_find_decoder(input->streams[v]->codecpar->codec_id) ||
            !avcodec_find_encoder_by_name("libx264")) {
            return nullptr;
        }
    }
    // The constructor is private, so make_shared cannot reach it.
    std::shared_ptr<MovieExportSession> session(new MovieExportSession());
    session->state_ = std::make_unique<State>();
    session->state_->movie = movie;
    session->state_->input = std::move(input);
    session->preset_ = preset;
    return session;
}

void MovieExportSession::setVideoComposition(VideoComposition composition) {
    composition_ = composition;
}

void MovieExportSession::exportAsynchronously(const std::filesystem::path& output,
                                              Completion completion) {
    status_ = Status::waiting;
    // Keeps the session and its open input alive until the posted work ends, even if the caller
    // drops its pointer.
    auto self = shared_from_this();
    WorkerPool::postTaskAndReply(
        [self, output] {
            self->status_ = Status::exporting;
            std::error_code ec;
            std::filesystem::remove(output, ec);
            auto result = self->run(output);
            self->status_ = result ? Status::completed : Status::failed;
            return result;
        },
        std::move(completion));
}

Result<> MovieExportSession::run(const std::filesystem::path& output) {
    AVFormatContext* in = state_->input.get();
    // Tested before the composition, which therefore has no effect under this preset.
    if (preset_ == ExportPreset::passthrough) {
        return media::passThrough(in, output, location_);
    }
    if (composition_) {
        return media::render(in, *composition_, output);
    }
    return media::transcode(in, output, location_);
}

} // namespace lumo
