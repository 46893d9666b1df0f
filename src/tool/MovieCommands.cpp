// Live Photo movies: wrapping, container conversion; inspection of movies and stills.
#include "ToolCommand.h"

#include "livephoto/LivePhotoMovie.h"
#include "livephoto/MovieExport.h"
#include "platform/Json.h"
#include "platform/MainQueue.h"
#include "platform/image/ImageDecoder.h"
#include "platform/image/StillMetadata.h"
#include "platform/media/MovieAsset.h"
#include "platform/media/MovieMetadata.h"

#include <glib.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

// Runs the main context until done() holds. Completions may come on other threads (an early
// failure after a background export), so they hop to the main queue, which also wakes the loop.
void waitFor(const std::function<bool()>& done) {
    while (!done()) {
        g_main_context_iteration(g_main_context_default(), TRUE);
    }
}

// The value after flag in args, or none.
std::optional<std::string> option(const std::vector<std::string>& args, const char* flag) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == flag) {
            return args[i + 1];
        }
    }
    return std::nullopt;
}

// The first argument that is neither a flag nor a flag's value.
std::optional<std::string> operand(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i].rfind("--", 0) == 0) {
            ++i;
            continue;
        }
        return args[i];
    }
    return std::nullopt;
}

std::optional<lumo::SizeF> parseSize(const std::string& text) {
    int w = 0, h = 0;
    char x = 0;
    if (std::sscanf(text.c_str(), "%d%c%d", &w, &x, &h) != 3 || (x != 'x' && x != 'X') || w <= 0 ||
        h <= 0) {
        return std::nullopt;
    }
    return lumo::SizeF{double(w), double(h)};
}

const char* kindName(lumo::MediaKind kind) {
    switch (kind) {
    case lumo::MediaKind::video:
        return "video";
    case lumo::MediaKind::audio:
        return "audio";
    case lumo::MediaKind::subtitle:
        return "subtitle";
    case lumo::MediaKind::data:
        return "data";
    case lumo::MediaKind::other:
        return "other";
    }
    return "other";
}

// Image files share the 'ftyp' opening with movies; their brands tell them apart.
bool looksLikeMovie(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    char head[12] = {};
    if (!in.read(head, sizeof head)) {
        return false;
    }
    std::string type(head + 4, 4), brand(head + 8, 4);
    if (type == "ftyp") {
        return brand != "heic" && brand != "heix" && brand != "mif1" && brand != "msf1" &&
               brand != "avif" && brand != "heim" && brand != "heis";
    }
    return type == "moov" || type == "mdat" || type == "wide" || type == "free";
}

} // namespace

LUMO_TOOL_COMMAND(
    "live-wrap", "live-wrap MOVIE --id ID --target WxH", [](const std::vector<std::string>& args) {
        auto movie = operand(args);
        auto id = option(args, "--id");
        auto target = option(args, "--target");
        auto size = target ? parseSize(*target) : std::nullopt;
        if (!movie || !id || !size) {
            std::fprintf(stderr, "usage: lumo-tool live-wrap MOVIE --id ID --target WxH\n");
            return 2;
        }
        lumo::MainQueue::markMainThread();
        bool done = false;
        std::optional<fs::path> result;
        lumo::LivePhotoMovie::wrap(*movie, *id, *size, [&](std::optional<fs::path> out) {
            lumo::MainQueue::async([&, out] {
                result = out;
                done = true;
            });
        });
        waitFor([&] { return done; });
        if (!result) {
            std::printf("动态片段重新封装失败（缺视频轨道或写入器出错）\n");
            return 1;
        }
        std::printf("%s\n", result->c_str());
        return 0;
    });

LUMO_TOOL_COMMAND("ensure-mov", "ensure-mov MOVIE --name NAME",
                  [](const std::vector<std::string>& args) {
                      auto movie = operand(args);
                      auto name = option(args, "--name");
                      if (!movie || !name) {
                          std::fprintf(stderr, "usage: lumo-tool ensure-mov MOVIE --name NAME\n");
                          return 2;
                      }
                      lumo::MainQueue::markMainThread();
                      bool done = false;
                      std::optional<fs::path> result;
                      std::string resultName;
                      std::optional<std::string> failure;
                      lumo::LivePhotoExport::ensureMov(*movie, *name,
                                                       [&](std::optional<fs::path> out,
                                                           std::string n,
                                                           std::optional<std::string> f) {
                                                           result = out;
                                                           resultName = std::move(n);
                                                           failure = std::move(f);
                                                           done = true;
                                                       });
                      waitFor([&] { return done; });
                      if (!result) {
                          std::printf("%s\n", failure.value_or("").c_str());
                          return 1;
                      }
                      std::printf("%s\n%s\n", result->c_str(), resultName.c_str());
                      return 0;
                  });

namespace {

int liveInspect(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        std::fprintf(stderr, "usage: lumo-tool live-inspect FILE\n");
        return 2;
    }
    fs::path file = args[0];
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
        std::printf("cannot read %s\n", file.c_str());
        return 1;
    }
    lumo::JsonValue out = {{"file", file.string()}};
    if (looksLikeMovie(file)) {
        out["kind"] = "movie";
        auto id = lumo::MovieMetadata::contentIdentifier(file);
        out["contentIdentifier"] = id ? lumo::JsonValue(*id) : lumo::JsonValue(nullptr);
        if (auto still = lumo::MovieMetadata::stillImageTime(file)) {
            out["stillImageTime"] = {{"value", still->value},
                                     {"seconds", still->seconds()},
                                     {"durationSeconds", still->durationSeconds()},
                                     {"time", still->time},
                                     {"duration", still->duration},
                                     {"timeScale", still->timeScale},
                                     {"track", still->trackId}};
        } else {
            out["stillImageTime"] = nullptr;
        }
        if (auto asset = lumo::MovieAsset::load(file)) {
            out["duration"] = asset->duration.seconds();
            lumo::JsonValue tracks = lumo::JsonValue::array();
            for (auto& t : asset->tracks) {
                lumo::JsonValue track = {{"kind", kindName(t.kind)}, {"codec", t.codec}};
                if (!t.codecTag.empty()) {
                    track["tag"] = t.codecTag;
                }
                if (t.kind == lumo::MediaKind::video) {
                    track["width"] = t.naturalSize.width;
                    track["height"] = t.naturalSize.height;
                    auto& m = t.preferredTransform;
                    track["transform"] = {m.a, m.b, m.c, m.d, m.tx, m.ty};
                }
                tracks.push_back(std::move(track));
            }
            out["tracks"] = std::move(tracks);
        }
    } else {
        // Only images our decoders know can carry a still's identifier; anything else is no answer.
        char head[64] = {};
        std::ifstream in(file, std::ios::binary);
        in.read(head, sizeof head);
        auto format = lumo::ImageDecoder::sniff(
            std::span(reinterpret_cast<const std::uint8_t*>(head), std::size_t(in.gcount())));
        if (format == lumo::ImageFormat::Unknown) {
            std::printf("not a still or a movie: %s\n", file.c_str());
            return 1;
        }
        out["kind"] = "still";
        auto id = lumo::StillMetadata::contentIdentifier(file);
        out["contentIdentifier"] = id ? lumo::JsonValue(*id) : lumo::JsonValue(nullptr);
    }
    std::printf("%s\n", out.dump().c_str());
    return 0;
}

} // namespace

LUMO_TOOL_COMMAND("live-inspect", "live-inspect FILE", liveInspect);
