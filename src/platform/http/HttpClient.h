#pragma once

#include "platform/Result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// An answer that came, whatever its status.
struct HttpResponse {
    long status = 0;
    std::string body;
};

// An HTTP client on libcurl. Every session runs its transfers on one thread of its own (curl
// multi), so many requests can be in flight without blocking anyone. A completion runs on the
// sequence that called send (platform/Sequence.h): on the main queue when the main thread sent the
// request, the completions that come together in one main-loop turn and in completion order; on
// the pool when a pool job (or another thread) sent it. Never on the session's thread, and never
// inside send. Nothing is ever answered from a local cache.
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

    // The answer, or the transport failure (refused, timed out, TLS, too large, session closed);
    // failure texts never hold request headers.
    using Completion = std::function<void(Result<HttpResponse>)>;
    // Checks the request and makes it ready on the caller's thread (address, method, headers),
    // then hands it to the session's thread. A request refused by that check is never sent and
    // its completion never runs: the refusal is returned here.
    virtual Result<> send(HttpRequest request, Completion completion) = 0;

    // Ends every session of the process: their transfers are cancelled without an answer and the
    // answers not yet delivered are dropped (no completion starts from then on, wherever its owner
    // stands in its own teardown; one running on another thread is waited for), their threads are
    // joined, and every later request is refused. For the end of the process, before the
    // libraries are torn down; an exit handler also runs it when the process exits without.
    static void closeAll();

    // The refusal text for an address that does not parse as an absolute URL.
    static constexpr std::string_view kInvalidAddress = "invalid address";
};

} // namespace lumo
