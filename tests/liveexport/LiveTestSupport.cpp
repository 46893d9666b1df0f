/*
 * Makes a short test clip with picture and tone through the shared ffmpeg helper, and turns
 * ffprobe's answer for a movie into a plain list of stream kinds and lengths.
 */
#include "LiveTestSupport.h"

#include "MovieTestSupport.h"

namespace lumo::test::live {

std::filesystem::path clipWithSound(const std::filesystem::path& output, int sampleRate) {
    return movie::makeClip(
        output,
        {"testsrc2=size=160x120:rate=30:duration=2",
         "sine=frequency=440:sample_rate=" + std::to_string(sampleRate) + ":duration=2"},
        {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-c:a", "aac"});
}

std::vector<std::pair<std::string, double>> streamsOf(const std::filesystem::path& file) {
    std::vector<std::pair<std::string, double>> out;
    const JsonValue info = movie::probe(file);
    for (const auto& s : info["streams"]) {
        std::string kind = s.value("codec_type", "");
        if (kind == "audio") {
            kind = s.value("codec_name", "");
        } else if (kind == "data") {
            kind = s.value("codec_tag_string", "");
        }
        // A stream without a duration counts as 0 seconds; text that is not a number makes stod
        // throw.
        out.emplace_back(kind, std::stod(s.value("duration", "0")));
    }
    return out;
}

} // namespace lumo::test::live
