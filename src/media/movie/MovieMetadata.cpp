/*
 * Finds two marks in a QuickTime movie by walking its boxes directly: the content identifier text
 * and the still-image-time sample. Both public functions first load the whole 'moov' payload into
 * a string, and the parsing below works on views into it, so that string has to outlive them. The
 * identifier comes from the header alone. For the still time, a metadata track's tables give
 * sample times and file offsets, the samples are read through the same open stream, and the edit
 * list turns media time into movie time.
 */
#include "MovieMetadata.h"

#include "QuickTimeBoxes.h"

#include <glib.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <map>
#include <vector>

namespace lumo::MovieMetadata {
namespace {

using QuickTime::Box;
using QuickTime::ByteReader;
using QuickTime::fourcc;

// These limits bound what a file's own size and count fields can make the code allocate: 256 MiB
// for the 'moov' payload, 1 MiB for one metadata sample and 4096 entries for each sample or chunk
// list.
constexpr std::uint64_t maxMovieHeader = 256ull << 20;
constexpr std::uint64_t maxMetadataSample = 1 << 20;
constexpr std::size_t maxMetadataSamples = 4096;

// value * multiplier / divisor, computed wide so that crafted time scales cannot overflow in
// between; none when the result does not fit.
std::optional<std::int64_t> rescaled(std::int64_t value, std::int64_t multiplier,
                                     std::int64_t divisor) {
    if (divisor == 0) {
        return std::nullopt;
    }
    // The division truncates toward zero: 1001 units at scale 30000, taken to scale 600, give 1001
    // * 600 / 30000 = 20.
    const __int128 v = __int128(value) * multiplier / divisor;
    if (v > std::numeric_limits<std::int64_t>::max() ||
        v < std::numeric_limits<std::int64_t>::min()) {
        return std::nullopt;
    }
    return std::int64_t(v);
}

// Sum of two times, or none on overflow, since signed overflow would be undefined behaviour.
std::optional<std::int64_t> added(std::int64_t a, std::int64_t b) {
    std::int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) {
        return std::nullopt;
    }
    return sum;
}

// The payload of the top-level 'moov' box.
std::optional<std::string> readMovieHeader(std::ifstream& in) {
    in.seekg(0, std::ios::end);
    const std::uint64_t fileSize = std::uint64_t(in.tellg());
    std::uint64_t pos = 0;
    // Hops from one top-level box to the next by its size, reading only box headers until 'moov'
    // turns up. A box needs at least 8 bytes, so a shorter tail ends the search.
    while (pos + 8 <= fileSize) {
        in.seekg(std::streamoff(pos));
        unsigned char h[16];
        if (!in.read(reinterpret_cast<char*>(h), 8)) {
            return std::nullopt;
        }
        ByteReader r(std::string_view(reinterpret_cast<char*>(h), 8));
        std::uint64_t size = r.u32();
        std::uint32_t type = r.u32();
        std::uint64_t header = 8;
        // A 32-bit size of 1 means the real size follows the type as 64 bits, which makes the
        // header 16 bytes long. A size of 0 means the box runs to the end of the file.
        if (size == 1) {
            if (!in.read(reinterpret_cast<char*>(h + 8), 8)) {
                return std::nullopt;
            }
            size = ByteReader(std::string_view(reinterpret_cast<char*>(h + 8), 8)).u64();
            header = 16;
        } else if (size == 0) {
            size = fileSize - pos;
        }
        // A size below its own header could leave pos standing still and loop forever. The upper
        // bound is compared with the remaining bytes, not as pos + size, because that sum could
        // wrap for a huge 64-bit size.
        if (size < header || size > fileSize - pos) {
            return std::nullopt;
        }
        if (type == fourcc("moov")) {
            // Checked before the string is allocated, as the size comes straight from the file.
            if (size - header > maxMovieHeader) {
                return std::nullopt;
            }
            std::string payload(std::size_t(size - header), '\0');
            in.seekg(std::streamoff(pos + header));
            if (!in.read(payload.data(), std::streamsize(payload.size()))) {
                return std::nullopt;
            }
            return payload;
        }
        pos += size;
    }
    return std::nullopt;
}

// Opens the movie into the caller's stream, which stays open afterwards so that stillImageTime can
// read samples from it.
std::optional<std::string> readMovieHeader(const std::filesystem::path& movie, std::ifstream& in) {
    in.open(movie, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return readMovieHeader(in);
}

// The children of a 'meta' box: a plain container in QuickTime movies, a full box (version and
// flags first) in ISO files.
std::string_view metaChildren(std::string_view payload) {
    // A plain container begins with the size of its first child, so four zero bytes here are taken
    // as version and flags and dropped.
    if (payload.size() >= 4 && payload.substr(0, 4) == std::string_view("\0\0\0\0", 4)) {
        return payload.substr(4);
    }
    return payload;
}

// Looks the identifier up in two steps: 'keys' lists the key names, and an item in 'ilst' carries
// as its box type the 1-based position of its key. If the identifier is the third key, the item of
// type 3 holds the text. The handler must be 'mdta', since only then do items refer to 'keys' this
// way.
std::optional<std::string> identifierIn(std::string_view metaPayload) {
    std::string_view body = metaChildren(metaPayload);
    auto handler = QuickTime::child(body, fourcc("hdlr"));
    if (!handler) {
        return std::nullopt;
    }
    ByteReader h(handler->payload);
    h.skip(8); // version/flags, pre-defined
    if (h.u32() != fourcc("mdta")) {
        return std::nullopt;
    }
    auto keys = QuickTime::child(body, fourcc("keys"));
    auto ilst = QuickTime::child(body, fourcc("ilst"));
    if (!keys || !ilst) {
        return std::nullopt;
    }
    ByteReader k(keys->payload);
    k.skip(4);
    std::uint32_t count = k.u32();
    // Positions start at 1, which leaves 0 free to mean that the key has not been found.
    std::uint32_t wanted = 0;
    for (std::uint32_t i = 1; i <= count && k.ok(); ++i) {
        std::uint32_t size = k.u32();
        std::uint32_t ns = k.u32();
        // An entry's size counts its own 8 bytes of size and namespace, so a smaller one would
        // make size - 8 wrap around.
        if (!k.ok() || size < 8) {
            return std::nullopt;
        }
        std::string_view key = k.bytes(size - 8);
        // Testing wanted keeps the first of duplicate keys.
        if (ns == fourcc("mdta") && key == contentIdentifierKey && wanted == 0) {
            wanted = i;
        }
    }
    if (wanted == 0) {
        return std::nullopt;
    }
    for (const Box& item : QuickTime::children(ilst->payload)) {
        if (item.type != wanted) {
            continue;
        }
        for (const Box& data : QuickTime::children(item.payload)) {
            if (data.type != fourcc("data")) {
                continue;
            }
            ByteReader d(data.payload);
            std::uint32_t typeIndicator = d.u32();
            d.skip(4); // locale
            std::string_view text = d.rest();
            // Type 1 marks UTF-8 text. The bytes are still validated, and a value that fails
            // leaves the search going to the next 'data' box.
            if (d.ok() && typeIndicator == 1 && !text.empty() &&
                g_utf8_validate(text.data(), gssize(text.size()), nullptr)) {
                return std::string(text);
            }
        }
    }
    return std::nullopt;
}

// Integer value of a timed metadata item of a well-known data type.
std::optional<std::int64_t> integerValue(std::string_view bytes, std::uint32_t type) {
    ByteReader r(bytes);
    switch (type) {
    // The fixed-width types read their big-endian number and convert it to the matching signed or
    // unsigned width: the single byte 0xFF is -1 as type 65 and 255 as type 75.
    case 65:
        return std::int8_t(r.u8());
    case 66:
        return std::int16_t(r.u16());
    case 67:
        return std::int32_t(r.u32());
    case 74:
        return std::int64_t(r.u64());
    case 75:
        return r.u8();
    case 76:
        return r.u16();
    case 77:
        return r.u32();
    case 21:   // big-endian signed integer of 1 to 8 bytes
    case 22: { // unsigned
        if (bytes.empty() || bytes.size() > 8) {
            return std::nullopt;
        }
        std::uint64_t v = 0;
        for (char c : bytes) {
            v = v << 8 | std::uint8_t(c);
        }
        // Extends the sign of a short signed value. The bytes FF FE give 0xFFFE; the top bit is
        // set, so all bits from 16 up are filled and the result is -2. Eight bytes are left out
        // because they already fill the value and a shift by 64 would be undefined.
        if (type == 21 && bytes.size() < 8 && (std::uint8_t(bytes[0]) & 0x80)) {
            v |= ~std::uint64_t(0) << (8 * bytes.size());
        }
        return std::int64_t(v);
    }
    default:
        return std::nullopt;
    }
}

// The local ID is the box type that items of this key have inside each sample. A data type of 0
// means the track declared no well-known type.
struct StillKey {
    std::uint32_t localId = 0;
    std::uint32_t dataType = 0;
};

// The local key ID under which a 'mebx' sample entry declares the still-image-time key.
std::optional<StillKey> stillKeyOf(std::string_view stsdPayload) {
    ByteReader r(stsdPayload);
    r.skip(4);
    if (r.u32() == 0) {
        return std::nullopt;
    }
    auto entries = QuickTime::children(r.rest());
    // Only the first sample entry is considered. Its first 8 bytes are the fields common to all
    // sample entries (reserved bytes and the data reference index); the child boxes come after
    // them.
    if (entries.empty() || entries[0].type != fourcc("mebx") || entries[0].payload.size() < 8) {
        return std::nullopt;
    }
    auto keys = QuickTime::child(entries[0].payload.substr(8), fourcc("keys"));
    if (!keys) {
        return std::nullopt;
    }
    // Each child of 'keys' has the local ID as its box type. Its 'keyd' holds a namespace followed
    // by the key name, and both must match.
    for (const Box& key : QuickTime::children(keys->payload)) {
        auto keyd = QuickTime::child(key.payload, fourcc("keyd"));
        if (!keyd || keyd->payload.size() < 4) {
            continue;
        }
        ByteReader kd(keyd->payload);
        if (kd.u32() != fourcc("mdta") || kd.rest() != stillImageTimeKey) {
            continue;
        }
        StillKey found{key.type, 0};
        if (auto dtyp = QuickTime::child(key.payload, fourcc("dtyp"))) {
            ByteReader dt(dtyp->payload);
            // Namespace 0 says that the next number is a well-known data type. With another
            // namespace dataType stays 0, and the caller falls back to type 65.
            if (dt.u32() == 0) {
                found.dataType = dt.u32();
            }
        }
        return found;
    }
    return std::nullopt;
}

// One edit-list entry. The duration counts in the movie's time scale but the media time in the
// track's own scale; a negative media time is an empty edit, a gap in which nothing is shown.
struct Edit {
    std::int64_t duration;
    std::int64_t mediaTime;
};

// Reads the track's edit list in file order. An empty result means there is no list or no complete
// entry, and movieTimeOf then maps the media straight from zero.
std::vector<Edit> editsOf(std::string_view trak) {
    std::vector<Edit> edits;
    auto elst = QuickTime::descend(trak, {fourcc("edts"), fourcc("elst")});
    if (!elst) {
        return edits;
    }
    ByteReader r(elst->payload);
    std::uint8_t version = r.u8();
    r.skip(3);
    std::uint32_t count = r.u32();
    for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
        Edit e;
        if (version == 1) {
            e.duration = std::int64_t(r.u64());
            e.mediaTime = std::int64_t(r.u64());
        } else {
            e.duration = r.u32();
            // Read as signed so that the 32-bit 0xFFFFFFFF of an empty edit becomes -1.
            e.mediaTime = std::int32_t(r.u32());
        }
        r.skip(4);
        // Drops an entry cut off by the end of the box, whose fields would not be valid.
        if (r.ok()) {
            edits.push_back(e);
        }
    }
    return edits;
}

// Movie time of a media time, through the edit list; none when no edit shows it or the time does
// not fit.
std::optional<std::int64_t> movieTimeOf(std::int64_t mediaTime, const std::vector<Edit>& edits,
                                        std::int64_t mediaScale, std::int64_t movieScale) {
    if (edits.empty()) {
        return rescaled(mediaTime, movieScale, mediaScale);
    }
    // The cursor is the movie time at which the current edit starts. With movie scale 600, media
    // scale 1200 and edits (300, -1) and (1200, 100), media time 160 passes the gap, moving the
    // cursor to 300. The second edit covers media 100 up to 2500, so the offset is 60 * 600 / 1200
    // = 30 and the result is 330.
    std::int64_t cursor = 0;
    for (const Edit& e : edits) {
        if (e.mediaTime >= 0 && mediaTime >= e.mediaTime) {
            // An edit too long to count in media time reaches past every sample.
            auto span = e.duration > 0 ? rescaled(e.duration, mediaScale, movieScale) : 1;
            // An edit covers at least one media unit, even when its length is zero or rounds down
            // to zero, so a sample exactly at its start still matches.
            auto end = span ? added(e.mediaTime, std::max<std::int64_t>(*span, 1)) : std::nullopt;
            if (!end || mediaTime < *end) {
                auto offset = rescaled(mediaTime - e.mediaTime, movieScale, mediaScale);
                return offset ? added(cursor, *offset) : std::nullopt;
            }
        }
        auto next = added(cursor, e.duration);
        if (!next) {
            return std::nullopt;
        }
        cursor = *next;
    }
    return std::nullopt;
}

// What the still-image-time reader needs of a timed metadata track: its sample table, the
// still-image-time key, its media time scale and its ID. None for another kind of track.
struct MetadataTrack {
    // A view into the loaded 'moov' payload, so a MetadataTrack must not outlive that string.
    std::string_view stbl;
    StillKey key;
    std::int64_t mediaScale;
    std::uint32_t trackId;
};

std::optional<MetadataTrack> metadataTrackOf(std::string_view trak) {
    auto mdia = QuickTime::child(trak, fourcc("mdia"));
    if (!mdia) {
        return std::nullopt;
    }
    auto hdlr = QuickTime::child(mdia->payload, fourcc("hdlr"));
    if (!hdlr) {
        return std::nullopt;
    }
    ByteReader h(hdlr->payload);
    h.skip(8);
    if (h.u32() != fourcc("meta")) {
        return std::nullopt;
    }
    auto stbl = QuickTime::descend(mdia->payload, {fourcc("minf"), fourcc("stbl")});
    auto mdhd = QuickTime::child(mdia->payload, fourcc("mdhd"));
    auto tkhd = QuickTime::child(trak, fourcc("tkhd"));
    if (!stbl || !mdhd || !tkhd) {
        return std::nullopt;
    }
    auto stsd = QuickTime::child(stbl->payload, fourcc("stsd"));
    auto key = stsd ? stillKeyOf(stsd->payload) : std::nullopt;
    if (!key) {
        return std::nullopt;
    }
    ByteReader md(mdhd->payload);
    std::uint8_t mdVersion = md.u8();
    // Skips the flags and the creation and modification times, which take 8 bytes each in version
    // 1 and 4 each otherwise. The time scale comes next; in 'tkhd' the same skip leads to the
    // track ID.
    md.skip(3 + (mdVersion == 1 ? 16 : 8));
    std::int64_t mediaScale = md.u32();
    ByteReader th(tkhd->payload);
    std::uint8_t thVersion = th.u8();
    th.skip(3 + (thVersion == 1 ? 16 : 8));
    std::uint32_t trackId = th.u32();
    if (!md.ok() || mediaScale <= 0) {
        return std::nullopt;
    }
    return MetadataTrack{stbl->payload, *key, mediaScale, trackId};
}

// A metadata track's samples: presentation times and durations (media time scale), sizes and
// file offsets, each at most maxMetadataSamples long.
struct MetadataSamples {
    std::vector<std::int64_t> times, durations;
    std::vector<std::uint64_t> sizes, offsets;
};

// Decode times from 'stts', moved to presentation times by 'ctts'.
void readSampleTimes(std::string_view stbl, MetadataSamples& s) {
    if (auto stts = QuickTime::child(stbl, fourcc("stts"))) {
        ByteReader r(stts->payload);
        r.skip(4);
        std::uint32_t entries = r.u32();
        std::int64_t t = 0;
        // Each entry is a run of samples sharing one duration: (3, 10) yields times 0, 10 and 20.
        // The size limit is tested in both loops, so a huge count in the file cannot grow the
        // lists beyond it.
        for (std::uint32_t e = 0; e < entries && r.ok() && s.times.size() < maxMetadataSamples;
             ++e) {
            std::uint32_t count = r.u32(), delta = r.u32();
            for (std::uint32_t i = 0; i < count && s.times.size() < maxMetadataSamples; ++i) {
                s.times.push_back(t);
                s.durations.push_back(delta);
                t += delta;
            }
        }
    }
    if (auto ctts = QuickTime::child(stbl, fourcc("ctts"))) {
        ByteReader r(ctts->payload);
        r.skip(4);
        std::uint32_t entries = r.u32();
        std::size_t n = 0;
        for (std::uint32_t e = 0; e < entries && r.ok(); ++e) {
            std::uint32_t count = r.u32();
            // Offsets are read as signed, so a presentation time may also come before its decode
            // time.
            std::int32_t offset = std::int32_t(r.u32());
            for (std::uint32_t i = 0; i < count && n < s.times.size(); ++i) {
                s.times[n++] += offset;
            }
        }
    }
}

// Sizes from 'stsz', and each sample's file offset from its chunk ('stco' or 'co64', 'stsc').
void readSampleLocations(std::string_view stbl, MetadataSamples& s) {
    if (auto stsz = QuickTime::child(stbl, fourcc("stsz"))) {
        ByteReader r(stsz->payload);
        r.skip(4);
        std::uint32_t fixed = r.u32(), count = r.u32();
        for (std::uint32_t i = 0; i < count && r.ok() && s.sizes.size() < maxMetadataSamples; ++i) {
            // A nonzero fixed size applies to every sample, and no table of sizes follows it.
            s.sizes.push_back(fixed ? fixed : r.u32());
        }
    }
    std::vector<std::uint64_t> chunkOffsets;
    auto stco = QuickTime::child(stbl, fourcc("stco"));
    auto co64 = QuickTime::child(stbl, fourcc("co64"));
    if (stco || co64) {
        ByteReader r(stco ? stco->payload : co64->payload);
        r.skip(4);
        std::uint32_t count = r.u32();
        for (std::uint32_t i = 0; i < count && r.ok() && chunkOffsets.size() < maxMetadataSamples;
             ++i) {
            chunkOffsets.push_back(stco ? r.u32() : r.u64());
        }
    }
    if (auto stsc = QuickTime::child(stbl, fourcc("stsc"))) {
        // Runs of chunks (first chunk, samples per chunk), in increasing order of their first
        // chunk; each run lasts until the next begins. One pass over runs and chunks together.
        ByteReader r(stsc->payload);
        r.skip(4);
        std::uint32_t entries = r.u32();
        // Reads one run on demand, giving none at the end of the table, on a truncated entry or
        // for first chunk 0, as chunks are numbered from 1.
        auto nextRun = [&]() -> std::optional<std::pair<std::uint64_t, std::uint32_t>> {
            if (entries == 0) {
                return std::nullopt;
            }
            --entries;
            std::uint32_t first = r.u32(), perChunk = r.u32();
            r.skip(4);
            if (!r.ok() || first == 0) {
                return std::nullopt;
            }
            return std::pair<std::uint64_t, std::uint32_t>{first, perChunk};
        };
        auto run = nextRun();
        // This index runs on across chunks, because sizes are listed for the whole track. With
        // chunks at 1000, 5000 and 9000, runs (1, 2) and (3, 1) and sizes 10, 20, 30, 40, 50, the
        // offsets become 1000, 1010, 5000, 5030 and 9000.
        std::size_t sample = 0;
        // A table out of order ends where it stops increasing.
        while (run && run->first <= chunkOffsets.size() && sample < s.sizes.size()) {
            auto following = nextRun();
            if (following && following->first <= run->first) {
                following.reset();
            }
            // One past the run's last chunk. The final run extends through the last known chunk,
            // hence the size plus 1 for 1-based numbers.
            const std::uint64_t end =
                following ? std::min<std::uint64_t>(following->first, chunkOffsets.size() + 1)
                          : chunkOffsets.size() + 1;
            for (std::uint64_t chunk = run->first; chunk < end && sample < s.sizes.size();
                 ++chunk) {
                std::uint64_t at = chunkOffsets[chunk - 1];
                for (std::uint32_t i = 0; i < run->second && sample < s.sizes.size();
                     ++i, ++sample) {
                    s.offsets.push_back(at);
                    at += s.sizes[sample];
                }
            }
            run = following;
        }
    }
}

// Goes through the track's samples in order and returns the first item under the still key whose
// value and times can all be worked out. A sample or item that fails is skipped, not treated as
// the end of the search.
std::optional<StillImageTime> stillImageTimeInTrack(std::ifstream& in, std::string_view trak,
                                                    std::int64_t movieScale) {
    auto track = metadataTrackOf(trak);
    if (!track) {
        return std::nullopt;
    }
    const StillKey& key = track->key;
    const std::int64_t mediaScale = track->mediaScale;
    MetadataSamples s;
    readSampleTimes(track->stbl, s);
    readSampleLocations(track->stbl, s);

    const std::vector<Edit> edits = editsOf(trak);
    // The tables may disagree in length, so only samples with a time, a size and an offset are
    // used. Durations need no check, being filled in step with times.
    std::size_t n = std::min({s.times.size(), s.sizes.size(), s.offsets.size()});
    for (std::size_t i = 0; i < n; ++i) {
        // An item inside a sample is a box, so fewer than 8 bytes cannot hold one.
        if (s.sizes[i] < 8 || s.sizes[i] > maxMetadataSample) {
            continue;
        }
        std::string bytes(std::size_t(s.sizes[i]), '\0');
        // A failed read leaves error bits set that would make every later read fail too, including
        // those for the next track.
        in.clear();
        in.seekg(std::streamoff(s.offsets[i]));
        if (!in.read(bytes.data(), std::streamsize(bytes.size()))) {
            continue;
        }
        for (const Box& item : QuickTime::children(bytes)) {
            if (item.type != key.localId) {
                continue;
            }
            auto value = integerValue(item.payload, key.dataType ? key.dataType : 65);
            if (!value) {
                continue;
            }
            auto shown = movieTimeOf(s.times[i], edits, mediaScale, movieScale);
            if (!shown) {
                continue;
            }
            auto duration = rescaled(s.durations[i], movieScale, mediaScale);
            if (!duration) {
                continue;
            }
            StillImageTime out;
            out.value = *value;
            out.time = *shown;
            out.duration = *duration;
            // The narrowing keeps the value, because stillImageTime has already rejected scales
            // above the 32-bit signed range.
            out.timeScale = std::int32_t(movieScale);
            out.trackId = track->trackId;
            return out;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> contentIdentifier(const std::filesystem::path& movie) {
    std::ifstream in;
    auto moov = readMovieHeader(movie, in);
    if (!moov) {
        return std::nullopt;
    }
    std::optional<std::string> found;
    if (auto meta = QuickTime::child(*moov, fourcc("meta"))) {
        found = identifierIn(meta->payload);
    }
    // The user-data place is tried also when 'meta' exists but yields no usable identifier, not
    // just when the box is absent.
    if (!found) {
        if (auto meta = QuickTime::descend(*moov, {fourcc("udta"), fourcc("meta")})) {
            found = identifierIn(meta->payload);
        }
    }
    return found;
}

std::optional<StillImageTime> stillImageTime(const std::filesystem::path& movie) {
    std::ifstream in;
    auto moov = readMovieHeader(movie, in);
    if (!moov) {
        return std::nullopt;
    }
    auto mvhd = QuickTime::child(*moov, fourcc("mvhd"));
    if (!mvhd) {
        return std::nullopt;
    }
    ByteReader r(mvhd->payload);
    std::uint8_t version = r.u8();
    // As in 'mdhd', the time scale follows the flags and two times whose width depends on the
    // version.
    r.skip(3 + (version == 1 ? 16 : 8));
    std::int64_t movieScale = r.u32();
    // The mark reports its time in the movie's scale as a 32-bit signed number.
    if (!r.ok() || movieScale <= 0 || movieScale > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    // Tracks are tried in file order and the first one with a usable mark wins; tracks of other
    // kinds give none and are passed over.
    for (const Box& trak : QuickTime::children(*moov)) {
        if (trak.type != fourcc("trak")) {
            continue;
        }
        if (auto found = stillImageTimeInTrack(in, trak.payload, movieScale)) {
            return found;
        }
    }
    return std::nullopt;
}

} // namespace lumo::MovieMetadata
