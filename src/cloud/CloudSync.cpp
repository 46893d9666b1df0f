#include "CloudSync.h"

#include "bridge/ScriptLiteral.h"
#include "platform/Base64.h"
#include "platform/MainQueue.h"
#include "platform/Sequence.h"

namespace lumo {
namespace {

HttpSession::Options sessionOptions(const CloudSync::Timeouts& timeouts) {
    HttpSession::Options options;
    options.keepCookies = true;
    options.headers = {{"User-Agent", CloudSync::kUserAgent}};
    options.idleTimeout = timeouts.idle;
    options.maxTransferTime = timeouts.transfer;
    return options;
}

// A text field read in place (Json::text's rules, without the copy: bodies may be large).
const std::string* textField(const JsonValue& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// Answers the page, unless it is gone.
void answer(const std::string& id, const std::weak_ptr<ScriptTarget>& webView,
            const PageAnswer& reply, bool ok, long status, std::string body64) {
    if (reply) {
        reply({{"ok", ok}, {"status", status}, {"body", std::move(body64)}});
    } else if (auto view = webView.lock()) {
        view->evaluate(CloudSync::resultCall(id, ok, status, body64));
    }
}

// Bodies up to this size are encoded on the main thread as they come, which costs less than a pool
// job; a larger one on the pool, so its answer may come after those of later requests.
constexpr size_t kEncodeInPlaceBytes = 64 << 10;

std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

} // namespace

CloudSync& CloudSync::shared() {
    // Never destroyed; its session ends with every other one before the process exits
    // (HttpSession::closeAll), and nothing answers after that.
    static CloudSync* instance = new CloudSync(Timeouts{}, Keyring::secretService());
    return *instance;
}

CloudSync::CloudSync(Timeouts timeouts, std::shared_ptr<Keyring> keyring)
    : session(HttpSession::make(sessionOptions(timeouts))), timeouts_(timeouts),
      keyring_(std::move(keyring)) {}

std::string CloudSync::js(std::string_view text) {
    return ScriptLiteral::js(text);
}

std::string CloudSync::resultCall(const std::string& id, bool ok, long status,
                                  const std::string& body64) {
    static constexpr std::string_view head = "window.__lumoCloudResult&&window.__lumoCloudResult(";
    std::string call;
    // The literals are their texts and two quotes, plus a backslash per solidus of the body.
    call.reserve(head.size() + id.size() + body64.size() + body64.size() / 16 + 32);
    call += head;
    ScriptLiteral::appendJs(call, id);
    call += ok ? ",true," : ",false,";
    call += std::to_string(status);
    call += ',';
    ScriptLiteral::appendJs(call, body64);
    call += ')';
    return call;
}

std::optional<HttpRequest> CloudSync::requestFor(const JsonValue& message,
                                                 std::chrono::seconds timeout) {
    if (!message.is_object() || message.empty()) {
        return std::nullopt;
    }
    const std::string* id = textField(message, "id");
    const std::string* method = textField(message, "method");
    const std::string* url = textField(message, "url");
    if (!id || !method || !url) {
        return std::nullopt;
    }
    HttpRequest request;
    request.method = upper(*method);
    request.url = *url;
    request.timeout = timeout;
    const std::string* authorization = textField(message, "authorization");
    if (authorization && !authorization->empty()) {
        request.headers.emplace_back("Authorization", "Basic " + *authorization);
    }
    // WebDAV listings need a depth; only the three values WebDAV defines pass.
    const std::string* depth = textField(message, "depth");
    if (depth && (*depth == "0" || *depth == "1" || *depth == "infinity")) {
        request.headers.emplace_back("Depth", *depth);
    }
    const std::string* body = textField(message, "body");
    if (body && !body->empty()) {
        // A body that is not strict base64 is left out, with its content type.
        if (auto bytes = Base64::decodeStrictAsText(*body)) {
            request.body = std::move(*bytes);
            request.headers.emplace_back("Content-Type", "application/octet-stream");
        }
    }
    return request;
}

void CloudSync::handle(const JsonValue& message, std::weak_ptr<ScriptTarget> webView,
                       PageAnswer reply) {
    MainQueue::requireMainThread();
    auto request = requestFor(message, timeouts_.request);
    if (!request) {
        return;
    }
    std::string id = *textField(message, "id");
    const std::string* user = textField(message, "rememberedUser");
    const std::string* authorization = textField(message, "authorization");
    bool typed = authorization && !authorization->empty();
    // The remembered password is only ever looked up for the origin the request goes to.
    std::optional<std::string> origin;
    if (!typed && user && !user->empty() && keyring_) {
        origin = Keyring::originOf(request->url);
    }
    if (origin) {
        keyring_->lookup(*origin, *user,
                         [session = session, request = std::move(*request), id = std::move(id),
                          webView = std::move(webView), reply = std::move(reply),
                          user = *user](Keyring::Status status, std::string secret) mutable {
                             // Without one the request goes as it is, and the server answers it.
                             if (status == Keyring::Status::ok) {
                                 request.headers.emplace_back(
                                     "Authorization",
                                     "Basic " + Base64::encode(user + ":" + secret));
                             }
                             send(session, std::move(request), std::move(id), std::move(webView),
                                  std::move(reply));
                         });
        return;
    }
    send(session, std::move(*request), std::move(id), std::move(webView), std::move(reply));
}

void CloudSync::send(const std::shared_ptr<HttpSession>& session, HttpRequest request,
                     std::string id, std::weak_ptr<ScriptTarget> webView, PageAnswer reply) {
    // Kept for a refusal, which the completion (moved into the session) never sees.
    std::string refusedId = id;
    auto refusedView = webView;
    auto refusedReply = reply;
    // The session answers on the main queue, where the request is sent.
    Result<> sent = session->send(
        std::move(request), [id = std::move(id), webView = std::move(webView),
                             reply = std::move(reply)](Result<HttpResponse> response) mutable {
            if (!response) {
                answer(id, webView, reply, false, 0, std::string());
                return;
            }
            long status = response->status;
            if (response->body.size() <= kEncodeInPlaceBytes) {
                answer(id, webView, reply, status > 0, status, Base64::encode(response->body));
                return;
            }
            WorkerPool::postTaskAndReply(
                [body = std::move(response->body)] { return Base64::encode(body); },
                [id = std::move(id), webView = std::move(webView), reply = std::move(reply),
                 status](std::string body64) {
                    answer(id, webView, reply, status > 0, status, std::move(body64));
                });
        });
    // An address that does not parse gets no answer, like a message without one; any other
    // refusal is a failed request, answered later like one.
    if (!sent && sent.error() != HttpSession::kInvalidAddress) {
        MainQueue::async([id = std::move(refusedId), webView = std::move(refusedView),
                          reply = std::move(refusedReply)] {
            answer(id, webView, reply, false, 0, std::string());
        });
    }
}

std::string CloudSync::keyringCall(const std::string& id, std::string_view state) {
    return "window.__lumoCloudKeyring&&window.__lumoCloudKeyring(" + js(id) + "," + js(state) + ")";
}

void CloudSync::handleKeyring(const JsonValue& message, std::weak_ptr<ScriptTarget> webView,
                              PageAnswer reply) {
    auto id = Json::text(message, "id");
    if (!id) {
        return;
    }
    auto answer = [id = *id, webView, reply](std::string_view state) {
        if (reply) {
            reply({{"state", state}});
        } else if (auto view = webView.lock()) {
            view->evaluate(keyringCall(id, state));
        }
    };
    auto action = Json::text(message, "action").value_or("");
    auto user = Json::text(message, "user").value_or("");
    auto origin = Keyring::originOf(Json::text(message, "url").value_or(""));
    if (!origin || user.empty()) {
        answer("failed");
        return;
    }
    if (!keyring_) {
        answer("unavailable");
        return;
    }
    // What the page is told for a keyring outcome; kept and removed are "remembered" and "none".
    auto state = [](Keyring::Status status, const char* done) {
        switch (status) {
        case Keyring::Status::ok:
            return done;
        case Keyring::Status::notFound:
            return "none";
        case Keyring::Status::unavailable:
            return "unavailable";
        case Keyring::Status::failed:
            break;
        }
        return "failed";
    };
    if (action == "remember") {
        auto password = Json::text(message, "password");
        if (!password || password->empty()) {
            answer("failed");
            return;
        }
        keyring_->store(*origin, user, *password, [answer, state](Keyring::Status status) {
            answer(state(status, "remembered"));
        });
    } else if (action == "forget") {
        keyring_->forget(*origin, user, [answer, state](Keyring::Status status) {
            answer(state(status, "none"));
        });
    } else if (action == "status") {
        keyring_->lookup(*origin, user, [answer, state](Keyring::Status status, std::string) {
            answer(state(status, "remembered"));
        });
    } else {
        answer("failed");
    }
}

} // namespace lumo
