#include "HotUpdate.h"

#include "Store.h"
#include "platform/Ed25519.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Sequence.h"
#include "platform/Sha256.h"
#include "platform/http/HttpClient.h"

#include <cctype>
#include <memory>
#include <system_error>

namespace lumo::HotUpdate {
namespace fs = std::filesystem;

namespace {

using Completion = std::function<void(std::string)>;
using BodyHandler = std::function<void(std::optional<std::string>)>;

// Calls the check's end callback (bound to the caller's sequence) when the last step of the
// check lets go of it.
class EndOfCheck {
public:
    explicit EndOfCheck(std::function<void()> finished) : finished_(std::move(finished)) {}
    ~EndOfCheck() { finished_(); }

private:
    std::function<void()> finished_;
};
using EndToken = std::shared_ptr<EndOfCheck>;

// One session for the update requests, alive for the process; the process ends it with every other
// session before it exits (HttpSession::closeAll), so no transfer outlives what it uses.
HttpSession& session() {
    static auto* shared = new std::shared_ptr<HttpSession>([] {
        HttpSession::Options options;
        options.maxBodyBytes = maxBodyBytes;
        options.maxTransferTime = std::chrono::seconds(60);
        options.caFile = caFile();
        return HttpSession::make(std::move(options));
    }());
    return **shared;
}

// A plain GET; handler runs with the body, or none when no answer came, on the pool, where the
// check sends its requests (at once, for an address the session refuses).
void get(const std::string& url, BodyHandler handler) {
    HttpRequest request;
    request.url = url;
    request.timeout = std::chrono::seconds(60);
    auto shared = std::make_shared<BodyHandler>(std::move(handler));
    Result<> sent = session().send(std::move(request), [shared](Result<HttpResponse> response) {
        if (!response || response->body.size() > maxBodyBytes) {
            (*shared)(std::nullopt);
            return;
        }
        (*shared)(std::move(response->body));
    });
    if (!sent) {
        (*shared)(std::nullopt);
    }
}

void stagingFailure(const std::string& description) {
    Log::warning("[hot-update] 落盘失败：%@", description);
}

void onPage(std::optional<std::string> body, const std::string& digest, const std::string& label,
            const Completion& completion, EndToken) {
    if (!body) {
        return;
    }
    // Only the published page is ever written: anything else is dropped unseen.
    if (sha256(*body) != digest) {
        return;
    }
    auto root = rootDir();
    if (!root) {
        return;
    }
    detail::crashPoint("download.verified");
    fs::path pending = *root / "pending";
    std::error_code ec;
    fs::create_directories(pending, ec);
    if (ec) {
        stagingFailure("cannot create " + pending.string() + ": " + ec.message());
        return;
    }
    if (auto written = detail::replaceFile(pending / "index.html", *body); !written) {
        stagingFailure(written.error());
        return;
    }
    detail::crashPoint("download.page-written");
    if (auto written = detail::replaceFile(pending / "meta.json",
                                           detail::makeRecord(label, digest, body->size()));
        !written) {
        stagingFailure(written.error());
        return;
    }
    detail::crashPoint("download.record-written");
    Log::message("[hot-update] 已下载 %@，等待用户确认", label);
    completion(label);
}

void onManifest(std::optional<std::string> body, const Completion& completion, EndToken end) {
    if (!body) {
        return;
    }
    auto manifest = detail::readManifest(*body, fallbackPageURL());
    if (!manifest) {
        return;
    }
    const std::string& digest = manifest->digest;
    const std::string& label = manifest->label;

    // The resource page is compared first: a manifest naming it ends the check even while the
    // current slot holds another page.
    auto resourceDigest = Sha256::hexOfFile(Paths::resources() / "index.html");
    std::optional<std::string> launchDigest;
    if (auto page = pageForLaunch()) {
        launchDigest = Sha256::hexOfFile(*page);
    }
    // A page that was set aside after it failed to run is not offered again.
    if ((resourceDigest && *resourceDigest == digest) ||
        (launchDigest && *launchDigest == digest) || isSetAside(digest)) {
        if (auto pending = pendingDir()) {
            std::error_code ec;
            fs::remove_all(*pending, ec);
        }
        return;
    }

    if (auto pending = pendingDir()) {
        if (auto staged = detail::loadSlot(*pending); staged && staged->digest == digest) {
            completion(label);
            return;
        }
    }

    const auto& address = manifest->pageAddress;
    if (!address) {
        return;
    }
    get(*address,
        [digest, label, completion, end = std::move(end)](std::optional<std::string> page) mutable {
            onPage(std::move(page), digest, label, completion, std::move(end));
        });
}

// With a trusted key the manifest counts only with a valid detached signature beside it and a
// publication no older than the last one accepted; both are fetched after the manifest so that
// all three describe the same publication.
void onSignedManifest(std::optional<std::string> body, const Completion& completion, EndToken end) {
    if (!body) {
        return;
    }
    auto key = manifestKey();
    if (!key) {
        onManifest(std::move(body), completion, std::move(end));
        return;
    }
    if (key->pem.empty()) {
        Log::warning("[hot-update] 清单公钥不可用（%@），已拒绝清单", key->where);
        return;
    }
    get(signatureURL(), [manifest = std::move(*body), pem = key->pem, completion,
                         end = std::move(end)](std::optional<std::string> signature) mutable {
        if (!signature || signature->empty()) {
            Log::warning("[hot-update] 清单没有签名，已拒绝");
            return;
        }
        if (!Ed25519::verify(pem, manifest, *signature)) {
            Log::warning("[hot-update] 清单签名无效，已拒绝");
            return;
        }
        get(publicationURL(),
            [manifest = std::move(manifest), pem, completion,
             end = std::move(end)](std::optional<std::string> publication) mutable {
                if (detail::acceptPublication(pem, manifest, publication)) {
                    onManifest(std::move(manifest), completion, std::move(end));
                }
            });
    });
}

} // namespace

void detail::runCheck(Completion completion, std::function<void()> finished) {
    // The check runs on the pool: its requests are sent there, so its steps (reading, verifying
    // and writing files) run there as their answers come. Its two callbacks come back on the
    // caller's sequence.
    Completion staged = onCallersSequence(std::move(completion));
    auto end = std::make_shared<EndOfCheck>(onCallersSequence(std::move(finished)));
    // The session (and with it the TLS library) is set up here: on the pool that could overlap
    // the exit of a process that quits at once, while the TLS library is torn down.
    session();
    WorkerPool::async([staged = std::move(staged), end = std::move(end)]() mutable {
        std::string url = manifestURL();
        if (url.empty()) {
            return;
        }
        get(url, [staged = std::move(staged),
                  end = std::move(end)](std::optional<std::string> body) mutable {
            onSignedManifest(std::move(body), staged, std::move(end));
        });
    });
}

void checkInBackground(std::function<void(std::string)> completion) {
    detail::runCheck(std::move(completion), {});
}

} // namespace lumo::HotUpdate
