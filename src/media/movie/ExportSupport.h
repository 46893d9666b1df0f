#pragma once
// Pieces shared by the export kinds of MovieExportSession, private to the media services.

#include "media/LocationPolicy.h"
#include "media/movie/FfmpegSupport.h"
#include "media/movie/MovieAsset.h"
#include "platform/Result.h"

#include <functional>
#include <optional>
#include <string>

namespace lumo::media {

// An FFmpeg failure as an error text: what went wrong, then FFmpeg's reason.
std::string describe(const char* what, int code);

// Copies a stream's side data, such as its display matrix.
void copyStreamSideData(const AVStream* from, AVStream* to);

// Movie-level tags worth carrying into the new file; sets the muxer option they need in options.
// When and where the movie was taken goes under the keys QuickTime readers know (whatever case
// the source used), each time completed from the other, the place only when location keeps it.
void copyMovieTags(const AVFormatContext* in, AVFormatContext* out, AVDictionary** options,
                   LocationPolicy location);

// When and where the opened movie was taken, from its metadata.
MovieCapture movieCaptureOf(const AVFormatContext* in);

// Whether a QuickTime movie can hold samples of this codec as they are.
bool storableInMovie(const AVCodecParameters* p);

// An opened decoder for the stream, or null when there is none for its codec.
ffmpeg::Codec openDecoder(const AVStream* st);

// The first video stream of a movie, with its decoder open.
struct VideoInput {
    int index = -1;
    AVStream* stream = nullptr;
    ffmpeg::Codec decoder;
};

// The first video stream of in and its decoder; an error when there is none to decode.
Result<VideoInput> openVideoInput(AVFormatContext* in);

// The frame rate of a video stream, 30 when the movie does not tell.
AVRational guessFrameRate(AVFormatContext* in, AVStream* st);

// H.264 in 4:2:0 codes even sizes only.
inline int roundUpEven(int v) {
    return v + (v & 1);
}

using FrameHandler = std::function<Result<>(AVFrame*)>;

// Decodes one packet (nullptr flushes) and hands every frame that comes out, in presentation
// order, to onFrame; frame is the scratch frame to decode into.
Result<> decodeFrames(AVCodecContext* decoder, AVPacket* pkt, AVFrame* frame,
                      const FrameHandler& onFrame);

using PacketHandler = std::function<Result<>(AVPacket*)>;

// The demux loop of every export: reads the movie's packets in file order and hands each to
// onPacket, until the end of the file, the first error, or finished() returning true after a
// packet.
Result<> readPackets(AVFormatContext* in, const PacketHandler& onPacket,
                     const std::function<bool()>& finished = nullptr);

} // namespace lumo::media
