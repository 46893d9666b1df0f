#pragma once

// Passwords the user asked the shell to remember, kept in the desktop's keyring and never in a
// file of ours. Each one is filed under the origin of the address it belongs to and a user name,
// so that a password is only ever handed out for the host it was given for.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lumo {

class Keyring {
public:
    enum class Status {
        ok,
        // lookup and forget: nothing is kept under that origin and user.
        notFound,
        // No keyring service answers (none installed or running, no session bus).
        unavailable,
        // The keyring answered with a failure (locked and not unlocked, a refused prompt, ...).
        failed,
    };
    using Completion = std::function<void(Status)>;
    // The secret is empty unless the status is ok.
    using LookupCompletion = std::function<void(Status, std::string secret)>;

    virtual ~Keyring() = default;

    // Each call starts the work and returns at once; the completion runs once, later, on the
    // calling thread's main context (the main thread for the shell). The secret is never logged.
    virtual void store(const std::string& origin, const std::string& user,
                       const std::string& secret, Completion completion) = 0;
    virtual void lookup(const std::string& origin, const std::string& user,
                        LookupCompletion completion) = 0;
    // Removes what is kept under origin and user; ok when something was removed.
    virtual void forget(const std::string& origin, const std::string& user,
                        Completion completion) = 0;

    // The desktop's keyring through the Secret Service (libsecret).
    static std::shared_ptr<Keyring> secretService();

    // "scheme://host[:port]" of an http or https address, lower case, the port left out when it
    // is the scheme's own; none for other schemes and for text that is not an absolute address.
    static std::optional<std::string> originOf(std::string_view url);

    // The status as the page reads it: "ok", "notFound", "unavailable", "failed".
    static const char* name(Status status);
};

} // namespace lumo
