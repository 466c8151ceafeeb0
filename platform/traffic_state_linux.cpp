#include <gio/gio.h>

#include <memory>

#include "platform/traffic_state.h"

namespace wallpaper {
namespace {

struct Unref {
    void operator()(GDBusConnection* connection) const {
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    }
    void operator()(GVariant* value) const { g_variant_unref(value); }
    void operator()(gchar* text) const { g_free(text); }
};

// NetworkManager's NMMetered: 1 yes, 3 guess-yes (0 unknown, 2 no, 4 guess-no).
constexpr guint32 metered_yes = 1;
constexpr guint32 metered_guess_yes = 3;
// The question is asked on the switching thread each cycle: a bus that does
// not answer soon counts as no answer.
constexpr gint answer_timeout_ms = 1000;

bool connection_metered() {
    const std::unique_ptr<gchar, Unref> address(
        g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
    if (!address) return false;
    // A connection of its own, closed after the question: the shared one
    // would end the whole program should the bus go away.
    const std::unique_ptr<GDBusConnection, Unref> bus(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
    if (!bus) return false;
    const std::unique_ptr<GVariant, Unref> reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.NetworkManager", "Metered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, answer_timeout_ms, nullptr, nullptr));
    if (!reply) return false;
    GVariant* held = nullptr;
    g_variant_get(reply.get(), "(v)", &held);
    const std::unique_ptr<GVariant, Unref> value(held);
    if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)) return false;
    const guint32 metered = g_variant_get_uint32(value.get());
    return metered == metered_yes || metered == metered_guess_yes;
}

}  // namespace

TrafficState system_traffic_state() {
    try {
        return {connection_metered(), false};
    } catch (...) {
        return {};
    }
}

}  // namespace wallpaper
