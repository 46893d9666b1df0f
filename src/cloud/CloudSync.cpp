#include "CloudSync.h"

#include "bridge/ScriptLiteral.h"
#include "platform/Base64.h"
#include "platform/MainQueue.h"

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
    // Never destroyed: requests may still complete while the process exits.
    static CloudSync* instance = new CloudSync(Timeouts{}, Keyring::secretService());
    return *instance;
}

CloudSync::CloudSync(Timeouts timeouts, std::shared_ptr<Keyring> keyring)
    : session(HttpSession::make(sessionOptions(timeouts))), timeouts_(timeouts),
      outbox_(std::make_shared<Outbox>()), keyring_(std::move(keyring)) {}

std::string CloudSync::js(std::string_view text) {
    return ScriptLiteral::js(text);
}

std::string CloudSync::resultCall(const std::string& id, bool ok, long status,
                                  const std::string& body64) {
    static constexpr std::string_view head = "window.__lumoCloudResult&&window.__lumoCloudResult(";
    std::string idLiteral = js(id);
    std::string bodyLiteral = js(body64);
    std::string call;
    call.reserve(head.size() + idLiteral.size() + bodyLiteral.size() + 24);
    call += head;
    call += idLiteral;
    call += ok ? ",true," : ",false,";
    call += std::to_string(status);
    call += ',';
    call += bodyLiteral;
    call += ')';
    return call;
}

std::optional<HttpRequest> CloudSync::requestFor(const JsonValue& message,
                                                 std::chrono::seconds timeout) {
    if (!message.is_object() || message.empty()) {
        return std::nullopt;
    }
    auto id = Json::text(message, "id");
    auto method = Json::text(message, "method");
    auto url = Json::text(message, "url");
    if (!id || !method || !url) {
        return std::nullopt;
    }
    HttpRequest request;
    request.method = upper(*method);
    request.url = *url;
    request.timeout = timeout;
    auto authorization = Json::text(message, "authorization");
    if (authorization && !authorization->empty()) {
        request.headers.emplace_back("Authorization", "Basic " + *authorization);
    }
    // WebDAV listings need a depth; only the three values WebDAV defines pass.
    auto depth = Json::text(message, "depth");
    if (depth && (*depth == "0" || *depth == "1" || *depth == "infinity")) {
        request.headers.emplace_back("Depth", *depth);
    }
    auto body = Json::text(message, "body");
    if (body && !body->empty()) {
        // A body that is not strict base64 is left out, with its content type.
        if (auto bytes = Base64::decodeStrict(*body)) {
            request.body = std::string(bytes->begin(), bytes->end());
            request.headers.emplace_back("Content-Type", "application/octet-stream");
        }
    }
    return request;
}

void CloudSync::handle(const JsonValue& message, std::weak_ptr<ScriptTarget> webView) {
    auto request = requestFor(message, timeouts_.request);
    if (!request) {
        return;
    }
    std::string id = *Json::text(message, "id");
    auto user = Json::text(message, "rememberedUser");
    auto authorization = Json::text(message, "authorization");
    bool typed = authorization && !authorization->empty();
    // The remembered password is only ever looked up for the origin the request goes to.
    auto origin = Keyring::originOf(request->url);
    if (!typed && user && !user->empty() && keyring_ && origin) {
        keyring_->lookup(*origin, *user,
                         [session = session, request = std::move(*request), id = std::move(id),
                          webView = std::move(webView), outbox = outbox_,
                          user = *user](Keyring::Status status, std::string secret) mutable {
                             // Without one the request goes as it is, and the server answers it.
                             if (status == Keyring::Status::ok) {
                                 request.headers.emplace_back(
                                     "Authorization",
                                     "Basic " + Base64::encode(user + ":" + secret));
                             }
                             send(session, std::move(request), std::move(id), std::move(webView),
                                  std::move(outbox));
                         });
        return;
    }
    send(session, std::move(*request), std::move(id), std::move(webView), outbox_);
}

void CloudSync::send(const std::shared_ptr<HttpSession>& session, HttpRequest request,
                     std::string id, std::weak_ptr<ScriptTarget> webView,
                     std::shared_ptr<Outbox> outbox) {
    session->send(std::move(request), [id = std::move(id), webView = std::move(webView),
                                       outbox = std::move(outbox)](HttpResponse response) mutable {
        // On the session's thread: only the three values; the page is reached on the main thread.
        // An address that does not parse gets no answer, like a message without one.
        if (response.invalidAddress) {
            return;
        }
        long status = response.received ? response.status : 0;
        bool ok = response.received && status > 0;
        std::string body64 = Base64::encode(response.body);
        outbox->post([id = std::move(id), webView = std::move(webView), ok, status,
                      body64 = std::move(body64)] {
            if (auto view = webView.lock()) {
                view->evaluate(resultCall(id, ok, status, body64));
            }
        });
    });
}

std::string CloudSync::keyringCall(const std::string& id, std::string_view state) {
    return "window.__lumoCloudKeyring&&window.__lumoCloudKeyring(" + js(id) + "," + js(state) + ")";
}

void CloudSync::handleKeyring(const JsonValue& message, std::weak_ptr<ScriptTarget> webView) {
    auto id = Json::text(message, "id");
    if (!id) {
        return;
    }
    auto answer = [id = *id, webView](std::string_view state) {
        if (auto view = webView.lock()) {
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

void CloudSync::Outbox::post(std::function<void()> delivery) {
    bool first;
    {
        std::lock_guard lock(mutex);
        first = queue.empty();
        queue.push_back(std::move(delivery));
    }
    // One main-queue job carries every result that arrives before it runs, in arrival order.
    if (first) {
        MainQueue::async([self = shared_from_this()] {
            std::deque<std::function<void()>> batch;
            {
                std::lock_guard lock(self->mutex);
                batch.swap(self->queue);
            }
            for (auto& deliver : batch) {
                deliver();
            }
        });
    }
}

} // namespace lumo
