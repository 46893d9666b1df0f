#pragma once

#include "ServerProcess.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumo::test {

// A session bus of the test's own (dbus-daemon with no service files, so nothing is started on
// demand) and, when asked, Debian's gnome-keyring-daemon on it, unlocked, with its keyrings below
// a fresh directory. Both stop when this goes away.
class SecretServiceBus {
public:
    static std::optional<SecretServiceBus> start(bool withKeyring);

    // DBUS_SESSION_BUS_ADDRESS for the programs that should use this bus.
    const std::string& address() const { return address_; }
    // Where the keyring daemon keeps its files (its XDG_DATA_HOME).
    std::filesystem::path keyringData() const { return dir_ / "data"; }

    // Stops the keyring daemon: the bus stays, without a Secret Service.
    void stopKeyring() { keyring_.stop(); }

private:
    std::filesystem::path dir_;
    std::string address_;
    ServerProcess bus_;
    ServerProcess keyring_;
};

// A session bus of the test's own that starts the D-Bus services found in serviceDirs on demand,
// with env added to the environment they inherit from the bus. Stops when this goes away (the
// services it started are the test's to end).
class ActivationBus {
public:
    static std::optional<ActivationBus>
    start(const std::vector<std::filesystem::path>& serviceDirs,
          const std::vector<std::pair<std::string, std::string>>& env);
    const std::string& address() const { return address_; }

private:
    std::filesystem::path dir_;
    std::string address_;
    ServerProcess bus_;
};

// True when a program on the bus at address owns name (waits up to timeoutMs for it).
bool waitForBusName(const std::string& address, const std::string& name, int timeoutMs = 10000);

} // namespace lumo::test
