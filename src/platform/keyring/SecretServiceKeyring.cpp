/*
 * Keeps passwords in the desktop keyring through libsecret's asynchronous calls. Each operation
 * moves its strings and completion into a heap-allocated Call, starts the request with a table of
 * attributes pointing into that Call, and returns. The finish callback turns libsecret's result
 * into a Status, runs the completion and deletes the Call. The keyring object holds no state, and
 * the callbacks do not use it, so it may go away while a request is pending.
 */
#include "Keyring.h"

#include <libsecret/secret.h>

namespace lumo {
namespace {

// Built once and kept in static storage, so the returned pointer stays valid for the life of the
// program. The zeroed slot after "user" ends the attribute list. Changing the schema name or the
// attribute names would leave passwords stored earlier unmatched.
const SecretSchema* passwordSchema() {
    // The private fields after the attributes stay zero.
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.lumo.Shell.CloudPassword";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"origin", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// The attributes a password is filed under; the table borrows the strings.
GHashTable* attributes(const std::string& origin, const std::string& user) {
    // Without destroy functions, freeing the table leaves keys and values alone: the keys are
    // literals, the values belong to the caller's strings.
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("origin"), const_cast<char*>(origin.c_str()));
    g_hash_table_insert(table, const_cast<char*>("user"), const_cast<char*>(user.c_str()));
    return table;
}

// No service to talk to, as opposed to a service that refused.
bool isUnavailable(const GError* error) {
    // Within the D-Bus domain the code alone decides; anything not listed, such as a denied
    // access, counts as a failure. The last test relies on the order of GLib's enum and takes in
    // the codes between its two ends.
    if (error->domain == G_DBUS_ERROR) {
        return error->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
               error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
               error->code == G_DBUS_ERROR_NO_SERVER || error->code == G_DBUS_ERROR_DISCONNECTED ||
               error->code == G_DBUS_ERROR_FILE_NOT_FOUND ||
               (error->code >= G_DBUS_ERROR_SPAWN_EXEC_FAILED &&
                error->code <= G_DBUS_ERROR_SPAWN_FAILED);
    }
    // Connecting to the session bus failed (no bus, no address).
    return error->domain == G_IO_ERROR && error->code != G_IO_ERROR_CANCELLED;
}

// Takes ownership of error, which must not be null, and reads it before freeing it. Callers must
// not touch it afterwards.
Keyring::Status statusOf(GError* error) {
    Keyring::Status status =
        isUnavailable(error) ? Keyring::Status::unavailable : Keyring::Status::failed;
    g_error_free(error);
    return status;
}

// What one request needs until its callback runs. The strings are copies because the caller's
// references may be gone by then.
template <class Fn> struct Call {
    std::string origin;
    std::string user;
    Fn completion;
};

class SecretServiceKeyring final : public Keyring {
public:
    void store(const std::string& origin, const std::string& user, const std::string& secret,
               Completion completion) override {
        auto* call = new Call<Completion>{origin, user, std::move(completion)};
        // The label is what keyring programs show to the user; lookups go by the attributes.
        // Storing again under the same attributes replaces the earlier secret.
        std::string label = "Lumo: " + user + " @ " + origin;
        GHashTable* table = attributes(call->origin, call->user);
        secret_password_storev(
            passwordSchema(), table, SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
            nullptr,
            [](GObject*, GAsyncResult* result, gpointer data) {
                auto* call = static_cast<Call<Completion>*>(data);
                GError* error = nullptr;
                bool stored = secret_password_store_finish(result, &error);
                Status status = stored ? Status::ok : statusOf(error);
                call->completion(status);
                delete call;
            },
            call);
        // Drops only this method's reference. The callback runs later from the main loop, so call
        // still exists here.
        g_hash_table_unref(table);
    }

    void lookup(const std::string& origin, const std::string& user,
                LookupCompletion completion) override {
        auto* call = new Call<LookupCompletion>{origin, user, std::move(completion)};
        GHashTable* table = attributes(call->origin, call->user);
        secret_password_lookupv(
            passwordSchema(), table, nullptr,
            [](GObject*, GAsyncResult* result, gpointer data) {
                auto* call = static_cast<Call<LookupCompletion>*>(data);
                GError* error = nullptr;
                gchar* secret = secret_password_lookup_finish(result, &error);
                // A null result has two meanings, told apart by error: set means the request
                // failed, unset means nothing matched. A stored empty password is not null and
                // still reports ok.
                if (secret) {
                    std::string text(secret);
                    // libsecret's copy is wiped as it is freed.
                    secret_password_free(secret);
                    call->completion(Status::ok, std::move(text));
                } else {
                    call->completion(error ? statusOf(error) : Status::notFound, {});
                }
                delete call;
            },
            call);
        g_hash_table_unref(table);
    }

    void forget(const std::string& origin, const std::string& user,
                Completion completion) override {
        auto* call = new Call<Completion>{origin, user, std::move(completion)};
        GHashTable* table = attributes(call->origin, call->user);
        secret_password_clearv(
            passwordSchema(), table, nullptr,
            [](GObject*, GAsyncResult* result, gpointer data) {
                auto* call = static_cast<Call<Completion>*>(data);
                GError* error = nullptr;
                bool removed = secret_password_clear_finish(result, &error);
                // As in lookup, false without an error means there was nothing to remove.
                call->completion(removed ? Status::ok : error ? statusOf(error) : Status::notFound);
                delete call;
            },
            call);
        g_hash_table_unref(table);
    }
};

} // namespace

std::shared_ptr<Keyring> Keyring::secretService() {
    return std::make_shared<SecretServiceKeyring>();
}

} // namespace lumo
