#pragma once

#include "ServerProcess.h"

#include <filesystem>
#include <optional>
#include <string>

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

// True when a program on the bus at address owns name (waits up to timeoutMs for it).
bool waitForBusName(const std::string& address, const std::string& name, int timeoutMs = 10000);

} // namespace lumo::test
