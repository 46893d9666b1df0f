/*
 * Runs private D-Bus session buses for tests as child processes, each with its configuration and
 * socket in a temporary directory. Both start functions go through startBus, which writes the
 * configuration, spawns dbus-daemon and returns the address once waitForBusName sees the bus
 * answer. The keyring variant then spawns a secrets daemon against that address and waits for its
 * name as well. When a step fails, the half-built result goes out of scope and its ServerProcess
 * members stop what was started.
 */
#include "SecretServiceBus.h"

#include "TestSupport.h"

#include <gio/gio.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace lumo::test {

namespace fs = std::filesystem;

// Polls with pauses of 20 ms and tries to connect again while there is no connection, as the
// socket may not exist yet just after the daemon is spawned. A failed connection or call counts as
// "not yet". The deadline is checked between rounds, so a call that uses its full 2000 ms can run
// past it, and a timeout of 0 gives false without a try.
bool waitForBusName(const std::string& address, const std::string& name, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    GDBusConnection* bus = nullptr;
    bool owned = false;
    while (!owned && std::chrono::steady_clock::now() < deadline) {
        if (!bus) {
            bus = g_dbus_connection_new_for_address_sync(
                address.c_str(),
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
        }
        if (bus) {
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
            if (reply) {
                gboolean has = FALSE;
                g_variant_get(reply, "(b)", &has);
                g_variant_unref(reply);
                owned = has;
            }
        }
        if (!owned) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (bus) {
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    return owned;
}

namespace {

// dbus-daemon on a socket in dir, started through prefix (e.g. env with variables); its address.
std::optional<std::string> startBus(const fs::path& dir, const std::vector<fs::path>& serviceDirs,
                                    std::vector<std::string> prefix, ServerProcess& process) {
    const std::string d = dir.string();
    std::ofstream config(dir / "bus.conf");
    config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           << " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           << "<busconfig>\n"
           << "  <type>session</type>\n"
           << "  <listen>unix:path=" << d << "/bus</listen>\n"
           << "  <auth>EXTERNAL</auth>\n";
    for (const auto& s : serviceDirs) {
        config << "  <servicedir>" << s.string() << "</servicedir>\n";
    }
    config << "  <policy context=\"default\">\n"
           << "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           << "    <allow eavesdrop=\"true\"/>\n"
           << "    <allow own=\"*\"/>\n"
           << "  </policy>\n"
           << "</busconfig>\n";
    // Closing flushes the text, so that dbus-daemon finds the whole configuration when it starts.
    config.close();
    // With a prefix of env and A=1 the command becomes env A=1 dbus-daemon and its options; with
    // an empty prefix dbus-daemon comes first.
    prefix.insert(prefix.end(),
                  {"dbus-daemon", "--nofork", "--config-file=" + (dir / "bus.conf").string()});
    auto bus = ServerProcess::spawn(prefix);
    if (!bus) {
        return std::nullopt;
    }
    // Handed to the caller before the wait, so that a bus that does not answer in time is still
    // stopped when the caller's result is destroyed.
    process = std::move(*bus);
    std::string address = "unix:path=" + d + "/bus";
    if (!waitForBusName(address, "org.freedesktop.DBus")) {
        return std::nullopt;
    }
    return address;
}

} // namespace

std::optional<ActivationBus>
ActivationBus::start(const std::vector<fs::path>& serviceDirs,
                     const std::vector<std::pair<std::string, std::string>>& env) {
    ActivationBus result;
    result.dir_ = makeTempDir("activation-bus");
    fs::permissions(result.dir_, fs::perms::owner_all, fs::perm_options::replace);
    // Without assignments env just runs the command that follows it, so an empty list of variables
    // needs no special case.
    std::vector<std::string> prefix = {"env"};
    for (const auto& [key, value] : env) {
        prefix.push_back(key + "=" + value);
    }
    auto address = startBus(result.dir_, serviceDirs, prefix, result.bus_);
    if (!address) {
        return std::nullopt;
    }
    result.address_ = *address;
    return result;
}

std::optional<SecretServiceBus> SecretServiceBus::start(bool withKeyring) {
    SecretServiceBus result;
    result.dir_ = makeTempDir("secret-service");
    fs::permissions(result.dir_, fs::perms::owner_all, fs::perm_options::replace);
    const std::string d = result.dir_.string();
    auto address = startBus(result.dir_, {}, {}, result.bus_);
    if (!address) {
        return std::nullopt;
    }
    result.address_ = *address;
    if (!withKeyring) {
        return result;
    }
    // The daemon reads the login keyring's password from its standard input and makes that
    // keyring, unlocked, on first start.
    std::ofstream(result.dir_ / "password") << "lumo-test-login";
    // The directory and the address arrive as $0 and $1, so the shell does not parse them as
    // script text. Through exec the daemon takes the shell's place, and --foreground keeps it
    // there, so stopping keyring_ signals the daemon itself.
    auto keyring = ServerProcess::spawn(
        {"sh", "-c",
         "exec env HOME=\"$0\" XDG_DATA_HOME=\"$0/data\" XDG_CONFIG_HOME=\"$0/config\" "
         "XDG_RUNTIME_DIR=\"$0\" DBUS_SESSION_BUS_ADDRESS=\"$1\" "
         "gnome-keyring-daemon --foreground --unlock --components=secrets < \"$0/password\"",
         d, result.address_});
    if (!keyring) {
        return std::nullopt;
    }
    result.keyring_ = std::move(*keyring);
    if (!waitForBusName(result.address_, "org.freedesktop.secrets")) {
        return std::nullopt;
    }
    return result;
}

} // namespace lumo::test
