#include "HotUpdate.h"

#include "Store.h"
#include "platform/Ed25519.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/Paths.h"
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

// Queues the check's end callback when the last step of the check lets go of it.
class EndOfCheck {
public:
    explicit EndOfCheck(std::function<void()> finished) : finished_(std::move(finished)) {}
    ~EndOfCheck() {
        if (finished_) {
            MainQueue::async(std::move(finished_));
        }
    }

private:
    std::function<void()> finished_;
};
using EndToken = std::shared_ptr<EndOfCheck>;

// One session for the update requests, alive for the process (never destroyed, so that a transfer
// still running at exit has its session).
HttpSession& session() {
    static HttpSession* shared =
        [] {
            HttpSession::Options options;
            options.maxBodyBytes = maxBodyBytes;
            options.maxTransferTime = std::chrono::seconds(60);
            options.caFile = caFile();
            return new std::shared_ptr<HttpSession>(HttpSession::make(std::move(options)));
        }()
            ->get();
    return *shared;
}

// A plain GET; handler runs on the session's thread with the body, or none when no answer came
// (at once, on the caller's thread, for an address the session refuses).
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

void deliver(const Completion& completion, const std::string& label) {
    MainQueue::async([completion, label] {
        if (completion) {
            completion(label);
        }
    });
}

bool isUrlCharacter(unsigned char c) {
    if (std::isalnum(c)) {
        return true;
    }
    static constexpr std::string_view allowed = "-._~:/?#[]@!$&'()*+,;=%";
    return c < 0x80 && allowed.find(static_cast<char>(c)) != std::string_view::npos;
}

// What the manifest's "url" says about the page's address.
enum class UrlKind { unusable, relative, absolute };

UrlKind classify(const std::string& url) {
    if (url.empty()) {
        return UrlKind::unusable;
    }
    for (size_t i = 0; i < url.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        if (!isUrlCharacter(c)) {
            return UrlKind::unusable;
        }
        if (c == '%' &&
            (i + 2 >= url.size() || !std::isxdigit(static_cast<unsigned char>(url[i + 1])) ||
             !std::isxdigit(static_cast<unsigned char>(url[i + 2])))) {
            return UrlKind::unusable;
        }
    }
    if (!std::isalpha(static_cast<unsigned char>(url[0]))) {
        return UrlKind::relative;
    }
    for (char c : url) {
        if (c == ':') {
            return UrlKind::absolute;
        }
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            break;
        }
    }
    return UrlKind::relative;
}

bool isHttpsWithHost(const std::string& url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() <= scheme.size()) {
        return false;
    }
    for (size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) {
            return false;
        }
    }
    char first = url[scheme.size()];
    return first != '/' && first != '?' && first != '#';
}

// The page's address: the manifest's "url" when it is a string that parses as an address, else the
// fallback address. None when the request could not succeed: a relative "url" (it is not resolved
// against the manifest's address), or an address other than an HTTPS one with a host.
std::optional<std::string> pageAddress(const JsonValue& manifest) {
    std::string url;
    auto given = Json::text(manifest, "url");
    if (given && classify(*given) != UrlKind::unusable) {
        if (classify(*given) == UrlKind::relative) {
            return std::nullopt;
        }
        url = *given;
    } else {
        url = fallbackPageURL();
    }
    if (!isHttpsWithHost(url)) {
        return std::nullopt;
    }
    return url;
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
    deliver(completion, label);
}

void onManifest(std::optional<std::string> body, const Completion& completion, EndToken end) {
    if (!body) {
        return;
    }
    JsonValue manifest = JsonValue::parse(*body, nullptr, false);
    auto digest = Json::text(manifest, "sha256");
    if (!digest) {
        return;
    }
    std::string label = Json::text(manifest, "version").value_or("");

    // The resource page is compared first: a manifest naming it ends the check even while the
    // current slot holds another page.
    auto resourceDigest = Sha256::hexOfFile(Paths::resources() / "index.html");
    std::optional<std::string> launchDigest;
    if (auto page = pageForLaunch()) {
        launchDigest = Sha256::hexOfFile(*page);
    }
    // A page that was set aside after it failed to run is not offered again.
    if ((resourceDigest && *resourceDigest == *digest) ||
        (launchDigest && *launchDigest == *digest) || isSetAside(*digest)) {
        if (auto pending = pendingDir()) {
            std::error_code ec;
            fs::remove_all(*pending, ec);
        }
        return;
    }

    if (auto pending = pendingDir()) {
        if (auto staged = detail::loadSlot(*pending); staged && staged->digest == *digest) {
            deliver(completion, label);
            return;
        }
    }

    auto address = pageAddress(manifest);
    if (!address) {
        return;
    }
    get(*address, [digest = *digest, label, completion,
                   end = std::move(end)](std::optional<std::string> page) mutable {
        onPage(std::move(page), digest, label, completion, std::move(end));
    });
}

// With a trusted key the manifest counts only with a valid detached signature beside it; the
// signature is fetched after the manifest so that both describe the same publication.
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
        onManifest(std::move(manifest), completion, std::move(end));
    });
}

} // namespace

void detail::runCheck(Completion completion, std::function<void()> finished) {
    auto end = std::make_shared<EndOfCheck>(std::move(finished));
    std::string url = manifestURL();
    if (url.empty()) {
        return;
    }
    get(url, [completion = std::move(completion),
              end = std::move(end)](std::optional<std::string> body) mutable {
        onSignedManifest(std::move(body), completion, std::move(end));
    });
}

void checkInBackground(std::function<void(std::string)> completion) {
    detail::runCheck(std::move(completion), {});
}

} // namespace lumo::HotUpdate
