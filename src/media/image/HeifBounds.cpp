/*
 * Counts the pixels that decoding a HEIF primary image takes, from box headers and coded stream
 * headers alone. decodedPixels has readMeta turn the 'meta' box into a Meta, then codedPixels
 * picks the measurement by item type; a grid goes back through codedPixels for its tiles. The HEVC
 * and AV1 branches collect the sizes coded in the streams and hold them against the declared
 * 'ispe' size. A picture that cannot be measured travels up as an empty optional, never as a
 * partial total. Meta and Box hold views into the file's bytes, which must outlive them.
 */
#include "media/image/HeifBounds.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

namespace lumo::heif {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Two sides at this limit multiply to 2^40, and a grid of 256 x 256 such tiles to 2^56, which a
// signed 64-bit total still holds.
constexpr std::int64_t maxSide = 1 << 20;

// Packs four characters big-endian, so "ispe" becomes 0x69737065 and compares directly with a type
// read by u32(). The array of 5 is four letters and the terminator. Being constexpr lets the
// results serve as case labels in codedPixels.
constexpr std::uint32_t fourcc(const char (&s)[5]) {
    // A plain char may be signed; without the step through uint8_t a negative one would spread its
    // sign bits over the higher bytes.
    return std::uint32_t(std::uint8_t(s[0])) << 24 | std::uint32_t(std::uint8_t(s[1])) << 16 |
           std::uint32_t(std::uint8_t(s[2])) << 8 | std::uint32_t(std::uint8_t(s[3]));
}

// Big-endian fields; a read past the end clears ok and yields 0.
class Reader {
public:
    explicit Reader(Bytes d) : d_(d) {}
    // Failure sticks, so callers can read several fields and check ok() once. n = 0 yields 0
    // without failing, which readLocations needs for fields of size zero.
    std::uint64_t take(std::size_t n) {
        // pos_ never passes the end, so this subtraction cannot wrap, whereas pos_ + n could for a
        // huge n.
        if (!ok_ || d_.size() - pos_ < n) {
            ok_ = false;
            return 0;
        }
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i)
            v = v << 8 | d_[pos_++];
        return v;
    }
    std::uint8_t u8() { return std::uint8_t(take(1)); }
    std::uint16_t u16() { return std::uint16_t(take(2)); }
    std::uint32_t u32() { return std::uint32_t(take(4)); }
    // A view into the data; a length past the end fails the reader instead of giving a shortened
    // view.
    Bytes bytes(std::size_t n) {
        if (!ok_ || d_.size() - pos_ < n) {
            ok_ = false;
            return {};
        }
        Bytes b = d_.subspan(pos_, n);
        pos_ += n;
        return b;
    }
    // Empty after a failure, so loops that run while rest() has bytes end as well.
    Bytes rest() const { return ok_ ? d_.subspan(pos_) : Bytes(); }
    bool ok() const { return ok_; }

private:
    Bytes d_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// Reads from the highest bit of each byte downwards, over its own copy of the bytes. ok_ is never
// set back to true, so one check after the last field covers all reads before it.
class BitReader {
public:
    explicit BitReader(std::vector<std::uint8_t> d) : d_(std::move(d)) {}
    // n may exceed 64 when the caller only skips: the older bits are shifted out of v, but the
    // position still moves by n, as with the 96 profile bits in hevcSpsSize.
    std::uint64_t bits(int n) {
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) {
            if (pos_ >= d_.size() * 8) {
                ok_ = false;
                return 0;
            }
            v = v << 1 | ((d_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
            ++pos_;
        }
        return v;
    }
    // Exp-Golomb, as HEVC codes sizes; past 32 bits the stream is damaged.
    std::uint64_t ue() {
        // Counts the zeros before the first 1, then reads as many bits after it: 00101 has two
        // zeros, so the value is 4 - 1 + 1 = 4.
        int zeros = 0;
        while (bits(1) == 0) {
            if (!ok_ || ++zeros > 32) {
                ok_ = false;
                return 0;
            }
        }
        return (std::uint64_t(1) << zeros) - 1 + bits(zeros);
    }
    // AV1's uvlc().
    std::uint64_t uvlc() {
        int zeros = 0;
        while (bits(1) == 0) {
            // Past the end bits() keeps returning 0, so this check is what ends the loop.
            if (!ok_)
                return 0;
            ++zeros;
        }
        // With 32 zeros or more the value is the largest one and no bits follow it.
        if (zeros >= 32)
            return (std::uint64_t(1) << 32) - 1;
        return bits(zeros) + (std::uint64_t(1) << zeros) - 1;
    }
    bool ok() const { return ok_; }

private:
    std::vector<std::uint8_t> d_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

struct Box {
    std::uint32_t type = 0;
    Bytes payload;
};

// Splits d into consecutive boxes. The size field counts the header too, so size 24 with the plain
// 8-byte header leaves 16 bytes of payload. Size 1 means a 64-bit size follows the type, size 0
// that the box runs to the end of d. A box that does not fit ends the list; those before it are
// kept.
std::vector<Box> children(Bytes d) {
    std::vector<Box> out;
    Reader r(d);
    while (r.rest().size() >= 8) {
        std::uint64_t size = r.u32();
        std::uint32_t type = r.u32();
        std::uint64_t header = 8;
        if (size == 1) {
            size = r.take(8);
            header = 16;
        } else if (size == 0) {
            size = header + r.rest().size();
        }
        // size < header is tested before the subtraction, which would otherwise wrap to a huge
        // number.
        if (!r.ok() || size < header || size - header > r.rest().size())
            break;
        out.push_back({type, r.bytes(std::size_t(size - header))});
    }
    return out;
}

// The first box of this type directly in d; boxes nested deeper are not searched.
std::optional<Box> child(Bytes d, std::uint32_t type) {
    for (const Box& b : children(d))
        if (b.type == type)
            return b;
    return std::nullopt;
}

// Signed, so that {-1, -1} can mark a header that could not be read; withinClaim refuses it and
// with it the whole picture.
struct Size {
    std::int64_t width = 0, height = 0;
};

// An HEVC sequence parameter set's coded picture size.
std::optional<Size> hevcSpsSize(Bytes nal) {
    // Only the first bytes matter; drop the emulation prevention bytes (00 00 03) on the way.
    std::vector<std::uint8_t> rbsp;
    // Length of the run of zero bytes just seen: 00 00 03 01 becomes 00 00 01, and the run starts
    // anew after the dropped byte.
    int zeros = 0;
    for (std::size_t i = 0; i < nal.size() && rbsp.size() < 256; ++i) {
        if (zeros >= 2 && nal[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = nal[i] == 0 ? zeros + 1 : 0;
        rbsp.push_back(nal[i]);
    }
    BitReader b(std::move(rbsp));
    b.bits(16); // NAL unit header
    b.bits(4);  // video parameter set
    const int subLayers = int(b.bits(3));
    b.bits(1);
    b.bits(96); // general profile, tier and level
    bool profilePresent[8] = {}, levelPresent[8] = {};
    for (int i = 0; i < subLayers; ++i) {
        profilePresent[i] = b.bits(1);
        levelPresent[i] = b.bits(1);
    }
    // With at least one sub-layer the flag pairs are padded to eight: 2 sub-layers leave six
    // pairs, 12 bits, to skip. Otherwise the fields after them would be read from the wrong place.
    if (subLayers > 0)
        for (int i = subLayers; i < 8; ++i)
            b.bits(2);
    // The sub-layers' data follows only after all the flags, hence the two arrays and a second
    // loop.
    for (int i = 0; i < subLayers; ++i) {
        if (profilePresent[i])
            b.bits(88);
        if (levelPresent[i])
            b.bits(8);
    }
    b.ue(); // sequence parameter set
    // Chroma format 3 is 4:4:4, the one format with an extra flag ahead of the size.
    if (b.ue() == 3)
        b.bits(1); // separate colour planes
    // Braces evaluate from left to right, so the width is read first; function arguments would
    // have no such fixed order. The cropping that may follow is left unread, as the full coded
    // size is what counts here.
    Size s{std::int64_t(b.ue()), std::int64_t(b.ue())};
    if (!b.ok() || s.width <= 0 || s.height <= 0)
        return std::nullopt;
    return s;
}

// An AV1 sequence header's largest frame size.
std::optional<Size> av1SequenceSize(Bytes obu) {
    BitReader b(std::vector<std::uint8_t>(obu.begin(),
                                          obu.begin() + std::min<std::size_t>(obu.size(), 256)));
    b.bits(3); // profile
    b.bits(1); // still picture
    // The optional parts are walked although their values are dropped, because the position of the
    // size fields depends on which of them are present.
    if (b.bits(1)) {
        b.bits(5); // reduced still picture header: one level
    } else {
        bool decoderModel = false;
        int delayLength = 0;
        if (b.bits(1)) { // timing info
            b.bits(64);
            if (b.bits(1))
                b.uvlc();
            decoderModel = b.bits(1);
            if (decoderModel) {
                delayLength = int(b.bits(5)) + 1;
                b.bits(32 + 5 + 5);
            }
        }
        const bool initialDelay = b.bits(1);
        const int points = int(b.bits(5)) + 1;
        for (int i = 0; i < points && b.ok(); ++i) {
            b.bits(12);
            // Levels above 7 carry an extra tier bit.
            if (b.bits(5) > 7)
                b.bits(1);
            // Two delays of delayLength bits and one flag: a length of 10 skips 21 bits.
            if (decoderModel && b.bits(1))
                b.bits(2 * delayLength + 1);
            if (initialDelay && b.bits(1))
                b.bits(4);
        }
    }
    // The header gives the number of bits for each side first, then each side less one: 12 bits
    // holding 4031 mean a width of 4032.
    const int widthBits = int(b.bits(4)) + 1, heightBits = int(b.bits(4)) + 1;
    Size s{std::int64_t(b.bits(widthBits)) + 1, std::int64_t(b.bits(heightBits)) + 1};
    if (!b.ok())
        return std::nullopt;
    return s;
}

// The sequence headers among AV1 OBUs laid end to end.
void av1SequenceSizes(Bytes obus, std::vector<Size>& out) {
    Reader r(obus);
    while (!r.rest().empty() && r.ok()) {
        const std::uint8_t header = r.u8();
        // A header byte of 0x0A, for example, has type 1 and the size flag 0x02, without an
        // extension byte.
        const int type = (header >> 3) & 0xF;
        if (header & 0x04)
            r.u8(); // extension
        // An OBU without a size field takes all that remains.
        std::uint64_t size = r.rest().size();
        if (header & 0x02) {
            size = 0;
            // LEB128, seven bits a byte with the lowest first: E5 0E is 0x65 + (0x0E << 7) = 1893.
            for (int i = 0; i < 8; ++i) {
                std::uint8_t byte = r.u8();
                size |= std::uint64_t(byte & 0x7F) << (7 * i);
                if (!(byte & 0x80))
                    break;
            }
        }
        Bytes payload = r.bytes(std::size_t(std::min<std::uint64_t>(size, SIZE_MAX)));
        if (!r.ok())
            return;
        if (type == 1) { // sequence header
            if (auto s = av1SequenceSize(payload))
                out.push_back(*s);
            else
                out.push_back({-1, -1});
        }
    }
}

struct Item {
    std::uint32_t type = 0;
    std::vector<std::uint16_t> properties; // 1-based indices into the property container
};

// One piece of an item's data, its offset counted from Location::base. itemData takes length 0 as
// reaching to the end of the source.
struct Extent {
    std::uint64_t offset = 0, length = 0;
};

struct Location {
    int method = 0; // 0: in the file, 1: in the 'idat' box
    std::uint64_t base = 0;
    std::vector<Extent> extents;
};

struct Reference {
    std::uint32_t type = 0;
    std::uint32_t from = 0;
    std::vector<std::uint32_t> to;
};

// items is filled from two boxes, 'iinf' for the types and 'ipma' for the properties. An id found
// in the latter alone keeps type 0, which codedPixels refuses.
struct Meta {
    std::uint32_t primary = 0;
    std::map<std::uint32_t, Item> items;
    std::vector<Box> properties;
    std::map<std::uint32_t, Location> locations;
    std::vector<Reference> references;
    Bytes idat;
    Bytes file;
};

bool readItemInfo(Bytes payload, Meta& m) {
    Reader r(payload);
    const std::uint8_t version = r.u8();
    r.take(3);
    r.take(version == 0 ? 2 : 4);
    for (const Box& infe : children(r.rest())) {
        if (infe.type != fourcc("infe"))
            continue;
        Reader e(infe.payload);
        const std::uint8_t v = e.u8();
        e.take(3);
        if (v < 2)
            continue; // no item type before version 2
        // The id's width depends on the version; a wrong one would shift the type read after it.
        std::uint32_t id = v == 2 ? e.u16() : e.u32();
        e.u16(); // protection
        std::uint32_t type = e.u32();
        if (!e.ok())
            return false;
        m.items[id].type = type;
    }
    return r.ok();
}

bool readLocations(Bytes payload, Meta& m) {
    Reader r(payload);
    const std::uint8_t version = r.u8();
    r.take(3);
    const std::uint8_t sizes = r.u8(), more = r.u8();
    // Field sizes come packed as nibbles: 0x44 means 4-byte offsets and 4-byte lengths. A size of
    // 0 means the field is absent, and take(0) gives 0 for it.
    const int offsetSize = sizes >> 4, lengthSize = sizes & 0xF, baseSize = more >> 4;
    const int indexSize = version == 1 || version == 2 ? more & 0xF : 0;
    const std::uint32_t count = version < 2 ? r.u16() : r.u32();
    for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
        std::uint32_t id = version < 2 ? r.u16() : r.u32();
        Location loc;
        if (version == 1 || version == 2)
            loc.method = r.u16() & 0xF;
        r.u16(); // data reference
        loc.base = r.take(std::size_t(baseSize));
        const std::uint16_t extents = r.u16();
        for (std::uint16_t e = 0; e < extents && r.ok(); ++e) {
            r.take(std::size_t(indexSize));
            Extent x;
            x.offset = r.take(std::size_t(offsetSize));
            x.length = r.take(std::size_t(lengthSize));
            loc.extents.push_back(x);
        }
        m.locations[id] = std::move(loc);
    }
    return r.ok();
}

// Each inner box is one reference, its box type telling the kind: 'dimg' leads from a grid to its
// tiles, 'auxl' from an auxiliary picture to the one it belongs to.
bool readReferences(Bytes payload, Meta& m) {
    Reader r(payload);
    const std::uint8_t version = r.u8();
    r.take(3);
    for (const Box& ref : children(r.rest())) {
        Reader e(ref.payload);
        Reference x;
        x.type = ref.type;
        x.from = version == 0 ? e.u16() : e.u32();
        const std::uint16_t count = e.u16();
        for (std::uint16_t i = 0; i < count && e.ok(); ++i)
            x.to.push_back(version == 0 ? e.u16() : e.u32());
        if (!e.ok())
            return false;
        m.references.push_back(std::move(x));
    }
    return r.ok();
}

// Items point to properties by their position in 'ipco', so the list keeps every box children()
// finds, including types not used here; filtering it would shift the indices.
bool readProperties(Bytes payload, Meta& m) {
    auto ipco = child(payload, fourcc("ipco"));
    auto ipma = child(payload, fourcc("ipma"));
    if (!ipco || !ipma)
        return false;
    m.properties = children(ipco->payload);
    Reader r(ipma->payload);
    const std::uint8_t version = r.u8();
    const std::uint32_t flags = std::uint32_t(r.take(3));
    const std::uint32_t count = r.u32();
    for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
        std::uint32_t id = version < 1 ? r.u16() : r.u32();
        const std::uint8_t n = r.u8();
        for (std::uint8_t a = 0; a < n && r.ok(); ++a) {
            // The top bit flags a property as essential and is not part of the index: 0x83 means
            // property 3.
            std::uint16_t index = (flags & 1) ? r.u16() & 0x7FFF : r.u8() & 0x7F;
            m.items[id].properties.push_back(index);
        }
    }
    return r.ok();
}

std::optional<Meta> readMeta(Bytes file) {
    auto meta = child(file, fourcc("meta"));
    if (!meta || meta->payload.size() < 4)
        return std::nullopt;
    // 'meta' has 4 bytes of version and flags ahead of its child boxes.
    Bytes body = meta->payload.subspan(4);
    Meta m;
    m.file = file;
    auto pitm = child(body, fourcc("pitm"));
    auto iinf = child(body, fourcc("iinf"));
    auto iloc = child(body, fourcc("iloc"));
    auto iprp = child(body, fourcc("iprp"));
    if (!pitm || !iinf || !iprp)
        return std::nullopt;
    Reader p(pitm->payload);
    const std::uint8_t version = p.u8();
    p.take(3);
    m.primary = version == 0 ? p.u16() : p.u32();
    if (!p.ok() || !readItemInfo(iinf->payload, m) || !readProperties(iprp->payload, m))
        return std::nullopt;
    // A file may lack 'iloc': itemData then finds nothing, and coded sizes come from the items'
    // configuration properties alone.
    if (iloc && !readLocations(iloc->payload, m))
        return std::nullopt;
    if (auto iref = child(body, fourcc("iref")); iref && !readReferences(iref->payload, m))
        return std::nullopt;
    if (auto idat = child(body, fourcc("idat")))
        m.idat = idat->payload;
    return m;
}

// An item's extents in their listed order, as views. A single extent outside the source discards
// them all.
std::vector<Bytes> itemData(const Meta& m, std::uint32_t id) {
    std::vector<Bytes> out;
    auto it = m.locations.find(id);
    if (it == m.locations.end())
        return out;
    const Location& loc = it->second;
    Bytes source = loc.method == 0 ? m.file : loc.method == 1 ? m.idat : Bytes();
    for (const Extent& e : loc.extents) {
        std::uint64_t start = loc.base + e.offset;
        // start < loc.base catches a sum that wrapped past 64 bits.
        if (start < loc.base || start > source.size())
            return {};
        std::uint64_t length = e.length ? e.length : source.size() - start;
        if (length > source.size() - start)
            return {};
        out.push_back(source.subspan(std::size_t(start), std::size_t(length)));
    }
    return out;
}

std::optional<Box> property(const Meta& m, const Item& item, std::uint32_t type) {
    // Indices count from 1, and 0 stands for no property; the first match wins.
    for (std::uint16_t index : item.properties)
        if (index >= 1 && index <= m.properties.size() && m.properties[index - 1].type == type)
            return m.properties[index - 1];
    return std::nullopt;
}

std::optional<Size> declaredSize(const Meta& m, const Item& item) {
    auto ispe = property(m, item, fourcc("ispe"));
    if (!ispe)
        return std::nullopt;
    Reader r(ispe->payload);
    r.u32();
    Size s{r.u32(), r.u32()};
    // Past a million pixels a side no picture is meant; the products below stay far from overflow.
    if (!r.ok() || s.width <= 0 || s.height <= 0 || s.width > maxSide || s.height > maxSide)
        return std::nullopt;
    return s;
}

// Coded pictures are padded to whole coding blocks (at most 64 pixels in HEVC); anything more than
// what an item declares is not its picture. Some writers declare a rotated picture's size turned
// (libheif 1.15, for one), so either way round holds.
bool withinClaim(Size coded, Size declared) {
    // Rounds up to a multiple of 64: a declared 1000 x 700 admits up to 1024 x 704, or 704 x 1024
    // when turned, but not a width of 1025 either way.
    auto padded = [](std::int64_t v) { return (v + 63) / 64 * 64; };
    auto fits = [&](std::int64_t w, std::int64_t h) {
        return coded.width <= padded(w) && coded.height <= padded(h);
    };
    return coded.width > 0 && coded.height > 0 &&
           (fits(declared.width, declared.height) || fits(declared.height, declared.width));
}

// The largest of the coded pictures a stream's headers announce; none when there is none or one
// exceeds the claim.
std::optional<std::int64_t> largestWithinClaim(const std::vector<Size>& sizes, Size declared) {
    if (sizes.empty())
        return std::nullopt;
    std::int64_t most = 0;
    for (Size s : sizes) {
        if (!withinClaim(s, declared))
            return std::nullopt;
        most = std::max(most, s.width * s.height);
    }
    return most;
}

// Declared ahead because codedPixels and gridPixels call each other.
std::optional<std::int64_t> codedPixels(const Meta& m, std::uint32_t id, int depth);

std::optional<std::int64_t> hevcPixels(const Meta& m, const Item& item, std::uint32_t id,
                                       Size declared) {
    auto hvcC = property(m, item, fourcc("hvcC"));
    // The fixed part of hvcC is 23 bytes. Byte 21 holds the size of the NAL length fields less one
    // in its low two bits, byte 22 the number of parameter set arrays.
    if (!hvcC || hvcC->payload.size() < 23)
        return std::nullopt;
    std::vector<Size> sizes;
    Reader r(hvcC->payload.subspan(21));
    const int lengthSize = (r.u8() & 3) + 1;
    const std::uint8_t arrays = r.u8();
    for (std::uint8_t a = 0; a < arrays && r.ok(); ++a) {
        const int type = r.u8() & 0x3F;
        const std::uint16_t count = r.u16();
        for (std::uint16_t i = 0; i < count && r.ok(); ++i) {
            Bytes nal = r.bytes(r.u16());
            if (type == 33 && r.ok())
                sizes.push_back(hevcSpsSize(nal).value_or(Size{-1, -1}));
        }
    }
    if (!r.ok())
        return std::nullopt;
    // The decoder also takes parameter sets sent within the picture's own data.
    for (Bytes extent : itemData(m, id)) {
        Reader d(extent);
        while (!d.rest().empty() && d.ok()) {
            // Each NAL unit follows its length, stored in lengthSize bytes. Its type sits above
            // the lowest bit of its first byte: 0x42 gives 33, a sequence parameter set.
            Bytes nal = d.bytes(std::size_t(d.take(std::size_t(lengthSize))));
            if (d.ok() && !nal.empty() && ((nal[0] >> 1) & 0x3F) == 33)
                sizes.push_back(hevcSpsSize(nal).value_or(Size{-1, -1}));
        }
    }
    return largestWithinClaim(sizes, declared);
}

std::optional<std::int64_t> av1Pixels(const Meta& m, const Item& item, std::uint32_t id,
                                      Size declared) {
    std::vector<Size> sizes;
    if (auto av1C = property(m, item, fourcc("av1C")); av1C && av1C->payload.size() > 4)
        av1SequenceSizes(av1C->payload.subspan(4), sizes);
    for (Bytes extent : itemData(m, id))
        av1SequenceSizes(extent, sizes);
    return largestWithinClaim(sizes, declared);
}

// A grid's canvas and every tile; tiles are coded pictures, never grids themselves.
std::optional<std::int64_t> gridPixels(const Meta& m, std::uint32_t id, Size declared, int depth) {
    // Tiles arrive with depth 1, so a grid that lists itself or another grid is refused here
    // instead of recursing without end.
    if (depth > 0)
        return std::nullopt;
    std::vector<std::uint8_t> data;
    for (Bytes extent : itemData(m, id))
        data.insert(data.end(), extent.begin(), extent.end());
    Reader r(data);
    r.u8(); // version
    const bool wide = r.u8() & 1;
    const int rows = r.u8() + 1, columns = r.u8() + 1;
    Size canvas{std::int64_t(r.take(wide ? 4 : 2)), std::int64_t(r.take(wide ? 4 : 2))};
    if (!r.ok() || !withinClaim(canvas, declared))
        return std::nullopt;
    const Reference* tiles = nullptr;
    for (const Reference& ref : m.references)
        if (ref.type == fourcc("dimg") && ref.from == id)
            tiles = &ref;
    // The layout needs one tile for each cell; with a different number the total could not be
    // trusted.
    if (!tiles || tiles->to.size() != std::size_t(rows) * columns)
        return std::nullopt;
    // Canvas and tiles both count: 4032 x 3024 made of 48 tiles of 512 x 512 gives 12192768 +
    // 12582912 = 24775680.
    std::int64_t total = canvas.width * canvas.height;
    for (std::uint32_t tile : tiles->to) {
        auto pixels = codedPixels(m, tile, depth + 1);
        if (!pixels)
            return std::nullopt;
        total += *pixels;
    }
    return total;
}

std::optional<std::int64_t> codedPixels(const Meta& m, std::uint32_t id, int depth) {
    auto it = m.items.find(id);
    if (it == m.items.end())
        return std::nullopt;
    const Item& item = it->second;
    auto declared = declaredSize(m, item);
    if (!declared)
        return std::nullopt;
    switch (item.type) {
    case fourcc("hvc1"):
        return hevcPixels(m, item, id, *declared);
    case fourcc("av01"):
        return av1Pixels(m, item, id, *declared);
    case fourcc("grid"):
        return gridPixels(m, id, *declared, depth);
    default:
        return std::nullopt; // derived and other codings: no size to read beforehand
    }
}

bool isAlpha(const Meta& m, std::uint32_t id) {
    auto it = m.items.find(id);
    if (it == m.items.end())
        return false;
    auto auxC = property(m, it->second, fourcc("auxC"));
    if (!auxC || auxC->payload.size() < 4)
        return false;
    // The text follows 4 bytes of version and flags. It ends at the first zero byte, or at the end
    // of the box when there is none.
    Bytes urn = auxC->payload.subspan(4);
    std::string_view text(reinterpret_cast<const char*>(urn.data()),
                          std::find(urn.begin(), urn.end(), 0) - urn.begin());
    return text == "urn:mpeg:hevc:2015:auxid:1" ||
           text == "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha";
}

} // namespace

std::optional<std::int64_t> decodedPixels(Bytes file, bool withAlpha) {
    auto meta = readMeta(file);
    if (!meta)
        return std::nullopt;
    auto total = codedPixels(*meta, meta->primary, 0);
    if (!total || !withAlpha)
        return total;
    for (const Reference& ref : meta->references) {
        if (ref.type != fourcc("auxl") ||
            std::find(ref.to.begin(), ref.to.end(), meta->primary) == ref.to.end() ||
            !isAlpha(*meta, ref.from))
            continue;
        // Depth starts at 0 again, so the alpha picture may be a grid too. If it cannot be
        // measured the whole answer is none, not the total without alpha.
        auto alpha = codedPixels(*meta, ref.from, 0);
        if (!alpha)
            return std::nullopt;
        *total += *alpha;
    }
    return total;
}

} // namespace lumo::heif
