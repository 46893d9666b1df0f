#include "media/image/MotionPhoto.h"
#include "media/image/HeifSupport.h"

#include <algorithm>
#include <fstream>

#include <cctype>
#include <charconv>
#include <vector>

namespace lumo::MotionPhoto {
namespace {

constexpr std::string_view xmpSignature{"http://ns.adobe.com/xap/1.0/\0", 29};

std::string_view asText(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A JPEG marker segment: its marker byte and where its payload lies.
struct Segment {
    std::uint8_t marker = 0;
    std::size_t start = 0;   // of the marker (0xFF)
    std::size_t payload = 0; // after the length field
    std::size_t end = 0;     // one past the segment
};

// The segments before the first scan (where metadata lives); empty when this is no JPEG.
std::vector<Segment> headerSegments(std::string_view jpeg) {
    std::vector<Segment> out;
    if (jpeg.size() < 4 || std::uint8_t(jpeg[0]) != 0xFF || std::uint8_t(jpeg[1]) != 0xD8) {
        return out;
    }
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && std::uint8_t(jpeg[at]) == 0xFF) {
        const std::uint8_t marker = std::uint8_t(jpeg[at + 1]);
        if (marker == 0xDA || marker == 0xD9) {
            break; // start of scan, or end of image: no metadata follows
        }
        const std::size_t length =
            (std::size_t(std::uint8_t(jpeg[at + 2])) << 8) | std::uint8_t(jpeg[at + 3]);
        if (length < 2 || at + 2 + length > jpeg.size()) {
            break;
        }
        out.push_back({marker, at, at + 4, at + 2 + length});
        at += 2 + length;
    }
    return out;
}

bool isXmp(std::string_view jpeg, const Segment& s) {
    return s.marker == 0xE1 && jpeg.substr(s.payload, xmpSignature.size()) == xmpSignature;
}

// The first XMP packet of a JPEG's header, or empty.
std::string_view xmpOf(std::string_view jpeg) {
    for (const Segment& s : headerSegments(jpeg)) {
        if (isXmp(jpeg, s)) {
            return jpeg.substr(s.payload + xmpSignature.size(),
                               s.end - s.payload - xmpSignature.size());
        }
    }
    return {};
}

// The prefix that the packet binds to a namespace URI ("" when it binds none).
std::string prefixFor(std::string_view xmp, std::string_view uri) {
    const std::string quoted = "\"" + std::string(uri) + "\"";
    for (std::size_t at = xmp.find("xmlns:"); at != std::string_view::npos;
         at = xmp.find("xmlns:", at + 6)) {
        const std::size_t eq = xmp.find('=', at);
        if (eq == std::string_view::npos) {
            break;
        }
        if (xmp.substr(eq + 1, quoted.size()) == quoted ||
            xmp.substr(eq + 1, quoted.size()) == "'" + std::string(uri) + "'") {
            return std::string(xmp.substr(at + 6, eq - at - 6));
        }
    }
    return {};
}

// The value of prefix:name in the packet, written as an attribute (name="v") or as an element
// (<name>v</name>).
std::optional<std::string> property(std::string_view xmp, const std::string& prefix,
                                    std::string_view name) {
    if (prefix.empty()) {
        return std::nullopt;
    }
    const std::string qualified = prefix + ":" + std::string(name);
    for (std::size_t at = xmp.find(qualified); at != std::string_view::npos;
         at = xmp.find(qualified, at + 1)) {
        std::size_t after = at + qualified.size();
        // Not a longer name that begins alike (MotionPhoto inside MotionPhotoVersion).
        if (after < xmp.size() && (std::isalnum(std::uint8_t(xmp[after])) || xmp[after] == '_')) {
            continue;
        }
        while (after < xmp.size() && std::isspace(std::uint8_t(xmp[after]))) {
            ++after;
        }
        if (after < xmp.size() && xmp[after] == '=' && after + 1 < xmp.size()) {
            std::size_t q = after + 1;
            while (q < xmp.size() && std::isspace(std::uint8_t(xmp[q]))) {
                ++q;
            }
            if (q < xmp.size() && (xmp[q] == '"' || xmp[q] == '\'')) {
                std::size_t close = xmp.find(xmp[q], q + 1);
                if (close != std::string_view::npos) {
                    return std::string(xmp.substr(q + 1, close - q - 1));
                }
            }
        } else if (at > 0 && xmp[at - 1] == '<' && after < xmp.size() && xmp[after] == '>') {
            std::size_t close = xmp.find('<', after + 1);
            if (close != std::string_view::npos) {
                return std::string(xmp.substr(after + 1, close - after - 1));
            }
        }
    }
    return std::nullopt;
}

std::optional<std::int64_t> integer(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    std::string_view t = *text;
    while (!t.empty() && std::isspace(std::uint8_t(t.front()))) {
        t.remove_prefix(1);
    }
    while (!t.empty() && std::isspace(std::uint8_t(t.back()))) {
        t.remove_suffix(1);
    }
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size()) {
        return std::nullopt;
    }
    return v;
}

// One item of the container directory.
struct Item {
    std::string mime, semantic;
    std::int64_t length = 0, padding = 0;
};

// The items of the directory in order: each Container:Item element with its Item: attributes.
std::vector<Item> directory(std::string_view xmp) {
    std::vector<Item> items;
    const std::string container = prefixFor(xmp, containerNamespace);
    const std::string item = prefixFor(xmp, itemNamespace);
    if (container.empty() || item.empty()) {
        return items;
    }
    const std::string open = "<" + container + ":Item";
    for (std::size_t at = xmp.find(open); at != std::string_view::npos;
         at = xmp.find(open, at + open.size())) {
        const std::size_t end = xmp.find('>', at);
        if (end == std::string_view::npos) {
            break;
        }
        std::string_view element = xmp.substr(at, end - at);
        Item i;
        i.mime = property(element, item, "Mime").value_or("");
        i.semantic = property(element, item, "Semantic").value_or("");
        i.length = integer(property(element, item, "Length")).value_or(0);
        i.padding = integer(property(element, item, "Padding")).value_or(0);
        items.push_back(std::move(i));
    }
    return items;
}

bool beginsIsoMedia(std::string_view bytes) {
    return bytes.size() >= 12 && bytes.substr(4, 4) == "ftyp";
}

} // namespace

namespace {

// The XMP packet of a HEIF still's primary image (a "mime" item of XMP's type); empty when there is
// none or heif is no HEIF.
std::string heifXmp(std::span<const std::uint8_t> heif) {
    auto primary = heif::primary(heif);
    if (!primary) {
        return {};
    }
    heif_image_handle* handle = primary->second.get();
    heif_item_id ids[8];
    const int n = heif_image_handle_get_list_of_metadata_block_IDs(handle, "mime", ids, 8);
    for (int i = 0; i < n; ++i) {
        const char* type = heif_image_handle_get_metadata_content_type(handle, ids[i]);
        if (!type || std::string_view(type) != "application/rdf+xml") {
            continue;
        }
        std::string packet(heif_image_handle_get_metadata_size(handle, ids[i]), '\0');
        if (heif_image_handle_get_metadata(handle, ids[i], packet.data()).code == heif_error_Ok) {
            return packet;
        }
    }
    return {};
}

// The layout that xmp, the primary image's XMP, describes in a file of fileSize bytes, without
// looking at the movie itself.
std::optional<Layout> described(std::string_view xmp, std::uint64_t fileSize) {
    if (xmp.empty()) {
        return std::nullopt;
    }
    const std::string camera = prefixFor(xmp, cameraNamespace);
    Layout layout;
    std::optional<std::int64_t> start;
    if (integer(property(xmp, camera, "MotionPhoto")) == 1) {
        // From the end of the file: each item after the primary, with the padding after it.
        std::vector<Item> items = directory(xmp);
        std::int64_t fromEnd = 0;
        for (std::size_t k = items.size(); k-- > 1;) {
            if (items[k].length <= 0 || items[k].padding < 0) {
                return std::nullopt;
            }
            fromEnd += items[k].length + items[k].padding;
            if (items[k].semantic == "MotionPhoto") {
                layout.videoLength = std::uint64_t(items[k].length);
                layout.videoMime = items[k].mime;
                start = std::int64_t(fileSize) - fromEnd;
                break;
            }
        }
        auto pts = integer(property(xmp, camera, "MotionPhotoPresentationTimestampUs"));
        if (pts && *pts >= 0) {
            layout.presentationTimestampUs = pts;
        }
    } else if (integer(property(xmp, camera, "MicroVideo")) == 1) {
        auto offset = integer(property(xmp, camera, "MicroVideoOffset"));
        if (offset && *offset > 0) {
            start = std::int64_t(fileSize) - *offset;
            layout.videoLength = std::uint64_t(*offset);
            layout.videoMime = "video/mp4";
            layout.microVideo = true;
        }
        auto pts = integer(property(xmp, camera, "MicroVideoPresentationTimestampUs"));
        if (pts && *pts >= 0) {
            layout.presentationTimestampUs = pts;
        }
    }
    if (!start || *start <= 0 || std::uint64_t(*start) + layout.videoLength > fileSize) {
        return std::nullopt;
    }
    layout.videoOffset = std::uint64_t(*start);
    return layout;
}

// The XMP lies in the JPEG's first segments: a reader of a file on disk reads this much of it.
constexpr std::size_t headBytes = 256 * 1024;
// A HEIF still is read whole for its XMP; no camera's still comes near this.
constexpr std::uint64_t maxHeifBytes = 256ull * 1024 * 1024;

} // namespace

std::optional<Layout> read(std::span<const std::uint8_t> bytes) {
    const std::string_view file = asText(bytes);
    // A HEIF still is an ISO media file itself: the movie is the second one.
    const bool heif = heif::ownBytes(bytes).size() < bytes.size();
    auto layout =
        heif ? described(heifXmp(bytes), file.size()) : described(xmpOf(file), file.size());
    if (!layout || !beginsIsoMedia(file.substr(layout->videoOffset, layout->videoLength))) {
        return std::nullopt;
    }
    return layout;
}

std::optional<Layout> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (!in || ec) {
        return std::nullopt;
    }
    // A HEIF still followed by a movie: its XMP may lie anywhere in its own bytes.
    const auto heifLength = heif::appendedMediaStartOf(in);
    if (heifLength && *heifLength > maxHeifBytes) {
        return std::nullopt;
    }
    std::string head(heifLength ? *heifLength : std::min<std::uintmax_t>(size, headBytes), '\0');
    in.read(head.data(), std::streamsize(head.size()));
    if (in.gcount() != std::streamsize(head.size())) {
        return std::nullopt;
    }
    auto layout =
        heifLength
            ? described(heifXmp({reinterpret_cast<const std::uint8_t*>(head.data()), head.size()}),
                        size)
            : described(xmpOf(head), size);
    if (!layout) {
        return std::nullopt;
    }
    std::string opening(12, '\0');
    in.seekg(std::streamoff(layout->videoOffset));
    in.read(opening.data(), std::streamsize(opening.size()));
    if (in.gcount() != 12 || layout->videoLength < 12 || !beginsIsoMedia(opening)) {
        return std::nullopt;
    }
    return layout;
}

std::string describe(std::uint64_t videoLength, std::int64_t presentationTimestampUs) {
    return R"(<x:xmpmeta xmlns:x="adobe:ns:meta/" x:xmptk="Lumo">
 <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
  <rdf:Description rdf:about=""
    xmlns:Camera=")" +
           std::string(cameraNamespace) + R"("
    xmlns:Container=")" +
           std::string(containerNamespace) + R"("
    xmlns:Item=")" +
           std::string(itemNamespace) + R"("
    Camera:MotionPhoto="1"
    Camera:MotionPhotoVersion="1"
    Camera:MotionPhotoPresentationTimestampUs=")" +
           std::to_string(presentationTimestampUs) + R"(">
   <Container:Directory>
    <rdf:Seq>
     <rdf:li rdf:parseType="Resource">
      <Container:Item Item:Mime="image/jpeg" Item:Semantic="Primary" Item:Length="0" Item:Padding="0"/>
     </rdf:li>
     <rdf:li rdf:parseType="Resource">
      <Container:Item Item:Mime="video/mp4" Item:Semantic="MotionPhoto" Item:Length=")" +
           std::to_string(videoLength) + R"(" Item:Padding="0"/>
     </rdf:li>
    </rdf:Seq>
   </Container:Directory>
  </rdf:Description>
 </rdf:RDF>
</x:xmpmeta>)";
}

namespace {

// jpeg without its XMP segments, with packet (if any) as a new XMP segment after the leading
// APP0/APP1 segments; empty when jpeg is no JPEG or the packet does not fit a segment.
std::string withXmp(std::string_view jpeg, const std::string& packet) {
    std::vector<Segment> segments = headerSegments(jpeg);
    if (segments.empty() && (jpeg.size() < 2 || std::uint8_t(jpeg[0]) != 0xFF)) {
        return {};
    }
    const std::size_t payload = xmpSignature.size() + packet.size();
    if (payload + 2 > 0xFFFF) {
        return {};
    }
    std::string out = "\xFF\xD8";
    std::size_t copied = 2;
    bool inserted = packet.empty();
    auto insert = [&] {
        out += "\xFF\xE1";
        out += char((payload + 2) >> 8);
        out += char((payload + 2) & 0xFF);
        out += xmpSignature;
        out += packet;
        inserted = true;
    };
    for (const Segment& s : segments) {
        if (!inserted && s.marker != 0xE0 && !(s.marker == 0xE1 && !isXmp(jpeg, s))) {
            insert();
        }
        if (!isXmp(jpeg, s)) {
            out.append(jpeg.substr(s.start, s.end - s.start));
        }
        copied = s.end;
    }
    if (!inserted) {
        insert();
    }
    out.append(jpeg.substr(copied));
    return out;
}

} // namespace

Result<std::string> compose(std::string_view jpeg, std::string_view mp4,
                            std::int64_t presentationTimestampUs) {
    if (headerSegments(jpeg).empty()) {
        return Error{"the still is not a JPEG image"};
    }
    if (!beginsIsoMedia(mp4)) {
        return Error{"the movie is not an MPEG-4 file"};
    }
    std::string out = withXmp(jpeg, describe(mp4.size(), presentationTimestampUs));
    if (out.empty()) {
        return Error{"the still's metadata cannot be written"};
    }
    out.append(mp4);
    return out;
}

std::string primaryImage(std::span<const std::uint8_t> file, const Layout& layout) {
    std::string_view primary = asText(file).substr(0, layout.videoOffset);
    std::string out = withXmp(primary, {});
    return out.empty() ? std::string(primary) : out;
}

} // namespace lumo::MotionPhoto
