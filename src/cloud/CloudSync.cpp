#include "CloudSync.h"

#include "bridge/ScriptLiteral.h"
#include "platform/Base64.h"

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
    static CloudSync* instance = new CloudSync(Timeouts{});
    return *instance;
}

CloudSync::CloudSync(Timeouts timeouts)
    : session(HttpSession::make(sessionOptions(timeouts))), timeouts_(timeouts),
      outbox_(Outbox::make()) {}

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
    std::string id = *textField(message, "id");
    session->send(std::move(*request), [id = std::move(id), webView = std::move(webView),
                                        outbox = outbox_](HttpResponse response) mutable {
        // On the session's thread: only the three values; the page is reached on the main thread.
        // An address that does not parse gets no answer, like a message without one.
        if (response.invalidAddress) {
            return;
        }
        long status = response.received ? response.status : 0;
        bool ok = response.received && status > 0;
        outbox->post(std::move(id), std::move(webView), ok, status, Base64::encode(response.body));
    });
}

std::shared_ptr<CloudSync::Outbox> CloudSync::Outbox::make() {
    auto outbox = std::make_shared<Outbox>();
    outbox->doorbell_.emplace([weak = std::weak_ptr(outbox)] {
        if (auto self = weak.lock()) {
            self->deliver();
        }
    });
    return outbox;
}

void CloudSync::Outbox::post(std::string id, std::weak_ptr<ScriptTarget> webView, bool ok,
                             long status, std::string body64) {
    bool first;
    {
        std::lock_guard lock(mutex_);
        first = queue_.empty();
        queue_.push_back({std::move(id), std::move(webView), ok, status, std::move(body64)});
    }
    // One run on the main thread carries every result that arrives before it, in arrival order.
    if (first) {
        doorbell_->ring();
    }
}

void CloudSync::Outbox::deliver() {
    std::vector<Result> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(queue_);
    }
    for (auto& result : batch) {
        if (auto view = result.webView.lock()) {
            view->evaluate(resultCall(result.id, result.ok, result.status, result.body64));
        }
    }
    // The storage goes back for the next batch.
    batch.clear();
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
        queue_.swap(batch);
    }
}

} // namespace lumo
