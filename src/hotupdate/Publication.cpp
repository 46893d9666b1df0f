// Downgrade protection for signed manifests: each publication carries a sequence number, signed
// together with the manifest's digest, which must not go back behind the last one accepted.
#include "HotUpdate.h"

#include "Store.h"
#include "platform/Base64.h"
#include "platform/Ed25519.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/Sha256.h"

namespace lumo::HotUpdate {
namespace fs = std::filesystem;

// Builds the text that a publication's signature covers and decides whether a fetched publication
// may be used. acceptPublication checks the fields, then the signature, then compares with the
// sequence and manifest digest kept in publication.json under the store root. It replaces that
// record only on accepting a publication it does not already hold.
std::string publicationURL() {
    auto url = manifestURL();
    return url.empty() ? url : url + ".publication";
}

// Sequence 7 gives the fixed first line, "7" and the manifest's hex digest, joined by newlines
// with none at the end. Signatures cover these exact bytes, so any format change makes existing
// ones fail.
std::string publicationMessage(std::uint64_t sequence, std::string_view manifest) {
    return "lumo hot-update publication\n" + std::to_string(sequence) + "\n" +
           Sha256::hex(manifest);
}

namespace detail {
namespace {

std::optional<fs::path> acceptedFile() {
    auto root = rootDir();
    if (!root) {
        return std::nullopt;
    }
    return *root / "publication.json";
}

struct Accepted {
    std::uint64_t sequence = 0;
    std::string manifestDigest;
};

// None unless the record holds both an unsigned sequence and a digest string; the caller then
// skips the ordering check.
std::optional<Accepted> lastAccepted() {
    auto file = acceptedFile();
    if (!file) {
        return std::nullopt;
    }
    auto text = Files::read(*file, 4096);
    if (!text) {
        return std::nullopt;
    }
    JsonValue record = JsonValue::parse(*text, nullptr, false);
    auto digest = Json::text(record, "manifest");
    if (!record.is_object() || !record.contains("sequence") ||
        !record["sequence"].is_number_unsigned() || !digest) {
        return std::nullopt;
    }
    return Accepted{record["sequence"].get<std::uint64_t>(), *digest};
}

} // namespace

bool acceptPublication(std::string_view pem, std::string_view manifest,
                       const std::optional<std::string>& publication) {
    // An absent publication becomes a JSON null, which fails is_object below and is refused like a
    // malformed one.
    JsonValue p = publication ? JsonValue::parse(*publication, nullptr, false) : JsonValue();
    auto signatureText = Json::text(p, "signature");
    // The type is checked before get, which throws on a non-number; -1 and 1.5 do not count as
    // unsigned.
    if (!p.is_object() || !p.contains("sequence") || !p["sequence"].is_number_unsigned() ||
        !signatureText) {
        Log::warning("[hot-update] 清单没有发布序号，已拒绝");
        return false;
    }
    const auto sequence = p["sequence"].get<std::uint64_t>();
    auto signature = Base64::decodeStrictAsText(*signatureText);
    if (!signature || !Ed25519::verify(pem, publicationMessage(sequence, manifest), *signature)) {
        Log::warning("[hot-update] 发布序号签名无效，已拒绝");
        return false;
    }
    // The same publication fetched again (every start fetches it) is still good; an older one, or
    // another manifest under the same number, is a replay.
    const std::string digest = Sha256::hex(manifest);
    if (auto last = lastAccepted()) {
        // With 7 recorded, 6 is refused, 7 passes only with the same digest, and 8 goes on to be
        // recorded.
        if (sequence < last->sequence ||
            (sequence == last->sequence && digest != last->manifestDigest)) {
            Log::warning("[hot-update] 清单早于已接受的发布，已拒绝");
            return false;
        }
        if (sequence == last->sequence) {
            return true;
        }
    }
    auto file = acceptedFile();
    if (!file) {
        return false;
    }
    JsonValue record = {{"sequence", sequence}, {"manifest", digest}};
    // The record must be on disk before the manifest is accepted; otherwise a later check would
    // still compare against the older sequence.
    if (auto written = replaceFile(*file, record.dump()); !written) {
        Log::warning("[hot-update] 落盘失败：%@", written.error());
        return false;
    }
    return true;
}

} // namespace detail
} // namespace lumo::HotUpdate
