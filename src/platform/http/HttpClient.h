#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumo {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    // Whole request, from start to the last byte of the answer.
    std::chrono::seconds timeout{60};
};

struct HttpResponse {
    // True when a response came (any status); false on a transport failure (refused, timed out,
    // TLS, too large).
    bool received = false;
    long status = 0; // HTTP status, 0 without a response
    std::string body;
    std::string error; // transport failure text, empty on success; never holds request headers
    // The address does not parse as an absolute URL: nothing was sent.
    bool invalidAddress = false;
};

// An HTTP client on libcurl. Every session runs its transfers on one thread of its own (curl
// multi), so many requests can be in flight without blocking anyone; completions run on that
// thread, in completion order, and callers hop to the main queue themselves. Nothing is ever
// answered from a local cache.
class HttpSession {
public:
    struct Options {
        // Cookies live in memory for the session's life; nothing is written to disk either way.
        bool keepCookies = false;
        // Headers added to every request (a request's own header of the same name wins).
        std::vector<std::pair<std::string, std::string>> headers;
        // A transfer that receives no data for this long fails (0: no such limit).
        std::chrono::seconds idleTimeout{0};
        // Upper bound on any one transfer, whatever the request asks (0: none).
        std::chrono::seconds maxTransferTime{0};
        // Answers larger than this fail without their body (0: no bound).
        std::uint64_t maxBodyBytes = 0;
        // Extra certificate authority file trusted besides the system store (tests, private CAs).
        std::string caFile;
    };

    static std::shared_ptr<HttpSession> make(Options options);
    virtual ~HttpSession() = default;

    using Completion = std::function<void(HttpResponse)>;
    // Checks the request and makes it ready on the caller's thread (address, method, headers),
    // then hands it to the session's thread; the completion comes from there, also for a request
    // that cannot start.
    virtual void send(HttpRequest request, Completion completion) = 0;
};

} // namespace lumo
