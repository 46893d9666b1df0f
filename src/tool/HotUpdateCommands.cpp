// The update store as people and scripts see it.
#include "ToolCommand.h"
#include "ToolSupport.h"

#include "hotupdate/HotUpdate.h"
#include "platform/Base64.h"
#include "platform/Ed25519.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Sha256.h"
#include "platform/UserDefaults.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <utility>
#include <vector>

namespace {
namespace fs = std::filesystem;

// One line per slot: state (valid, invalid or absent), version label and the page's digest; an
// invalid slot also shows the digest its record claims.
void printSlot(const char* name, const fs::path& dir) {
    // Selects the overloads of exists that do not throw; a path that cannot be examined counts as
    // missing.
    std::error_code ec;
    bool hasPage = fs::exists(dir / "index.html", ec);
    bool hasRecord = fs::exists(dir / "meta.json", ec);
    // Absent means that both files are missing. A slot with just one of them goes on and gets a
    // full line, so a half-filled slot can be seen.
    if (!hasPage && !hasRecord) {
        std::printf("%-8s absent\n", name);
        return;
    }
    // readSlot alone decides the state. The label and the digest are read from the page
    // separately, so that an invalid slot still shows what it holds.
    bool valid = lumo::HotUpdate::readSlot(dir).has_value();
    std::string label = lumo::HotUpdate::version(dir / "index.html");
    // "-" when no digest can be had, as in a slot that holds meta.json but no page.
    std::string digest = lumo::Sha256::hexOfFile(dir / "index.html").value_or("-");
    std::printf("%-8s %-8s version \"%s\" sha256 %s", name, valid ? "valid" : "invalid",
                label.c_str(), digest.c_str());
    if (!valid) {
        // The claimed digest next to the computed one tells a page that differs from its record
        // from a slot that is invalid for another reason. Broken JSON does not throw here, as the
        // last argument of parse turns exceptions off.
        auto record = lumo::Files::read(dir / "meta.json", 1 << 20);
        std::string claimed =
            record ? lumo::Json::text(lumo::JsonValue::parse(*record, nullptr, false), "sha256")
                         .value_or("-")
                   : "-";
        std::printf(" (record: %s)", claimed.c_str());
    }
    std::printf("\n");
}

// Fails only when there is no store folder. Invalid or absent slots still give 0, so a script has
// to read the lines rather than the exit status.
int status() {
    auto root = lumo::HotUpdate::rootDir();
    if (!root) {
        return lumo::tool::fail("no application-support directory, so no update store");
    }
    std::printf("store    %s\n", root->c_str());
    auto recorded = lumo::UserDefaults::string(lumo::HotUpdate::bundleBuildKey);
    // A recorded build is quoted and a missing one is not, so an empty string ("") can be told
    // from no record (none).
    std::string recordedText = recorded ? "\"" + *recorded + "\"" : "none";
    std::printf("build    running \"%s\", recorded %s\n", lumo::HotUpdate::runningBuild().c_str(),
                recordedText.c_str());
    // The store folder is itself a slot, with its page and record directly inside; the other two
    // are folders below it.
    printSlot("root", *root);
    printSlot("current", *root / "current");
    printSlot("pending", *root / "pending");
    return 0;
}

// Publishing: the page and its manifest as files for any static web server, at the paths the
// shell asks for below its base address.
int publish(const std::vector<std::string>& args, const char* usage) {
    using namespace lumo::tool;
    auto parsed = parseArguments(args, {"--version", "--out", "--url", "--sign"});
    if (!parsed || parsed->operands.size() != 1 || !parsed->option("--version") ||
        !parsed->option("--out")) {
        return usageError(usage);
    }
    auto page = readInput(parsed->operands[0]);
    if (!page) {
        return fail(page.error());
    }
    // Stays empty without --sign. Everything below that concerns signatures hangs on it, and the
    // key is read before anything is written, so an unreadable key file leaves the output folder
    // as it was.
    std::optional<std::string> key;
    if (auto keyFile = parsed->option("--sign")) {
        auto read = readInput(*keyFile);
        if (!read) {
            return fail(read.error());
        }
        key = std::move(read).value();
    }
    fs::path web = fs::path(*parsed->option("--out")) / "web";
    fs::path pagePath = web / "index.html";
    fs::path manifestPath = web / "hot-update.json";
    fs::path signaturePath = web / "hot-update.json.sig";
    fs::path publicationPath = web / "hot-update.json.publication";
    std::error_code ec;
    // An earlier signature would no longer match; it is not ours to remove.
    for (const auto& earlier : {signaturePath, publicationPath}) {
        // Only an unsigned publication stops here; with a key both files are written anew further
        // down.
        if (!key && fs::exists(earlier, ec)) {
            return fail(earlier.string() +
                        ": a signature from an earlier publication is there; sign this one too "
                        "(--sign KEY) or remove it");
        }
    }
    lumo::JsonValue manifest = {{"sha256", lumo::HotUpdate::sha256(*page)},
                                {"version", *parsed->option("--version")}};
    if (auto url = parsed->option("--url")) {
        manifest["url"] = *url;
    }
    // Dumped once and kept: the same bytes are signed, go into the publication message and are
    // written to disk. Dumping or formatting the manifest again for one of these could break the
    // match with its signature.
    std::string manifestText = manifest.dump();
    std::optional<std::string> signature, publication;
    if (key) {
        auto made = lumo::Ed25519::sign(*key, manifestText);
        if (!made) {
            return fail(*parsed->option("--sign") + ": " + made.error());
        }
        signature = std::move(*made);
        // The publication's number: the time in milliseconds, past any earlier one here, so that
        // each publication is newer than the last even when the clock went back.
        std::uint64_t sequence =
            std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
        // With the clock at 4200 and an earlier sequence of 5000 the new one is max(4200, 5001) =
        // 5001; with the clock at 9000 it is 9000. A missing file, broken JSON or a sequence that
        // is not an unsigned number leaves the clock's value.
        if (auto earlier = lumo::Files::read(publicationPath, 4096)) {
            auto last = lumo::JsonValue::parse(*earlier, nullptr, false);
            if (last.is_object() && last.contains("sequence") &&
                last["sequence"].is_number_unsigned()) {
                sequence = std::max(sequence, last["sequence"].get<std::uint64_t>() + 1);
            }
        }
        // A second signature, over the number and the manifest together, so that neither can be
        // exchanged without the signature ceasing to match.
        auto stamped =
            lumo::Ed25519::sign(*key, lumo::HotUpdate::publicationMessage(sequence, manifestText));
        if (!stamped) {
            return fail(*parsed->option("--sign") + ": " + stamped.error());
        }
        // Base64 because raw signature bytes are not valid text for a JSON string; the signature
        // in the .sig file is written raw.
        publication =
            lumo::JsonValue{{"sequence", sequence}, {"signature", lumo::Base64::encode(*stamped)}}
                .dump();
    }
    // The first change on disk. Arguments, inputs and signatures have all been dealt with by now,
    // so their errors leave no half-made publication. A folder that already exists is no error.
    fs::create_directories(web, ec);
    if (ec) {
        return fail("cannot create " + web.string() + ": " + ec.message());
    }
    // The page goes first: a client that reads the new manifest finds its page in place.
    for (const auto& [path, bytes] : std::vector<std::pair<fs::path, std::string>>{
             {pagePath, *page},
             {manifestPath, manifestText},
             {signaturePath, signature.value_or("")},
             {publicationPath, publication.value_or("")}}) {
        if ((path == signaturePath || path == publicationPath) && !key) {
            continue;
        }
        // Stops at the first failure. Each path is printed only after its file is written, so the
        // output shows how far the publication got.
        if (auto written = lumo::tool::writeOutput(path, bytes); !written) {
            return fail(written.error());
        }
        std::printf("%s\n", path.c_str());
    }
    return 0;
}

const char* hotUpdateUsage =
    "hot-update status | hot-update publish PAGE --version V --out DIR [--url URL] [--sign KEY]\n\n"
    "status prints the update store: its folder, the running and the recorded build, and for each\n"
    "slot (root, current, pending) whether it holds a valid page, its version and digest.\n\n"
    "publish writes PAGE as DIR/web/index.html and its manifest DIR/web/hot-update.json (the "
    "page's\n"
    "digest, the version label V, and URL as the page's address when given), ready for any static\n"
    "web server whose address the shell is built or configured with. With --sign KEY (an Ed25519\n"
    "private key in PEM form, as `openssl genpkey -algorithm ed25519` writes it) it also writes\n"
    "DIR/web/hot-update.json.sig, the 64-byte signature of the manifest, and\n"
    "DIR/web/hot-update.json.publication, the publication's number (newer than any earlier one in\n"
    "DIR) signed with the manifest's digest, which a shell that trusts the matching public key\n"
    "requires, refusing a publication older than one it has accepted. The files are replaced\n"
    "whole, the page first.";

} // namespace

LUMO_TOOL_COMMAND("hot-update", hotUpdateUsage, [](const std::vector<std::string>& args) {
    // Takes no further words: "status x" falls through to the usage error.
    if (args.size() == 1 && args[0] == "status") {
        return status();
    }
    if (!args.empty() && args[0] == "publish") {
        return publish({args.begin() + 1, args.end()}, hotUpdateUsage);
    }
    return lumo::tool::usageError(hotUpdateUsage);
});
