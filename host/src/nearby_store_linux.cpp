// The remembered viewer in the Secret Service (libsecret), standing in for Credential Manager:
// one item per target name in the default collection, its secret the raw blob.
#include <libsecret/secret.h>

#include <cerrno>
#include <mutex>

#include "host/src/nearby_store.h"
#include "platform/env.h"

namespace tarnvex {

namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {
        "dev.tarnvex.nearby.v2",
        SECRET_SCHEMA_NONE,
        {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    };
    return &s;
}

Error secret_service_error(GError* err) {
    Error e = make_error(std::string("Secret Service: ") + (err && err->message ? err->message : "unknown error"));
    if (err) g_error_free(err);
    return e;
}

Error missing_credential() {
    Error e = make_error("No such credential in the Secret Service");
    e.os_code = ENOENT;
    return e;
}

// The session bus that libsecret shares with GLib. Without an address GLib would try to launch a
// bus of its own; and a process must not end when that bus goes away later, which is what GLib
// does with its shared connection unless told otherwise. The connection is kept for the process.
Status require_session_bus() {
    auto address = get_env("DBUS_SESSION_BUS_ADDRESS");
    if (!address || address->empty())
        return fail("Secret Service: no D-Bus session (DBUS_SESSION_BUS_ADDRESS is not set)");
    static std::mutex mutex;
    static GDBusConnection* bus = nullptr;
    std::lock_guard<std::mutex> hold(mutex);
    if (!bus) {
        GError* err = nullptr;
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
        if (!bus) return fail(secret_service_error(err));
        g_dbus_connection_set_exit_on_close(bus, FALSE);
    }
    return {};
}

}  // namespace

Result<SecretBytes> read_credential(std::string_view target) {
    TX_TRY(require_session_bus());
    std::string name(target);
    GError* err = nullptr;
    SecretValue* value =
        secret_password_lookup_binary_sync(schema(), nullptr, &err, "target", name.c_str(), static_cast<char*>(nullptr));
    if (err) return fail(secret_service_error(err));
    if (!value) return fail(missing_credential());
    gsize size = 0;
    const gchar* data = secret_value_get(value, &size);
    SecretBytes blob;
    if (data && size) blob = SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(data), size));
    secret_value_unref(value);
    return blob;
}

Status write_credential(std::string_view target, std::span<const std::uint8_t> blob) {
    TX_TRY(require_session_bus());
    std::string name(target);
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(blob.data()), static_cast<gssize>(blob.size()),
                                          "application/octet-stream");
    GError* err = nullptr;
    gboolean stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT,
                                                        "Quenmark Nearby remembered viewer", value, nullptr, &err,
                                                        "target", name.c_str(), static_cast<char*>(nullptr));
    secret_value_unref(value);
    if (err || !stored) return fail(secret_service_error(err));
    return {};
}

Status delete_credential(std::string_view target) {
    TX_TRY(require_session_bus());
    std::string name(target);
    GError* err = nullptr;
    gboolean removed =
        secret_password_clear_sync(schema(), nullptr, &err, "target", name.c_str(), static_cast<char*>(nullptr));
    if (err) return fail(secret_service_error(err));
    if (!removed) return fail(missing_credential());
    return {};
}

bool is_missing_credential(const Error& e) { return e.os_code && *e.os_code == ENOENT; }

}  // namespace tarnvex
