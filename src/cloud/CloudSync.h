#pragma once

#include "platform/Json.h"
#include "platform/ScriptTarget.h"
#include "platform/http/HttpClient.h"
#include "platform/keyring/Keyring.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lumo {

// Relays the page's cloud-storage HTTP requests ("cloud" messages) and answers each one that was
// sent through window.__lumoCloudResult(id, ok, status, body).
//
// Passwords the user asked to remember stay in the keyring and never travel back to the page: a
// "cloud" message with "rememberedUser" (and no "authorization") is sent with that user's password
// for the origin of its address, looked up here; "cloudKeyring" messages remember, forget and
// report on them. Neither passwords nor the Authorization header are logged.
class CloudSync {
public:
    struct Timeouts {
        // No data for this long fails the transfer.
        std::chrono::seconds idle{25};
        // Upper bound on a whole transfer.
        std::chrono::seconds transfer{45};
        // Each request's own limit (the transfer bound is the smaller, so it decides).
        std::chrono::seconds request{60};
    };

    static constexpr const char* kUserAgent = "Lumo/1.0 (iOS)";

    // The instance the shell uses, made on first use with the fixed timeouts; lives for the
    // process.
    static CloudSync& shared();

    // A relay of its own (tests, with short timeouts); without a keyring, remembered passwords
    // are never found.
    explicit CloudSync(Timeouts timeouts, std::shared_ptr<Keyring> keyring = nullptr);

    // Main thread. Starts the request that message describes and returns at once; the answer
    // comes later, on the main thread: to reply as {ok, status, body} when given, else through
    // webView unless it is gone by then. Messages without a text "id", "method" or "url", or whose
    // url does not parse, get no answer at all.
    void handle(const JsonValue& message, std::weak_ptr<ScriptTarget> webView,
                PageAnswer reply = {});

    // "cloudKeyring" {id, action, url, user, password}: action "remember" keeps password for the
    // origin of url and user, "forget" removes it, "status" asks whether one is kept. Answered
    // through window.__lumoCloudKeyring(id, state) with state "remembered", "none",
    // "unavailable" (no keyring service) or "failed"; never with the password. With reply, the
    // answer goes there instead, as {state}.
    void handleKeyring(const JsonValue& message, std::weak_ptr<ScriptTarget> webView,
                       PageAnswer reply = {});
    static std::string keyringCall(const std::string& id, std::string_view state);

    // The script string literal of text (the bridge's encoder).
    static std::string js(std::string_view text);

    // The page callback for one outcome; body64 is the answer's body in base64.
    static std::string resultCall(const std::string& id, bool ok, long status,
                                  const std::string& body64);

    // The HTTP request for a message, or none when it lacks a text "id", "method" or "url". (The
    // session parses the address once, as the request is sent; one that does not parse gets no
    // answer.)
    static std::optional<HttpRequest> requestFor(const JsonValue& message,
                                                 std::chrono::seconds timeout);

    // The session every relayed request goes through: in-memory cookies and credentials only.
    const std::shared_ptr<HttpSession> session;

private:
    static void send(const std::shared_ptr<HttpSession>& session, HttpRequest request,
                     std::string id, std::weak_ptr<ScriptTarget> webView, PageAnswer reply);

    Timeouts timeouts_;
    std::shared_ptr<Keyring> keyring_;
};

} // namespace lumo
