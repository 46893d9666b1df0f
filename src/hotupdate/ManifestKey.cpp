// The manifest's signing key, apart from the other settings: checking it needs the signature
// code, which the shell loads only with the update check, not to know whether a check is due.
#include "ManifestKey.h"
#include "HotUpdate.h"
#include "Store.h"

#include "platform/Ed25519.h"
#include "platform/Files.h"

namespace lumo::HotUpdate {
namespace {

std::optional<ManifestKey> readKey() {
    if (*detail::builtInManifestKey) {
        return ManifestKey{detail::builtInManifestKey, "built in"};
    }
    std::string file = detail::setting("LUMO_HOT_UPDATE_PUBLIC_KEY_FILE", "public-key-file", "");
    if (file.empty()) {
        return std::nullopt;
    }
    auto pem = Files::read(file, 1 << 16);
    if (!pem || !Ed25519::isPublicKey(*pem)) {
        return ManifestKey{"", file};
    }
    return ManifestKey{*pem, file};
}

} // namespace

std::optional<ManifestKey> manifestKey() {
    // Read once, like the other settings, and constant for the process.
    static const std::optional<ManifestKey> key = readKey();
    return key;
}

} // namespace lumo::HotUpdate
