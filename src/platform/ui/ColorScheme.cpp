/*
 * Follows the desktop's light or dark preference and passes it on to GTK. A Watch connects to the
 * session bus, subscribes to the portal's change signal and then asks for the current value; if
 * the bus or the portal's answer fails, it turns to GNOME's GSettings. Both sources end in set,
 * which stores the value and reports it only when it is news. The asynchronous callbacks carry a
 * bare pointer to the Watch, so cancellation on destruction decides whether they may use it.
 */
#include "ColorScheme.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstring>

namespace lumo {
namespace {

constexpr const char* portalName = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* settingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* appearance = "org.freedesktop.appearance";
constexpr const char* gnomeInterface = "org.gnome.desktop.interface";

// Maps 1 to dark and 2 to light; other numbers and values that are not a uint32 give noPreference.
// The caller keeps its own reference to value.
ColorScheme fromPortal(GVariant* value) {
    // Read wraps the value in one more variant than ReadOne.
    GVariant* inner = g_variant_ref(value);
    // Unwraps to any depth, so a uint32 1 and a variant holding that uint32 both give dark. Each
    // round takes the inner reference before it drops the outer one.
    while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
        GVariant* next = g_variant_get_variant(inner);
        g_variant_unref(inner);
        inner = next;
    }
    guint32 number = 0;
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
        number = g_variant_get_uint32(inner);
    }
    g_variant_unref(inner);
    return number == 1   ? ColorScheme::dark
           : number == 2 ? ColorScheme::light
                         : ColorScheme::noPreference;
}

ColorScheme fromGSettings(const char* value) {
    if (value && std::strcmp(value, "prefer-dark") == 0) {
        return ColorScheme::dark;
    }
    if (value && std::strcmp(value, "prefer-light") == 0) {
        return ColorScheme::light;
    }
    return ColorScheme::noPreference;
}

class Watch final : public ColorSchemeWatch {
public:
    explicit Watch(std::function<void(ColorScheme)> changed)
        : changed_(std::move(changed)), cancellable_(g_cancellable_new()) {}

    // Cancelling makes pending calls finish with G_IO_ERROR_CANCELLED, on which their callbacks
    // return without touching the freed Watch. The signal handlers also hold this pointer and have
    // to be disconnected separately.
    ~Watch() override {
        g_cancellable_cancel(cancellable_);
        g_object_unref(cancellable_);
        if (bus_) {
            if (signal_) {
                g_dbus_connection_signal_unsubscribe(bus_, signal_);
            }
            g_object_unref(bus_);
        }
        if (settings_) {
            g_signal_handlers_disconnect_by_data(settings_, this);
            g_object_unref(settings_);
        }
    }

    ColorScheme current() const override { return current_; }

    void start() {
        g_bus_get(
            G_BUS_TYPE_SESSION, cancellable_,
            +[](GObject*, GAsyncResult* result, gpointer self) {
                GError* error = nullptr;
                GDBusConnection* bus = g_bus_get_finish(result, &error);
                // This test comes before self is used: a cancelled call means the Watch may
                // already be gone.
                if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                    g_error_free(error);
                    return;
                }
                g_clear_error(&error);
                static_cast<Watch*>(self)->withBus(bus);
            },
            this);
    }

private:
    // Takes over the reference from g_bus_get_finish and releases it in the destructor.
    void withBus(GDBusConnection* bus) {
        if (!bus) {
            useGSettings();
            return;
        }
        bus_ = bus;
        // Subscribed before reading, so that no change falls between the two.
        signal_ = g_dbus_connection_signal_subscribe(
            bus_, portalName, settingsInterface, "SettingChanged", portalPath, appearance,
            G_DBUS_SIGNAL_FLAGS_NONE,
            +[](GDBusConnection*, const char*, const char*, const char*, const char*,
                GVariant* parameters, gpointer self) {
                const char *ns = nullptr, *key = nullptr;
                GVariant* value = nullptr;
                // The & in the format borrows the two strings from parameters, so they are not
                // freed; value is a new reference and is released below.
                g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
                // The subscription filters on the namespace as first argument only, so other
                // appearance keys arrive here too.
                if (std::strcmp(key, "color-scheme") == 0) {
                    static_cast<Watch*>(self)->fromPortalSignal(fromPortal(value));
                }
                g_variant_unref(value);
            },
            this, nullptr);
        read("ReadOne");
    }

    // The method name also picks the callback, which is how answered knows whether an older method
    // is still left to try.
    void read(const char* method) {
        // Without auto-starting: a desktop without a running portal has none to give.
        g_dbus_connection_call(
            bus_, portalName, portalPath, settingsInterface, method,
            g_variant_new("(ss)", appearance, "color-scheme"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000, cancellable_,
            std::strcmp(method, "ReadOne") == 0 ? &Watch::readOneDone : &Watch::readDone, this);
    }

    static void readOneDone(GObject* bus, GAsyncResult* result, gpointer self) {
        answered(bus, result, self, true);
    }
    static void readDone(GObject* bus, GAsyncResult* result, gpointer self) {
        answered(bus, result, self, false);
    }
    // Tries ReadOne, then Read, then GSettings. Read is answered with readOne false, so a second
    // unknown method moves on instead of looping.
    static void answered(GObject* bus, GAsyncResult* result, gpointer self, bool readOne) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            g_error_free(error);
            return;
        }
        auto* watch = static_cast<Watch*>(self);
        if (reply) {
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            watch->fromPortalSignal(fromPortal(value));
            g_variant_unref(value);
            g_variant_unref(reply);
        } else if (readOne && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
            // A portal older than ReadOne.
            watch->read("Read");
        } else if (!watch->portal_) {
            watch->useGSettings();
        }
        g_clear_error(&error);
    }

    void fromPortalSignal(ColorScheme scheme) {
        portal_ = true;
        set(scheme);
    }

    // Looks the schema up first because g_settings_new aborts the program when a schema is not
    // installed. A missing schema or key still reports noPreference, so the listener gets its
    // first value.
    void useGSettings() {
        GSettingsSchemaSource* source = g_settings_schema_source_get_default();
        GSettingsSchema* schema =
            source ? g_settings_schema_source_lookup(source, gnomeInterface, TRUE) : nullptr;
        bool hasKey = schema && g_settings_schema_has_key(schema, "color-scheme");
        if (schema) {
            g_settings_schema_unref(schema);
        }
        if (!hasKey) {
            set(ColorScheme::noPreference);
            return;
        }
        settings_ = g_settings_new(gnomeInterface);
        // Connected before the first read, because GSettings promises the changed signal only for
        // a key that was read while a handler was connected.
        g_signal_connect(settings_, "changed::color-scheme",
                         G_CALLBACK(+[](GSettings*, const char*, gpointer self) {
                             static_cast<Watch*>(self)->readGSettings();
                         }),
                         this);
        readGSettings();
    }

    void readGSettings() {
        char* value = g_settings_get_string(settings_, "color-scheme");
        set(fromGSettings(value));
        g_free(value);
    }

    void set(ColorScheme scheme) {
        // Without told_ a first value of noPreference would equal the initial current_ and never
        // be reported.
        if (told_ && scheme == current_) {
            return;
        }
        told_ = true;
        current_ = scheme;
        // Runs last, so current already returns the new value inside the callback.
        if (changed_) {
            changed_(scheme);
        }
    }

    std::function<void(ColorScheme)> changed_;
    GCancellable* cancellable_;
    GDBusConnection* bus_ = nullptr;
    guint signal_ = 0;
    GSettings* settings_ = nullptr;
    // Becomes true with the first value from the portal, by reply or by signal.
    bool portal_ = false;
    bool told_ = false;
    ColorScheme current_ = ColorScheme::noPreference;
};

} // namespace

std::unique_ptr<ColorSchemeWatch>
ColorSchemeWatch::start(std::function<void(ColorScheme)> changed) {
    auto watch = std::make_unique<Watch>(std::move(changed));
    watch->start();
    return watch;
}

void applyToGtk(ColorScheme scheme) {
    GtkSettings* settings = gtk_settings_get_default();
    // There are no default settings when GTK has no display.
    if (!settings) {
        return;
    }
    // Setting the property reloads the whole theme and restyles every widget even when the value
    // stays (at start that is GTK's own default, light, for most desktops): only a change is set.
    gboolean dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    if (bool(dark) != (scheme == ColorScheme::dark)) {
        g_object_set(settings, "gtk-application-prefer-dark-theme", scheme == ColorScheme::dark,
                     nullptr);
    }
}

} // namespace lumo
