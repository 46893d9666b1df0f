#include "QuickTimeWriter.h"

#include "media/movie/MovieMetadata.h"
#include "media/movie/QuickTimeBoxes.h"
#include "platform/FileCopy.h"
#include "platform/Files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <limits>

namespace lumo {
namespace {

using QuickTime::BoxBuilder;
using QuickTime::fourcc;

constexpr std::size_t bufferSize = 1 << 20;
// ftyp (20 bytes), then 'wide' (8) and the 'mdat' header (8): the 'wide' space lets a movie whose
// media passes 4 GiB take a 16-byte 'mdat' header without moving any sample.
constexpr std::uint64_t wideOffset = 20;
constexpr std::uint64_t mdatOffset = 28;
constexpr std::uint64_t mediaOffset = 36;
constexpr std::uint32_t samplesPerChunk = 30;
// The timed metadata sample: size, local key ID 1, one signed byte.
constexpr std::uint32_t metadataSampleSize = 9;
constexpr std::uint32_t metadataLocalKeyId = 1;
// Well-known data type of the still-image-time value: signed 8-bit integer.
constexpr std::uint32_t wellKnownSInt8 = 65;
constexpr std::uint32_t wellKnownUtf8 = 1;

// Seconds since 1904-01-01, the movie-file epoch, of a time in seconds since 1970.
std::uint64_t macTime(std::int64_t unixSeconds) {
    return std::uint64_t(std::max<std::int64_t>(unixSeconds + 2082844800LL, 0));
}

std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void matrix(BoxBuilder& b, const AffineTransform& t) {
    for (std::int32_t v : t.trackMatrix()) {
        b.u32(std::uint32_t(v));
    }
}

void pascalName(BoxBuilder& b, std::string_view name) {
    b.u8(std::uint8_t(name.size()));
    b.bytes(name);
}

bool fits32(std::int64_t v) {
    return v >= 0 && v <= std::int64_t(UINT32_MAX);
}

// The version-dependent start of mvhd, tkhd and mdhd: creation and modification times (created,
// movie-file epoch), the given 32-bit fields, then the duration; the times and the duration are
// 64-bit in version 1, which a creation time past 2040 needs too.
void timesAndDuration(BoxBuilder& b, bool wide, std::uint64_t created,
                      std::initializer_list<std::uint32_t> fields, std::int64_t duration) {
    auto time = [&](std::uint64_t v) {
        if (wide) {
            b.u64(v);
        } else {
            b.u32(std::uint32_t(v));
        }
    };
    time(created);
    time(created);
    for (std::uint32_t f : fields) {
        b.u32(f);
    }
    time(std::uint64_t(duration));
}

void mvhd(BoxBuilder& b, std::uint64_t created, std::int32_t timeScale, std::int64_t duration,
          std::uint32_t nextTrack) {
    auto box = b.begin(fourcc("mvhd"));
    bool wide = !fits32(duration) || !fits32(std::int64_t(created));
    b.versionFlags(wide ? 1 : 0, 0);
    timesAndDuration(b, wide, created, {std::uint32_t(timeScale)}, duration);
    b.u32(0x00010000); // rate 1.0
    b.u16(0x0100);     // volume 1.0
    b.zeros(10);
    matrix(b, AffineTransform::identity());
    b.zeros(24); // preview, poster, selection and current times
    b.u32(nextTrack);
    b.end(box);
}

void tkhd(BoxBuilder& b, std::uint64_t created, std::uint32_t trackId, std::int64_t duration,
          std::uint16_t volume, const AffineTransform& m, SizeF size) {
    auto box = b.begin(fourcc("tkhd"));
    bool wide = !fits32(duration) || !fits32(std::int64_t(created));
    b.versionFlags(wide ? 1 : 0, 0x3); // enabled, in movie
    timesAndDuration(b, wide, created, {trackId, 0}, duration);
    b.zeros(8);
    b.u16(0); // layer
    b.u16(0); // alternate group
    b.u16(volume);
    b.u16(0);
    matrix(b, m);
    b.u32(std::uint32_t(std::lround(size.width * 65536.0)));
    b.u32(std::uint32_t(std::lround(size.height * 65536.0)));
    b.end(box);
}

struct Edit {
    std::int64_t duration;  // movie time scale
    std::int64_t mediaTime; // media time scale, -1 for an empty edit
};

void edts(BoxBuilder& b, const std::vector<Edit>& edits) {
    auto e = b.begin(fourcc("edts"));
    auto l = b.begin(fourcc("elst"));
    bool wide = std::any_of(edits.begin(), edits.end(), [](const Edit& x) {
        return !fits32(x.duration) || x.mediaTime > INT32_MAX || x.mediaTime < -1;
    });
    b.versionFlags(wide ? 1 : 0, 0);
    b.u32(std::uint32_t(edits.size()));
    for (auto& x : edits) {
        if (wide) {
            b.u64(std::uint64_t(x.duration));
            b.u64(std::uint64_t(x.mediaTime));
        } else {
            b.u32(std::uint32_t(x.duration));
            b.u32(std::uint32_t(std::int32_t(x.mediaTime)));
        }
        b.u32(0x00010000); // rate 1.0
    }
    b.end(l);
    b.end(e);
}

void mdhd(BoxBuilder& b, std::uint64_t created, std::int32_t timeScale, std::int64_t duration) {
    auto box = b.begin(fourcc("mdhd"));
    bool wide = !fits32(duration) || !fits32(std::int64_t(created));
    b.versionFlags(wide ? 1 : 0, 0);
    timesAndDuration(b, wide, created, {std::uint32_t(timeScale)}, duration);
    b.u16(0x55C4); // "und"
    b.u16(0);
    b.end(box);
}

void hdlr(BoxBuilder& b, const char (&component)[5], const char (&subtype)[5],
          std::string_view name) {
    auto box = b.begin(fourcc("hdlr"));
    b.versionFlags(0, 0);
    b.u32(fourcc(component));
    b.u32(fourcc(subtype));
    b.zeros(12); // manufacturer, flags, flags mask
    pascalName(b, name);
    b.end(box);
}

void dinf(BoxBuilder& b) {
    auto d = b.begin(fourcc("dinf"));
    auto r = b.begin(fourcc("dref"));
    b.versionFlags(0, 0);
    b.u32(1);
    auto u = b.begin(fourcc("url "));
    b.versionFlags(0, 1); // media in this file
    b.end(u);
    b.end(r);
    b.end(d);
}

// Sample-to-chunk and chunk offsets for samples at the given offsets, grouped into chunks of
// consecutive bytes.
void chunkTables(BoxBuilder& b, const std::vector<std::uint64_t>& offsets,
                 const std::vector<std::uint32_t>& sizes) {
    std::vector<std::uint64_t> chunkOffsets;
    std::vector<std::uint32_t> chunkCounts;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        bool contiguous = i > 0 && offsets[i - 1] + sizes[i - 1] == offsets[i];
        if (!contiguous || chunkCounts.back() >= samplesPerChunk) {
            chunkOffsets.push_back(offsets[i]);
            chunkCounts.push_back(0);
        }
        ++chunkCounts.back();
    }
    auto stsc = b.begin(fourcc("stsc"));
    b.versionFlags(0, 0);
    auto countPos = b.size();
    b.u32(0);
    std::uint32_t entries = 0;
    for (std::size_t c = 0; c < chunkCounts.size(); ++c) {
        if (c == 0 || chunkCounts[c] != chunkCounts[c - 1]) {
            b.u32(std::uint32_t(c + 1));
            b.u32(chunkCounts[c]);
            b.u32(1);
            ++entries;
        }
    }
    b.end(stsc);
    b.patchU32(countPos, entries);
    bool wide = !chunkOffsets.empty() && chunkOffsets.back() > UINT32_MAX;
    auto co = b.begin(wide ? fourcc("co64") : fourcc("stco"));
    b.versionFlags(0, 0);
    b.u32(std::uint32_t(chunkOffsets.size()));
    for (auto o : chunkOffsets) {
        if (wide) {
            b.u64(o);
        } else {
            b.u32(std::uint32_t(o));
        }
    }
    b.end(co);
}

void stsz(BoxBuilder& b, const std::vector<std::uint32_t>& sizes) {
    auto box = b.begin(fourcc("stsz"));
    b.versionFlags(0, 0);
    bool same = !sizes.empty() &&
                std::all_of(sizes.begin(), sizes.end(), [&](auto s) { return s == sizes[0]; });
    b.u32(same ? sizes[0] : 0);
    b.u32(std::uint32_t(sizes.size()));
    if (!same) {
        for (auto s : sizes) {
            b.u32(s);
        }
    }
    b.end(box);
}

// Run-length table of (count, value) pairs.
template <class T> std::vector<std::pair<std::uint32_t, T>> runs(const std::vector<T>& values) {
    std::vector<std::pair<std::uint32_t, T>> out;
    for (const T& v : values) {
        if (!out.empty() && out.back().second == v) {
            ++out.back().first;
        } else {
            out.push_back({1, v});
        }
    }
    return out;
}

std::string mebxSampleEntry() {
    BoxBuilder b;
    auto entry = b.begin(fourcc("mebx"));
    b.zeros(6);
    b.u16(1); // data reference index
    // The sample entry's key table: no version, flags or count; one box per local key ID.
    auto keys = b.begin(fourcc("keys"));
    auto key = b.begin(metadataLocalKeyId);
    auto keyd = b.begin(fourcc("keyd"));
    b.u32(fourcc("mdta"));
    b.bytes(MovieMetadata::stillImageTimeKey);
    b.end(keyd);
    auto dtyp = b.begin(fourcc("dtyp"));
    b.u32(0); // well-known type namespace
    b.u32(wellKnownSInt8);
    b.end(dtyp);
    b.end(key);
    b.end(keys);
    b.end(entry);
    return b.data();
}

// moov/meta with one 'mdta' key and one UTF-8 item per entry, keys indexed from 1 in order.
void movieMetadata(BoxBuilder& b, const std::vector<std::pair<std::string, std::string>>& items) {
    auto meta = b.begin(fourcc("meta"));
    auto h = b.begin(fourcc("hdlr"));
    b.versionFlags(0, 0);
    b.u32(0);
    b.u32(fourcc("mdta"));
    b.zeros(12);
    b.u8(0); // empty name
    b.end(h);
    auto keys = b.begin(fourcc("keys"));
    b.versionFlags(0, 0);
    b.u32(std::uint32_t(items.size()));
    for (const auto& [key, value] : items) {
        auto entry = b.begin(fourcc("mdta"));
        b.bytes(key);
        b.end(entry);
    }
    b.end(keys);
    auto ilst = b.begin(fourcc("ilst"));
    std::uint32_t index = 0;
    for (const auto& [key, value] : items) {
        auto item = b.begin(++index);
        auto data = b.begin(fourcc("data"));
        b.u32(wellKnownUtf8); // type indicator: zero byte, then the well-known type
        b.u32(0);             // locale
        b.bytes(value);
        b.end(data);
        b.end(item);
    }
    b.end(ilst);
    b.end(meta);
}

} // namespace

std::optional<std::string> QuickTimeWriter::videoSampleEntry(const VideoSampleFormat& f) {
    std::uint32_t type = 0, config = 0;
    std::string_view compressor;
    if (f.codec == "h264") {
        type = fourcc("avc1");
        config = fourcc("avcC");
        compressor = "H.264";
    } else if (f.codec == "hevc") {
        type = fourcc("hvc1");
        config = fourcc("hvcC");
        compressor = "HEVC";
    } else {
        return std::nullopt;
    }
    // Copied samples are length-prefixed NAL units only when the configuration is a movie-file
    // record (version 1), not Annex B start codes.
    if (f.extradata.empty() || f.extradata[0] != 1 || f.width <= 0 || f.height <= 0 ||
        f.width > 0xFFFF || f.height > 0xFFFF) {
        return std::nullopt;
    }
    BoxBuilder b;
    auto entry = b.begin(type);
    b.zeros(6);
    b.u16(1); // data reference index
    b.u16(0); // version
    b.u16(0); // revision
    b.u32(0); // vendor
    b.u32(0); // temporal quality
    b.u32(0); // spatial quality
    b.u16(std::uint16_t(f.width));
    b.u16(std::uint16_t(f.height));
    b.u32(0x00480000); // 72 dpi
    b.u32(0x00480000);
    b.u32(0);
    b.u16(1); // frames per sample
    std::string name(32, '\0');
    name[0] = char(compressor.size());
    std::memcpy(name.data() + 1, compressor.data(), compressor.size());
    b.bytes(name);
    b.u16(0x18);   // depth
    b.u16(0xFFFF); // no color table
    auto cfg = b.begin(config);
    b.bytes(f.extradata);
    b.end(cfg);
    // Non-square pixels: without this the sample description claims the coded shape while the
    // track header shows the stretched one.
    if (f.sampleAspectNum > 0 && f.sampleAspectDen > 0 && f.sampleAspectNum != f.sampleAspectDen) {
        auto pasp = b.begin(fourcc("pasp"));
        b.u32(std::uint32_t(f.sampleAspectNum));
        b.u32(std::uint32_t(f.sampleAspectDen));
        b.end(pasp);
    }
    if (f.colorPrimaries != 2 || f.transferCharacteristics != 2 || f.matrixCoefficients != 2) {
        auto colr = b.begin(fourcc("colr"));
        b.u32(fourcc("nclc"));
        b.u16(std::uint16_t(f.colorPrimaries));
        b.u16(std::uint16_t(f.transferCharacteristics));
        b.u16(std::uint16_t(f.matrixCoefficients));
        b.end(colr);
    }
    if (f.sampleAspectNum > 0 && f.sampleAspectDen > 0 && f.sampleAspectNum != f.sampleAspectDen) {
        auto pasp = b.begin(fourcc("pasp"));
        b.u32(std::uint32_t(f.sampleAspectNum));
        b.u32(std::uint32_t(f.sampleAspectDen));
        b.end(pasp);
    }
    b.end(entry);
    return b.data();
}

namespace {

// An MPEG-4 descriptor: tag, length in the four-byte form, payload.
void descriptor(BoxBuilder& b, std::uint8_t tag, const std::string& payload) {
    b.u8(tag);
    const auto n = std::uint32_t(payload.size());
    b.u8(std::uint8_t(0x80 | ((n >> 21) & 0x7F)));
    b.u8(std::uint8_t(0x80 | ((n >> 14) & 0x7F)));
    b.u8(std::uint8_t(0x80 | ((n >> 7) & 0x7F)));
    b.u8(std::uint8_t(n & 0x7F));
    b.bytes(payload);
}

} // namespace

std::optional<std::string> QuickTimeWriter::audioSampleEntry(const AudioSampleFormat& f) {
    // AAC needs its AudioSpecificConfig; the sample rate must fit the entry's 16.16 field.
    if (f.codec != "aac" || f.extradata.empty() || f.extradata.size() > 0xFFFF || f.channels <= 0 ||
        f.channels > 0xFFFF || f.sampleRate <= 0 || f.sampleRate > 0xFFFF || f.timeScale <= 0) {
        return std::nullopt;
    }
    const auto bitRate = std::uint32_t(std::clamp<std::int64_t>(f.bitRate, 0, UINT32_MAX));
    BoxBuilder config;
    config.u8(0x40); // object type: MPEG-4 audio
    config.u8(0x15); // stream type: audio
    config.u8(0);    // buffer size (24 bits), unknown
    config.u16(0);
    config.u32(bitRate); // maximum bit rate
    config.u32(bitRate); // average bit rate
    descriptor(config, 0x05, f.extradata);
    BoxBuilder es;
    es.u16(audioTrackId);
    es.u8(0); // no dependency, URL or stream priority
    descriptor(es, 0x04, config.data());
    descriptor(es, 0x06, std::string(1, '\x02')); // SL config: predefined for MP4
    BoxBuilder b;
    auto entry = b.begin(fourcc("mp4a"));
    b.zeros(6);
    b.u16(1); // data reference index
    b.u16(0); // version
    b.u16(0); // revision
    b.u32(0); // vendor
    b.u16(std::uint16_t(f.channels));
    b.u16(16); // sample size
    b.u16(0);  // compression ID
    b.u16(0);  // packet size
    b.u32(std::uint32_t(f.sampleRate) << 16);
    auto esds = b.begin(fourcc("esds"));
    b.versionFlags(0, 0);
    descriptor(b, 0x03, es.data());
    b.end(esds);
    b.end(entry);
    return b.data();
}

bool QuickTimeWriter::setAudioTrack(QuickTimeAudioTrack audio) {
    if (finished_ || !samples_.empty() || !audioSamples_.empty() || audio.sampleEntry.size() < 16 ||
        audio.timeScale <= 0) {
        return false;
    }
    audio_ = std::move(audio);
    return true;
}

std::unique_ptr<QuickTimeWriter> QuickTimeWriter::create(const std::filesystem::path& path,
                                                         QuickTimeVideoTrack video) {
    if (video.sampleEntry.size() < 16 || video.timeScale <= 0) {
        return nullptr;
    }
    // The movie is made in a work folder beside path and only takes its name once complete, so
    // that a process killed while writing leaves nothing under it.
    std::error_code ec;
    if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found) {
        return nullptr;
    }
    auto folder = WorkFolder::create(path.parent_path(), WorkFolder::partialPrefix);
    if (!folder) {
        return nullptr;
    }
    std::filesystem::path partial = folder->path() / path.filename();
    int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return nullptr;
    }
    std::unique_ptr<QuickTimeWriter> w(new QuickTimeWriter());
    w->path_ = path;
    w->partial_ = std::move(partial);
    w->folder_.emplace(std::move(*folder));
    w->fd_ = fd;
    w->buffer_.reserve(bufferSize);
    w->video_ = std::move(video);
    BoxBuilder head;
    auto ftyp = head.begin(fourcc("ftyp"));
    head.u32(fourcc("qt  "));
    head.u32(0);
    head.u32(fourcc("qt  "));
    head.end(ftyp);
    head.u32(8);
    head.u32(fourcc("wide"));
    head.u32(0); // 'mdat' size, set by finish()
    head.u32(fourcc("mdat"));
    if (head.size() != mediaOffset || !w->writeBytes(head.data().data(), head.size())) {
        w->cancel();
        return nullptr;
    }
    return w;
}

QuickTimeWriter::~QuickTimeWriter() {
    if (!finished_) {
        cancel();
    }
}

void QuickTimeWriter::setMovieItem(std::string key, std::string value) {
    for (auto& item : movieItems_) {
        if (item.first == key) {
            item.second = std::move(value);
            return;
        }
    }
    movieItems_.emplace_back(std::move(key), std::move(value));
}

void QuickTimeWriter::setStillImageTime(std::int8_t value, MediaTime start, MediaTime duration) {
    stillImageTime_ = StillImageTime{value, start, duration};
}

void QuickTimeWriter::setStillImageTimeAtMiddle(std::int8_t value, MediaTime duration) {
    stillImageTime_ = StillImageTime{value, std::nullopt, duration};
}

bool QuickTimeWriter::writeBytes(const void* data, std::size_t size) {
    if (fd_ < 0) {
        return false;
    }
    const char* p = static_cast<const char*>(data);
    position_ += size;
    if (buffer_.size() + size <= bufferSize) {
        buffer_.insert(buffer_.end(), p, p + size);
        return true;
    }
    if (!flush()) {
        return false;
    }
    if (size < bufferSize) {
        buffer_.insert(buffer_.end(), p, p + size);
        return true;
    }
    // Large samples go straight to the file.
    return Files::writeAll(fd_, p, size).ok();
}

bool QuickTimeWriter::flush() {
    if (!Files::writeAll(fd_, buffer_.data(), buffer_.size())) {
        return false;
    }
    buffer_.clear();
    return true;
}

bool QuickTimeWriter::append(std::vector<SampleRecord>& samples, const CompressedSample& s) {
    if (finished_ || fd_ < 0 || s.size > UINT32_MAX) {
        return false;
    }
    if (!samples.empty() && s.decodeTime <= samples.back().decodeTime) {
        return false;
    }
    std::uint64_t offset = position_;
    if (!writeBytes(s.data, s.size)) {
        return false;
    }
    samples.push_back(
        {offset, std::uint32_t(s.size), s.decodeTime, s.presentationTime, s.duration, s.sync});
    return true;
}

bool QuickTimeWriter::appendVideoSample(const CompressedSample& s) {
    return append(samples_, s);
}

bool QuickTimeWriter::appendAudioSample(const CompressedSample& s) {
    return audio_ && append(audioSamples_, s);
}

namespace {

// The timing of one copied track, in its media time scale.
struct TrackTiming {
    std::vector<std::int64_t> durations;
    std::int64_t firstDecode = 0;
    std::int64_t start = 0; // first presentation time on the movie timeline (at least zero)
    std::int64_t end = 0;   // where the last sample ends on the movie timeline
    std::int64_t mediaDuration = 0;
};

template <class Samples> TrackTiming trackTiming(const Samples& samples) {
    TrackTiming t;
    // Sample durations: the gap to the next decode time; the last sample keeps its own.
    const std::size_t n = samples.size();
    t.durations.resize(n);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        t.durations[i] = samples[i + 1].decodeTime - samples[i].decodeTime;
    }
    if (n > 0) {
        std::int64_t last = samples[n - 1].duration;
        if (last <= 0) {
            last = n > 1 ? t.durations[n - 2] : 1;
        }
        t.durations[n - 1] = last;
    }
    t.firstDecode = n ? samples[0].decodeTime : 0;
    std::int64_t firstShown = n ? std::numeric_limits<std::int64_t>::max() : 0;
    for (std::size_t i = 0; i < n; ++i) {
        firstShown = std::min(firstShown, samples[i].presentationTime);
        t.end = std::max(t.end, samples[i].presentationTime + t.durations[i]);
        t.mediaDuration += t.durations[i];
    }
    // The movie timeline starts at zero: samples shown before it stay in the media for decoding
    // but fall outside the edit; a first sample after zero is preceded by an empty edit.
    t.start = std::max<std::int64_t>(firstShown, 0);
    return t;
}

// The edits that put a track's samples at their presentation times; toMovie converts a media
// duration to the movie time scale.
template <class ToMovie> std::vector<Edit> trackEdits(const TrackTiming& t, ToMovie toMovie) {
    std::vector<Edit> edits;
    if (t.start > 0) {
        edits.push_back({toMovie(t.start), -1});
    }
    if (t.end > t.start) {
        edits.push_back({toMovie(t.end - t.start), t.start - t.firstDecode});
    }
    return edits;
}

// stsd, stts, ctts, stss, stsz and the chunk tables of a copied track.
template <class Samples>
void sampleTable(BoxBuilder& b, const std::string& sampleEntry, const Samples& samples,
                 const std::vector<std::int64_t>& durations) {
    const std::size_t n = samples.size();
    auto stbl = b.begin(fourcc("stbl"));
    auto stsd = b.begin(fourcc("stsd"));
    b.versionFlags(0, 0);
    b.u32(1);
    b.bytes(sampleEntry);
    b.end(stsd);
    auto stts = b.begin(fourcc("stts"));
    b.versionFlags(0, 0);
    auto timeRuns = runs(durations);
    b.u32(std::uint32_t(timeRuns.size()));
    for (auto& [count, delta] : timeRuns) {
        b.u32(count);
        b.u32(std::uint32_t(delta));
    }
    b.end(stts);
    bool offsets = false, negativeOffsets = false, allSync = true;
    std::vector<std::int64_t> compositionOffsets(n);
    for (std::size_t i = 0; i < n; ++i) {
        compositionOffsets[i] = samples[i].presentationTime - samples[i].decodeTime;
        offsets |= compositionOffsets[i] != 0;
        negativeOffsets |= compositionOffsets[i] < 0;
        allSync &= samples[i].sync;
    }
    if (offsets) {
        auto ctts = b.begin(fourcc("ctts"));
        b.versionFlags(negativeOffsets ? 1 : 0, 0);
        auto offsetRuns = runs(compositionOffsets);
        b.u32(std::uint32_t(offsetRuns.size()));
        for (auto& [count, offset] : offsetRuns) {
            b.u32(count);
            b.u32(std::uint32_t(std::int32_t(offset)));
        }
        b.end(ctts);
    }
    if (!allSync) {
        auto stss = b.begin(fourcc("stss"));
        b.versionFlags(0, 0);
        auto countPos = b.size();
        b.u32(0);
        std::uint32_t count = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (samples[i].sync) {
                b.u32(std::uint32_t(i + 1));
                ++count;
            }
        }
        b.end(stss);
        b.patchU32(countPos, count);
    }
    std::vector<std::uint64_t> sampleOffsets(n);
    std::vector<std::uint32_t> sizes(n);
    for (std::size_t i = 0; i < n; ++i) {
        sampleOffsets[i] = samples[i].offset;
        sizes[i] = samples[i].size;
    }
    stsz(b, sizes);
    chunkTables(b, sampleOffsets, sizes);
    b.end(stbl);
}

// A multiple of the media time scale keeps the video edit exact and is fine enough for the
// still-image time.
std::int32_t movieTimeScale(std::int32_t mediaScale) {
    std::int32_t movieScale = mediaScale;
    while (movieScale < 600 && movieScale <= INT32_MAX / 2) {
        movieScale *= 2;
    }
    return movieScale;
}

// What a copied track's 'trak' says of it, apart from its samples.
struct CopiedTrack {
    std::uint32_t id;
    std::int64_t duration; // movie time scale
    std::uint16_t volume;
    AffineTransform matrix;
    SizeF size;
    std::vector<Edit> edits;
    std::int32_t timeScale;
    std::int64_t mediaDuration; // media time scale
    std::uint64_t created;      // movie-file epoch
};

// 'trak' of a copied track (video or sound); mediaHeader writes its media information header.
template <class Samples, class MediaHeader>
void copiedTrack(BoxBuilder& b, const CopiedTrack& t, const char (&handlerType)[5],
                 const char* handlerName, MediaHeader mediaHeader, const std::string& sampleEntry,
                 const Samples& samples, const std::vector<std::int64_t>& durations) {
    auto trak = b.begin(fourcc("trak"));
    tkhd(b, t.created, t.id, t.duration, t.volume, t.matrix, t.size);
    if (!t.edits.empty()) {
        edts(b, t.edits);
    }
    auto mdia = b.begin(fourcc("mdia"));
    mdhd(b, t.created, t.timeScale, t.mediaDuration);
    hdlr(b, "mhlr", handlerType, handlerName);
    auto minf = b.begin(fourcc("minf"));
    mediaHeader();
    hdlr(b, "dhlr", "url ", "Data Handler");
    dinf(b);
    sampleTable(b, sampleEntry, samples, durations);
    b.end(minf);
    b.end(mdia);
    b.end(trak);
}

// 'trak' of the timed metadata track with the still-image-time sample, shown from start for
// duration (movie time scale).
void stillImageTimeTrack(BoxBuilder& b, std::uint64_t created, std::uint32_t trackId,
                         std::uint32_t describedTrackId, std::int32_t movieScale,
                         std::int64_t start, std::int64_t duration, std::uint64_t sampleOffset) {
    auto trak = b.begin(fourcc("trak"));
    tkhd(b, created, trackId, start + duration, 0, AffineTransform::identity(), SizeF{0, 0});
    auto tref = b.begin(fourcc("tref"));
    auto cdsc = b.begin(fourcc("cdsc"));
    b.u32(describedTrackId);
    b.end(cdsc);
    b.end(tref);
    std::vector<Edit> edits;
    if (start > 0) {
        edits.push_back({start, -1});
    }
    edits.push_back({duration, 0});
    edts(b, edits);
    auto mdia = b.begin(fourcc("mdia"));
    mdhd(b, created, movieScale, duration);
    hdlr(b, "mhlr", "meta", "Timed Metadata Media Handler");
    auto minf = b.begin(fourcc("minf"));
    auto gmhd = b.begin(fourcc("gmhd"));
    auto gmin = b.begin(fourcc("gmin"));
    b.versionFlags(0, 0);
    b.u16(0x40); // graphics mode: copy
    b.u16(0x8000);
    b.u16(0x8000);
    b.u16(0x8000);
    b.u16(0); // balance
    b.u16(0);
    b.end(gmin);
    b.end(gmhd);
    hdlr(b, "dhlr", "url ", "Data Handler");
    dinf(b);
    auto stbl = b.begin(fourcc("stbl"));
    auto stsd = b.begin(fourcc("stsd"));
    b.versionFlags(0, 0);
    b.u32(1);
    b.bytes(mebxSampleEntry());
    b.end(stsd);
    auto stts = b.begin(fourcc("stts"));
    b.versionFlags(0, 0);
    b.u32(1);
    b.u32(1);
    b.u32(std::uint32_t(duration));
    b.end(stts);
    stsz(b, {metadataSampleSize});
    chunkTables(b, {sampleOffset}, {metadataSampleSize});
    b.end(stbl);
    b.end(minf);
    b.end(mdia);
    b.end(trak);
}

} // namespace

std::string QuickTimeWriter::movieHeader(std::uint64_t metadataSampleOffset) const {
    const std::int32_t movieScale = movieTimeScale(video_.timeScale);
    const std::int64_t toMovie = movieScale / video_.timeScale;
    const std::uint64_t created = macTime(creationTime_.value_or(unixNow()));

    const TrackTiming video = trackTiming(samples_);
    const CopiedTrack videoTrack{
        videoTrackId,
        video.end * toMovie,
        0,
        video_.matrix,
        video_.size,
        trackEdits(video, [toMovie](std::int64_t v) { return v * toMovie; }),
        video_.timeScale,
        video.mediaDuration,
        created};

    const bool withAudio = audio_ && !audioSamples_.empty();
    TrackTiming sound;
    std::optional<CopiedTrack> soundTrack;
    if (withAudio) {
        sound = trackTiming(audioSamples_);
        const std::int32_t audioScale = audio_->timeScale;
        auto audioToMovie = [movieScale, audioScale](std::int64_t v) {
            return std::int64_t(std::llround(double(v) * movieScale / audioScale));
        };
        soundTrack = CopiedTrack{
            audioTrackId, audioToMovie(sound.end),         0x0100,     AffineTransform::identity(),
            SizeF{0, 0},  trackEdits(sound, audioToMovie), audioScale, sound.mediaDuration,
            created};
    }

    std::int64_t metaStart = 0, metaDuration = 0;
    if (stillImageTime_) {
        metaStart = stillImageTime_->start
                        ? std::max<std::int64_t>(stillImageTime_->start->in(movieScale), 0)
                        : videoTrack.duration / 2;
        metaDuration = std::max<std::int64_t>(stillImageTime_->duration.in(movieScale), 1);
    }
    const std::int64_t movieDuration =
        std::max({videoTrack.duration, soundTrack ? soundTrack->duration : std::int64_t(0),
                  stillImageTime_ ? metaStart + metaDuration : std::int64_t(0)});
    const std::uint32_t nextTrack =
        withAudio ? audioTrackId + 1 : (stillImageTime_ ? metadataTrackId + 1 : videoTrackId + 1);

    BoxBuilder b;
    auto moov = b.begin(fourcc("moov"));
    mvhd(b, created, movieScale, movieDuration, nextTrack);
    copiedTrack(
        b, videoTrack, "vide", "Video Media Handler",
        [&b] {
            auto vmhd = b.begin(fourcc("vmhd"));
            b.versionFlags(0, 1);
            b.zeros(8); // graphics mode, opcolor
            b.end(vmhd);
        },
        video_.sampleEntry, samples_, video.durations);
    if (soundTrack) {
        copiedTrack(
            b, *soundTrack, "soun", "Sound Media Handler",
            [&b] {
                auto smhd = b.begin(fourcc("smhd"));
                b.versionFlags(0, 0);
                b.u16(0); // balance
                b.u16(0);
                b.end(smhd);
            },
            audio_->sampleEntry, audioSamples_, sound.durations);
    }
    if (stillImageTime_) {
        stillImageTimeTrack(b, created, metadataTrackId, videoTrackId, movieScale, metaStart,
                            metaDuration, metadataSampleOffset);
    }
    if (!movieItems_.empty()) {
        movieMetadata(b, movieItems_);
    }
    b.end(moov);
    return b.data();
}

bool QuickTimeWriter::finish() {
    if (finished_ || fd_ < 0) {
        return false;
    }
    bool ok = true;
    std::uint64_t metadataOffset = position_;
    if (stillImageTime_) {
        BoxBuilder sample;
        sample.u32(metadataSampleSize);
        sample.u32(metadataLocalKeyId);
        sample.u8(std::uint8_t(stillImageTime_->value));
        ok = writeBytes(sample.data().data(), sample.size());
    }
    std::uint64_t mediaEnd = position_;
    ok = ok && flush();
    if (ok) {
        BoxBuilder mdat;
        std::uint64_t at = mdatOffset;
        if (mediaEnd - mdatOffset <= UINT32_MAX) {
            mdat.u32(std::uint32_t(mediaEnd - mdatOffset));
            mdat.u32(fourcc("mdat"));
        } else {
            // Take over the 'wide' space for a 64-bit size.
            at = wideOffset;
            mdat.u32(1);
            mdat.u32(fourcc("mdat"));
            mdat.u64(mediaEnd - wideOffset);
        }
        ok = ::pwrite(fd_, mdat.data().data(), mdat.size(), off_t(at)) == ssize_t(mdat.size());
    }
    if (ok) {
        std::string moov = movieHeader(metadataOffset);
        ok = writeBytes(moov.data(), moov.size()) && flush();
    }
    ok = ::close(fd_) == 0 && ok;
    fd_ = -1;
    finished_ = true;
    ok = ok && FileCopy::renameNoReplace(partial_, path_);
    folder_.reset(); // with the movie, when it was not moved out
    return ok;
}

void QuickTimeWriter::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void QuickTimeWriter::cancel() {
    close();
    finished_ = true;
    folder_.reset();
}

} // namespace lumo
